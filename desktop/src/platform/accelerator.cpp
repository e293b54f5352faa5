/*
 * Turns the text of a shortcut into an X11 modifier mask and one keysym. parse_accelerator splits
 * the text at '+', trims and lower-cases each part, and looks it up first as a modifier and then,
 * through key_of, as a key, which has to be the last part. The name tables are in lower case and
 * compared exactly, so a lookup works only on text that went through lower. The first part that
 * does not fit ends the parse with an error quoting the whole text as it was given. Nothing is
 * kept between calls.
 */
#include "platform/accelerator.hpp"

#include <X11/X.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

// The header writes these masks out by itself; the four checks stop the build if one of them
// differs from X11's own value.
static_assert(tolvarine_desktop::platform::kShift == ShiftMask);
static_assert(tolvarine_desktop::platform::kControl == ControlMask);
static_assert(tolvarine_desktop::platform::kAlt == Mod1Mask);
static_assert(tolvarine_desktop::platform::kSuper == Mod4Mask);

namespace tolvarine_desktop::platform {
namespace {

using tolvarine_core::Case;
using tolvarine_core::fail;

struct Name {
  std::string_view name;  // lower case
  std::uint32_t value;
};

// Whole names are compared, so "cmdorctrl" gives Control although "cmd" alone gives Mod4.
constexpr std::array kModifiers{
    Name{"cmdorctrl", kControl}, Name{"commandorcontrol", kControl},
    Name{"ctrl", kControl},      Name{"control", kControl},
    Name{"cmd", kSuper},         Name{"command", kSuper},
    Name{"super", kSuper},       Name{"meta", kSuper},
    Name{"alt", kAlt},           Name{"option", kAlt},
    Name{"shift", kShift},
};

// Letters, digits and function keys are not listed because key_of computes them. There is no entry
// for '+', which the parser would take as a separator before any lookup.
constexpr std::array kKeys{
    Name{"space", XK_space},
    Name{"up", XK_Up},
    Name{"down", XK_Down},
    Name{"left", XK_Left},
    Name{"right", XK_Right},
    Name{"arrowup", XK_Up},
    Name{"arrowdown", XK_Down},
    Name{"arrowleft", XK_Left},
    Name{"arrowright", XK_Right},
    Name{"enter", XK_Return},
    Name{"return", XK_Return},
    Name{"tab", XK_Tab},
    Name{"escape", XK_Escape},
    Name{"esc", XK_Escape},
    Name{"backspace", XK_BackSpace},
    Name{"delete", XK_Delete},
    Name{"insert", XK_Insert},
    Name{"home", XK_Home},
    Name{"end", XK_End},
    Name{"pageup", XK_Page_Up},
    Name{"pagedown", XK_Page_Down},
    Name{"minus", XK_minus},
    Name{"equal", XK_equal},
    Name{"comma", XK_comma},
    Name{"period", XK_period},
    Name{"slash", XK_slash},
    Name{"backslash", XK_backslash},
    Name{"semicolon", XK_semicolon},
    Name{"quote", XK_apostrophe},
    Name{"backquote", XK_grave},
    Name{"bracketleft", XK_bracketleft},
    Name{"bracketright", XK_bracketright},
    Name{"-", XK_minus},
    Name{"=", XK_equal},
    Name{",", XK_comma},
    Name{".", XK_period},
    Name{"/", XK_slash},
    Name{"\\", XK_backslash},
    Name{";", XK_semicolon},
    Name{"'", XK_apostrophe},
    Name{"`", XK_grave},
    Name{"[", XK_bracketleft},
    Name{"]", XK_bracketright},
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <std::size_t N>
std::optional<std::uint32_t> find(const std::array<Name, N>& names, std::string_view key) {
  for (const Name& n : names) {
    if (n.name == key) return n.value;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> key_of(const std::string& key) {
  // The keysyms of the letters follow one another like the characters do: 'c' gives XK_a + 2,
  // which is XK_c.
  if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') {
    return static_cast<std::uint32_t>(XK_a + (key[0] - 'a'));
  }
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') {
    return static_cast<std::uint32_t>(XK_0 + (key[0] - '0'));
  }
  // A lone "f" was already taken as a letter above. The length limit keeps stoi to two digits at
  // most, and names with a leading zero such as "f0" or "f01" go on to the table, where nothing
  // matches.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
      std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      key[1] != '0') {
    const int n = std::stoi(key.substr(1));
    // "f12" gives XK_F1 + 11, which is XK_F12; "f25" to "f99" are refused.
    if (n >= 1 && n <= 24) return static_cast<std::uint32_t>(XK_F1 + (n - 1));
    return std::nullopt;
  }
  return find(kKeys, key);
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  const std::string shown(text);
  auto refuse = [&](const std::string& why) {
    return fail(Case::Platform, "cannot read the shortcut '" + shown + "': " + why);
  };
  // Checked before splitting, because blank text would otherwise give one empty part and the
  // message about a missing part.
  if (trim(text).empty()) return refuse("it is empty");

  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const auto plus = text.find('+', from);
    // "Ctrl+Shift+V" has '+' at 4 and 10, which gives "Ctrl", "Shift" and "V". A '+' at the very
    // end adds an empty last part, which the loop below refuses.
    parts.push_back(
        trim(text.substr(from, plus == std::string_view::npos ? text.size() - from : plus - from)));
    if (plus == std::string_view::npos) break;
    from = plus + 1;
  }

  Accelerator out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) return refuse("a part between the '+' signs is missing");
    const std::string name = lower(parts[i]);
    const bool last = i + 1 == parts.size();
    if (const auto mod = find(kModifiers, name)) {
      if (last) return refuse("it has no key, only modifiers");
      // Or-ing the bits lets a modifier be repeated: "Ctrl+Ctrl+V" has the same mask as "Ctrl+V".
      out.modifiers |= *mod;
      continue;
    }
    const auto key = key_of(name);
    if (!key) return refuse("'" + std::string(parts[i]) + "' is not a key or modifier we know");
    // A key before the end is refused here and a modifier at the end above, so a loop that runs to
    // its end has read exactly one key.
    if (!last) return refuse("the key '" + std::string(parts[i]) + "' must come last");
    out.keysym = *key;
  }
  return out;
}

}  // namespace tolvarine_desktop::platform
