#include "report/redactor.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ascii.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "foundation/crypto.hpp"
#include "report/report_bundle.hpp"

namespace tolvarine_core::report {
namespace {

using base::Json;

constexpr std::string_view kHome = "~";
constexpr std::string_view kUser = "<user>";
constexpr std::string_view kEmail = "<email>";
constexpr std::string_view kIp = "<ip>";
constexpr std::string_view kBlob = "<blob>";
constexpr std::size_t kBlobRun = 40;
// A Windows user name with spaces is taken whole only when its folder ends this soon.
constexpr std::size_t kSpacedUserBytes = 64;
// The longest text form of an IPv6 address (with a dotted IPv4 tail).
constexpr std::size_t kIpv6TextMax = 45;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_alnum(char c) {
  return is_letter(c) || is_digit(c);
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_local_char(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain_char(char c) {
  return is_alnum(c) || c == '.' || c == '-';
}
bool is_token_char(char c) {
  return is_alnum(c) || c == '+' || c == '/' || c == '_' || c == '-';
}
bool is_ipv6_char(char c) {
  return is_hex(c) || c == '.' || c == ':';
}

// Where the authority of a URL ends.
bool ends_authority(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '"':
    case '#':
    case '\'':
    case ')':
    case ',':
    case '/':
    case '>':
    case '?':
    case ']':
    case '`':
    case '|':
      return true;
    default:
      return false;
  }
}

// Where a user folder's name ends (besides the separator).
bool ends_user_segment(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case '"':
    case '\'':
    case ')':
    case ',':
    case ';':
    case '>':
    case ']':
    case '`':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) base::next_code_point(text, i);
  return n;
}

// Longer first; equal lengths in byte order.
bool longer_first(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() > b.size() : a < b;
}

std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(needle, from)) != std::string_view::npos;
       from = at + needle.size()) {
    out.append(text, from, at - from).append(with);
  }
  out.append(text.substr(from));
  return out;
}

std::string redact_url_users(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find("://", from)) != std::string_view::npos;) {
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    out.append(text, from, start - from);
    const std::string_view authority = text.substr(start, end - start);
    if (const auto last_at = authority.rfind('@'); last_at != std::string_view::npos) {
      out.append(kUser).append(authority.substr(last_at));
    } else {
      out.append(authority);
    }
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

bool is_email_domain(std::string_view domain) {
  if (domain.find('.') == std::string_view::npos) return false;
  std::string_view last;
  for (std::size_t from = 0;;) {
    const std::size_t dot = domain.find('.', from);
    last = domain.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (last.empty()) return false;
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return last.size() >= 2 && std::all_of(last.begin(), last.end(), is_letter);
}

std::string redact_emails(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this is in `out`; no local part reaches back past it
  for (std::size_t at = text.find('@'); at != std::string_view::npos;) {
    std::size_t start = at;
    while (start > copied && is_local_char(text[start - 1])) --start;
    std::size_t end = at + 1;
    while (end < text.size() && is_domain_char(text[end])) ++end;
    while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    if (start < at && is_email_domain(text.substr(at + 1, end - at - 1))) {
      out.append(text, copied, start - copied).append(kEmail);
      copied = end;
      at = text.find('@', end);
    } else {
      at = text.find('@', at + 1);
    }
  }
  out.append(text.substr(copied));
  return out;
}

struct Ipv4 {
  std::array<std::uint8_t, 4> b{};
};

// Four decimal numbers 0 to 255 without leading zeros, three dots.
std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out;
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && is_digit(text[i]) && i - start < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || len > 3 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    out.b[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) return i == text.size() ? std::optional<Ipv4>(out) : std::nullopt;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
}

// Addresses that name no one outside this network: this host, private and shared ranges,
// link-local, multicast and broadcast.
bool ipv4_kept(const std::uint8_t* b) {
  return b[0] == 0 || b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 64) || b[0] == 127 ||
         (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
         (b[0] == 192 && b[1] == 168) || (b[0] & 0xF0) == 224 ||
         (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
}

// True when the candidate is a public IPv6 address (or wraps a public IPv4 one).
bool ipv6_public(std::string_view candidate) {
  if (candidate.size() > kIpv6TextMax) return false;
  char text[kIpv6TextMax + 1];
  std::memcpy(text, candidate.data(), candidate.size());
  text[candidate.size()] = '\0';
  std::uint8_t b[16];
  if (inet_pton(AF_INET6, text, b) != 1) return false;
  const bool zero80 = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; });
  if (zero80 && std::all_of(b + 10, b + 15, [](std::uint8_t x) { return x == 0; }) && b[15] <= 1) {
    return false;  // :: and ::1
  }
  if ((b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || b[0] == 0xFF) {
    return false;
  }
  if (zero80 && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF))) {
    return !ipv4_kept(b + 12);
  }
  return true;
}

