/*
 * Works out the name a device is shown under. The configured name is trimmed and used if anything
 * is left; otherwise the kernel's host name is tidied up, with a fixed text as the last resort.
 * Text is decoded to code points, handled one at a time and encoded again, so a multi-byte
 * character is not split. The only shared state is a locale handle, made on first use and kept.
 */
#include "settings/device_name.hpp"

#include <locale.h>
#include <sys/utsname.h>

#include <clocale>
#include <cwctype>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tolvarine_desktop::settings {
namespace {

// Unicode White_Space (PropList.txt).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  // next_code_point advances `i` itself, which is why the loop has no increment.
  for (std::size_t i = 0; i < s.size();) out.push_back(tolvarine_core::base::next_code_point(s, i));
  return out;
}

// Appends one to four bytes. U+00E9 takes the second branch: 0xE9 >> 6 is 3, giving 0xC3, and the
// low six bits 0x29 give 0xA9. The range of `cp` is not checked, so it must be a valid code point.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Upper-case forms longer than one character (SpecialCasing.txt, unconditional entries for
// letters that can start a word); the rest comes from the C.UTF-8 locale's simple mapping.
struct Special {
  char32_t from;
  const char* to;
};
constexpr Special kSpecialUpper[] = {
    {0x00DF, "SS"},
    {0x0149, "\u02BCN"},
    {0x01F0, "J\u030C"},
    {0x0390, "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301"},
    {0x0587, "\u0535\u0552"},
    {0x1E96, "H\u0331"},
    {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"},
    {0x1E99, "Y\u030A"},
    {0x1E9A, "A\u02BE"},
    {0xFB00, "FF"},
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
    {0xFB13, "\u0544\u0546"},
    {0xFB14, "\u0544\u0535"},
    {0xFB15, "\u0544\u053B"},
    {0xFB16, "\u054E\u0546"},
    {0xFB17, "\u0544\u053D"},
};

locale_t utf8_locale() {
  // Initialised once, even with several threads, and not freed. A failure is remembered too: the
  // handle then stays null.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

void append_upper(char32_t cp, std::string& out) {
  // Searched first because towupper_l maps one character to one character and could not turn
  // U+00DF into "SS".
  for (const auto& s : kSpecialUpper) {
    if (s.from == cp) {
      out += s.to;
      return;
    }
  }
  // ASCII needs no locale, so plain host names are capitalised even when C.UTF-8 is not available.
  if (cp < 0x80) {
    encode(cp >= 'a' && cp <= 'z' ? cp - 32 : cp, out);
    return;
  }
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(nullptr)) {
    // Without the locale the character is kept as it is, so the name loses a capital but no text.
    encode(cp, out);
    return;
  }
  encode(static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), loc)), out);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would otherwise wrap around.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  const std::vector<char32_t> cps = decode(tolvarine_core::base::utf8_lossy(text));
  std::size_t begin = 0;
  // `end` is exclusive. For text that is all white space, `begin` reaches it, the second loop
  // stops at once and the result is empty.
  std::size_t end = cps.size();
  while (begin < end && is_white_space(cps[begin])) ++begin;
  while (end > begin && is_white_space(cps[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) encode(cps[i], out);
  return out;
}

std::string prettify_hostname(std::string_view host) {
  std::string name = trim_white_space(host);
  if (ends_with(name, ".local")) {
    // 6 is the length of ".local". The else-if below allows one suffix at most: "media.lan.local"
    // keeps its ".lan".
    name.resize(name.size() - 6);
  } else if (ends_with(name, ".lan")) {
    name.resize(name.size() - 4);
  }
  std::string out;
  bool at_piece_start = true;
  for (const char32_t cp : decode(name)) {
    if (is_white_space(cp) || cp == U'-' || cp == U'_') {
      // A separator only sets the flag; the space is written when the next piece starts. Runs
      // therefore collapse and the ends stay bare: "-a--b-" gives "A B".
      at_piece_start = true;
      continue;
    }
    if (at_piece_start) {
      if (!out.empty()) out += ' ';
      append_upper(cp, out);
      at_piece_start = false;
    } else {
      encode(cp, out);
    }
  }
  return out;
}

std::string host_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return tolvarine_core::base::utf8_lossy(u.nodename);
}

std::string effective_device_name(const AppConfig& config) {
  std::string given = trim_white_space(config.device_name);
  if (!given.empty()) return given;
  std::string pretty = prettify_hostname(host_name());
  // A host name such as "-" or ".local" leaves nothing after tidying, as does a failed uname().
  return pretty.empty() ? kFallbackDeviceName : pretty;
}

}  // namespace tolvarine_desktop::settings
