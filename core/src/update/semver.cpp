/*
 * Turns version text into a Version and ranks two of them. Parsing cuts the text from the right,
 * first the build part, then the pre-release, then exactly three numbers, and each piece is
 * checked before it is kept. Comparison relies on those checks: numeric identifiers are ranked by
 * length first, which holds only because parsing refused leading zeros.
 */
#include "update/semver.hpp"

#include <limits>

namespace tolvarine_core::update {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric identifier: digits without a leading zero, within 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t v = 0;
  for (const char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d against the limit without computing it. For 18446744073709551616 the last
    // step has v = 1844674407370955161 and d = 6; the bound is 1844674407370955160, so it is
    // refused, while a last digit of 5 still fits.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Dot-separated identifiers, none empty, each of [0-9A-Za-z-].
bool split_idents(std::string_view s, std::vector<std::string>& out) {
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    // Also catches an empty input and a trailing dot, since the loop comes round once more with
    // nothing left. On failure `out` may hold the identifiers before the bad one.
    if (id.empty()) return false;
    for (const char c : id) {
      if (!is_ident_char(c)) return false;
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

std::weak_ordering compare_ident(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Numeric identifiers have no leading zeros: the longer is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::weak_ordering Version::operator<=>(const Version& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // A release ranks above its own pre-releases.
  if (pre.empty() != o.pre.empty()) {
    return pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    if (auto c = compare_ident(pre[i], o.pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list ranks higher: "alpha" is below
  // "alpha.1". Two releases compare 0 with 0.
  return pre.size() <=> o.pre.size();
}

Result<Version> parse_version(std::string_view text) {
  const auto refused = [&] {
    return fail(Error::update(ErrorKind::Internal, "\"" + std::string(text.substr(0, 64)) +
                                                       "\" is not a version number"));
  };
  std::string_view rest = text;
  Version v;
  // The build part goes first because it may contain a "-": in "1.0.0+a-b" the dash does not start
  // a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::vector<std::string> build;
    if (!split_idents(rest.substr(plus + 1), build)) return refused();
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    if (!split_idents(rest.substr(dash + 1), v.pre)) return refused();
    for (const auto& id : v.pre) {
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return refused();
    }
    rest = rest.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return refused();
    if (!parse_number(rest.substr(0, dot), *fields[i])) return refused();
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

}  // namespace tolvarine_core::update