std::string redact_ipv6(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ipv6_char(text[i])) {
      const std::size_t start = i;
      while (i < text.size() && !is_ipv6_char(text[i])) ++i;
      out.append(text, start, i - start);
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_ipv6_char(text[i])) ++i;
    std::size_t end = i;
    while (end > start && text[end - 1] == '.') --end;
    if (end - start >= 2 && text[end - 1] == ':' && text[end - 2] != ':') --end;
    const std::string_view candidate = text.substr(start, end - start);
    const auto colons = std::count(candidate.begin(), candidate.end(), ':');
    const bool tried =
        colons >= 2 && (candidate.find("::") != std::string_view::npos || colons == 7);
    if (tried && ipv6_public(candidate)) {
      out.append(kIp).append(text, end, i - end);
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
}

std::string redact_ipv4(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool starts =
        is_digit(c) && (i == 0 || !(is_alnum(text[i - 1]) || text[i - 1] == '.' ||
                                    static_cast<unsigned char>(text[i - 1]) >= 0x80));
    if (!starts) {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && (is_digit(text[i]) || text[i] == '.')) ++i;
    std::size_t end = i;
    while (end > start && text[end - 1] == '.') --end;
    const std::string_view candidate = text.substr(start, end - start);
    const auto ip = std::count(candidate.begin(), candidate.end(), '.') == 3 ? parse_ipv4(candidate)
                                                                             : std::nullopt;
    if (ip && !ipv4_kept(ip->b.data())) {
      out.append(kIp).append(text, end, i - end);
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
}

std::string redact_blobs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    if (i - start >= kBlobRun) {
      while (i < text.size() && text[i] == '=') ++i;
      out.append(kBlob);
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
}

void redact_in_place(const Redactor& r, Json& v) {
  if (v.is_string()) {
    v = r.text(v.get_ref<const std::string&>());
  } else if (v.is_structured()) {
    for (auto& item : v) redact_in_place(r, item);
  }
}

}  // namespace

