/*
 * Judges a request from its header text alone and names the reply for each refusal. Header values
 * first pass usable_header, so the comparisons work on tabs and printable ASCII or treat the value
 * as absent. Nothing is stored between calls, and header lookups return views into the caller's
 * text, which must outlive them.
 */
#include "web/guard_checks.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tolvarine_core::web::guard {
namespace {

// Decimal digits with at most one leading "+", fitting in 16 bits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value stays far inside 32 bits and 65536 is refused instead
    // of wrapping to 0.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

RefusalReply refusal_reply(Refusal refusal) {
  switch (refusal) {
    case Refusal::BadHost:
      return {421, R"({"error":"bad_host"})"};
    case Refusal::Unauthenticated:
      return {401, R"({"error":"unauthenticated"})"};
    case Refusal::BadOrigin:
      return {403, R"({"error":"bad_origin"})"};
    case Refusal::MissingCsrf:
      return {403, R"({"error":"missing_csrf"})"};
    case Refusal::ReadOnly:
      return {403, R"({"error":"read_only"})"};
  }
  // Reached only by a value outside the enum; leaving out a default lets compilers warn about an
  // enumerator without a case.
  return {403, R"({"error":"bad_origin"})"};
}

std::optional<std::string_view> usable_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const bool usable = std::all_of(value->begin(), value->end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  if (!usable) return std::nullopt;
  return value;
}

bool host_allowed(std::string_view host, std::span<const std::string> allowed, std::uint16_t port) {
  if (!usable_header(host)) return false;
  std::string_view name;
  std::string_view port_text;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:7777" the name keeps its brackets, "[::1]", and so must be listed that way in
    // allowed.
    name = host.substr(0, close + 1);
    const auto rest = host.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return false;
    port_text = rest.substr(1);
  } else {
    // The last colon splits off the port, so "fd12::1:7777" gives the name "fd12::1", which does
    // not match a bracketed entry.
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return false;
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  // An unreadable port is an empty optional, which differs from every port, 0 included.
  if (parse_port(port_text) != port) return false;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& entry) { return base::equal_ascii_ci(name, entry); });
}

base::Expected<void, Refusal> require_origin_and_csrf(std::optional<std::string_view> origin,
                                                      std::optional<std::string_view> x_tvr_web,
                                                      std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  origin = usable_header(origin);
  if (!origin || origin->size() != kScheme.size() + host.size() ||
      origin->substr(0, kScheme.size()) != kScheme || origin->substr(kScheme.size()) != host) {
    return base::Unexpected(Refusal::BadOrigin);
  }
  x_tvr_web = usable_header(x_tvr_web);
  if (!x_tvr_web || *x_tvr_web != "1") return base::Unexpected(Refusal::MissingCsrf);
  return {};
}

std::optional<std::string_view> session_cookie(std::optional<std::string_view> cookie_header) {
  cookie_header = usable_header(cookie_header);
  if (!cookie_header) return std::nullopt;
  std::string_view rest = *cookie_header;
  for (;;) {
    const auto semi = rest.find(';');
    const auto piece = base::trim_white_space(rest.substr(0, semi));
    // The first "=" ends the name, so "tvr_web=a=b" yields "a=b"; an empty value is returned as
    // present.
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "tvr_web") {
      return piece.substr(eq + 1);
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

}  // namespace tolvarine_core::web::guard
