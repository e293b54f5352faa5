// Names arrive from any host on the network: a newline in one could forge a log line and a
// bidirectional override could make a label read backwards, so both go before anything shows
// or logs a name.
#include "peers/labels.hpp"

#include <optional>

#include "base/utf8.hpp"
#include "lan/socket.hpp"

namespace tolvarine_desktop::peers {
namespace {

constexpr std::size_t kLabelChars = 40;

bool dropped(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

bool is_space(char32_t c) {
  return c == ' ' || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000 ||
         (c >= 0x09 && c <= 0x0d);
}

}  // namespace

std::string clean_device_label(std::string_view name, std::string_view fallback) {
  const std::string text = tolvarine_core::base::utf8_lossy(name);
  std::u32string kept;
  std::size_t i = 0;
  while (i < text.size() && kept.size() < kLabelChars) {
    const char32_t c = tolvarine_core::base::next_code_point(text, i);
    if (!dropped(c)) kept.push_back(c);
  }
  std::size_t begin = 0;
  std::size_t end = kept.size();
  while (begin < end && is_space(kept[begin])) ++begin;
  while (end > begin && is_space(kept[end - 1])) --end;
  if (begin == end) return std::string(fallback);
  std::string out;
  for (std::size_t k = begin; k < end; ++k) append_utf8(out, kept[k]);
  return out;
}

std::string paired_device_label(std::string_view name) {
  return clean_device_label(name, "New device");
}

tolvarine_core::Result<TypedAddress> parse_typed_address(
    std::string_view text, std::optional<std::uint16_t> default_port) {
  const auto refuse = [](std::string sentence) {
    return tolvarine_core::fail(
        tolvarine_core::Error::message(std::move(sentence)).as_validation());
  };
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos)
    return refuse("Type the address shown on the other computer.");
  text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  if (default_port) {
    // An address alone, as people copy it: IPv4 bare, IPv6 in brackets (outside them its last
    // group could not be told from a port).
    const bool bracketed = text.size() > 2 && text.front() == '[' && text.back() == ']';
    const std::string_view host = bracketed ? text.substr(1, text.size() - 2) : text;
    const auto ip = tolvarine_core::lan::IpAddr::parse(host);
    if (ip && ip->is_v4() != bracketed) return TypedAddress{ip->to_string(), *default_port};
  }
  const auto addr = tolvarine_core::lan::SocketAddr::parse(text);
  // No zone: what the user typed is dialled as it stands.
  if (!addr || addr->port() == 0 || addr->scope_id() != 0) {
    return refuse("That is not an address and port, like 192.168.1.20:51000.");
  }
  return TypedAddress{addr->ip().to_string(), addr->port()};
}

}  // namespace tolvarine_desktop::peers