Redactor::Redactor(std::span<const std::string> home_paths,
                   std::span<const std::string> device_names) {
  for (const std::string& given : home_paths) {
    std::string_view p = base::trim_white_space(given);
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    if (p.size() < 4) continue;
    homes_.emplace_back(p);
    if (p.find('\\') != std::string_view::npos) homes_.push_back(replace_all(p, "\\", "\\\\"));
  }
  for (const std::string& given : device_names) {
    const std::string_view name = base::trim_white_space(given);
    if (char_count(name) < 3) continue;
    devices_.emplace_back(std::string(name), device_alias(name));
  }
  std::sort(homes_.begin(), homes_.end(), longer_first);
  homes_.erase(std::unique(homes_.begin(), homes_.end()), homes_.end());
  std::sort(devices_.begin(), devices_.end(),
            [](const auto& a, const auto& b) { return longer_first(a.first, b.first); });
  devices_.erase(std::unique(devices_.begin(), devices_.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 devices_.end());
}

std::string Redactor::text(std::string_view text) const {
  std::string s(text);
  for (const std::string& home : homes_) s = replace_all(s, home, kHome);
  s = collapse_home_by_shape(s, "\\\\Users\\\\", "\\\\");
  s = collapse_home_by_shape(s, "\\Users\\", "\\");
  s = collapse_home_by_shape(s, "/Users/", "/");
  s = collapse_home_by_shape(s, "/home/", "/");
  for (const auto& [name, alias] : devices_) s = replace_all(s, name, alias);
  s = redact_url_users(s);
  s = redact_emails(s);
  s = redact_ipv6(s);
  s = redact_ipv4(s);
  return redact_blobs(s);
}

Json Redactor::value(const Json& value) const {
  Json out = value;
  redact_in_place(*this, out);
  return out;
}

ReportBundle Redactor::bundle(const ReportBundle& in) const {
  ReportBundle out = in;
  out.os = text(in.os);
  out.note = text(in.note);
  out.note.resize(base::code_point_prefix(out.note, kNoteChars));
  out.diagnostics = value(in.diagnostics);
  out.log = text(tail_utf8(in.log, kLogTailBytes));
  return out;
}

std::string device_alias(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = crypto::sha256(name);
  std::string out = "device-";
  for (std::size_t i = 0; i < 3; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::optional<std::size_t> find_ascii_ci(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return std::nullopt;
  if (needle.empty()) return 0;
  const char first_lower = base::ascii_lower(needle[0]);
  const char first_upper =
      is_letter(needle[0]) ? static_cast<char>(first_lower - 'a' + 'A') : first_lower;
  const std::size_t last = haystack.size() - needle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (haystack[i] != first_lower && haystack[i] != first_upper) continue;
    if (base::equal_ascii_ci(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::nullopt;
}

std::string collapse_home_by_shape(std::string_view text, std::string_view shape,
                                   std::string_view separator) {
  if (!find_ascii_ci(text, shape)) return std::string(text);
  const bool windows = !separator.empty() && separator[0] == '\\';
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (rest.size() >= shape.size()) {
    const auto found = find_ascii_ci(rest, shape);
    if (!found) break;
    const std::size_t i = *found;
    std::size_t cut = i;
    if (windows && i >= 2 && rest[i - 1] == ':' && is_letter(rest[i - 2])) cut = i - 2;
    out.append(rest.substr(0, cut)).append(kHome);

    const std::string_view segment = rest.substr(i + shape.size());
    std::size_t end = segment.find(separator);
    for (std::size_t k = 0; k < std::min(end, segment.size()); ++k) {
      if (ends_user_segment(segment[k])) {
        end = k;
        break;
      }
    }
    if (end == std::string_view::npos) {
      end = std::min(segment.find(' '), segment.size());
    } else if (const std::size_t space = segment.find(' ');
               space < end && !(windows && end < kSpacedUserBytes)) {
      end = space;
    }
    rest = segment.substr(end);
  }
  out.append(rest);
  return out;
}

bool holds_full_path(std::string_view text, std::span<const std::string> home_paths) {
  const std::string lower = base::ascii_lower(text);
  for (const std::string& home : home_paths) {
    if (!home.empty() && lower.find(base::ascii_lower(home)) != std::string::npos) return true;
  }
  return lower.find("/users/") != std::string::npos || lower.find("/home/") != std::string::npos ||
         lower.find("\\users\\") != std::string::npos;
}

void drop_unredacted_paths(Json& value, std::span<const std::string> home_paths) {
  const auto leaks = [&](const Json& v) {
    return v.is_string() && holds_full_path(v.get_ref<const std::string&>(), home_paths);
  };
  if (value.is_array()) {
    Json kept = Json::array();
    for (auto& item : value) {
      if (!leaks(item)) kept.push_back(std::move(item));
    }
    value = std::move(kept);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      it = leaks(*it) ? value.erase(it) : std::next(it);
    }
  }
  if (value.is_structured()) {
    for (auto& item : value) drop_unredacted_paths(item, home_paths);
  }
}

}  // namespace tolvarine_core::report
