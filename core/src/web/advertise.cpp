/*
 * Builds the TXT pairs of the announcement and turns device names into host labels. Both kinds of
 * text are held to 63 bytes, but in different ways: a TXT value keeps its characters and is cut
 * between two of them, while a label is first mapped to ASCII and can then be cut at any byte. A
 * numbered label gives up bytes at its end to make room for the number.
 */
#include "web/advertise.hpp"

#include <string>

#include "base/utf8.hpp"

namespace tolvarine_core::web::advertise {
namespace {

constexpr std::size_t kTxtValueBytes = 63;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::vector<std::pair<std::string, std::string>> txt_record(const AdvertiseRequest& request) {
  return {{"service", "Tolvarine"},
          {"deviceName", txt_safe(request.device_name)},
          {"version", txt_safe(request.version)},
          {"port", std::to_string(request.port)}};
}

std::string txt_safe(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // Bytes that are not UTF-8 come out as U+FFFD: a TXT value is read as UTF-8.
    const std::size_t at = i;
    const char32_t c = base::next_code_point(text, i);
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) continue;
    std::string_view one = text.substr(at, i - at);
    // One bad byte becomes three here, so the size test below must use the replaced form.
    if (c == base::kReplacementChar) one = kReplacement;
    // Tested before appending, so a character goes in whole or not at all: behind 62 bytes, a
    // three-byte one ends the value.
    if (out.size() + one.size() > kTxtValueBytes) break;
    out += one;
  }
  return out;
}

}  // namespace tolvarine_core::web::advertise

namespace tolvarine_core::web::hostname {
namespace {

constexpr std::size_t kLabelBytes = 63;

// Latin-1 letters U+00C0 to U+00FF as plain ASCII; the multiplication and division signs
// (U+00D7, U+00F7) are not letters and give nothing.
std::string_view latin1_letter(char32_t c) {
  static constexpr std::string_view kTable[64] = {
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",   // C0
      "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "ss",  // D0
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",   // E0
      "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "y",   // F0
  };
  // `c` must lie in 0xC0 to 0xFF, which `sanitize` checks before the call. 0xE9 gives index 41,
  // "e".
  return kTable[c - 0xC0];
}

void trim_trailing_dashes(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}

}  // namespace

std::string sanitize(std::string_view text) {
  std::string mapped;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = base::next_code_point(text, i);
    if (c >= 'A' && c <= 'Z') {
      mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped.push_back(static_cast<char>(c));
    } else if (c == ' ' || c == '_' || c == '.' || c == '/' || c == '-') {
      mapped.push_back('-');
    } else if (c >= 0xC0 && c <= 0xFF) {
      mapped += latin1_letter(c);
    }
  }
  std::string label;
  for (const char ch : mapped) {
    // Drops leading and repeated hyphens, so "--a  b" becomes "a-b".
    if (ch == '-' && (label.empty() || label.back() == '-')) continue;
    label.push_back(ch);
  }
  trim_trailing_dashes(label);
  if (label.size() > kLabelBytes) {
    label.resize(kLabelBytes);
    // The cut can bare a hyphen that stood inside the label, so the end is trimmed again.
    trim_trailing_dashes(label);
  }
  return label.empty() ? std::string("tolvarine") : label;
}

std::string with_suffix(std::string_view label, unsigned n) {
  const std::string suffix = "-" + std::to_string(n);
  std::string out(label);
  if (out.size() + suffix.size() > kLabelBytes) {
    // For 10 the suffix takes 3 bytes and the label keeps 60. Trimming afterwards avoids a double
    // hyphen before the number.
    out.resize(suffix.size() >= kLabelBytes ? 0 : kLabelBytes - suffix.size());
    trim_trailing_dashes(out);
  }
  return out + suffix;
}

}  // namespace tolvarine_core::web::hostname
