/*
 * Runs parse_accelerator over two tables: texts it must read, each with the expected mask and
 * keysym, and texts it must refuse, each with the reason. Every case stands alone, and
 * SCOPED_TRACE adds its text to a failure message, since the assertions are shared by the whole
 * table.
 */
#include "platform/accelerator.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvarine_desktop::platform {
namespace {

TEST(Accelerator, ReadsModifiersAndKeysInEveryNamedForm) {
  struct Case {
    std::string text;
    std::uint32_t modifiers;
    std::uint32_t keysym;
  };
  // Pairs that differ only in case, "V" and "v", must give the same lower-case keysym. CmdOrCtrl
  // and Cmd must give different masks, and blanks around a part or a repeated modifier must change
  // nothing.
  const std::vector<Case> cases = {
      {"CmdOrCtrl+Shift+V", kControl | kShift, XK_v},
      {"CommandOrControl+Shift+v", kControl | kShift, XK_v},
      {"ctrl+alt+k", kControl | kAlt, XK_k},
      {"Control+Option+K", kControl | kAlt, XK_k},
      {"Super+Space", kSuper, XK_space},
      {"Cmd+Z", kSuper, XK_z},
      {"Command+0", kSuper, XK_0},
      {"Meta+9", kSuper, XK_9},
      {"F1", 0, XK_F1},
      {"Shift+F12", kShift, XK_F12},
      {"Alt+F24", kAlt, XK_F24},
      {"Ctrl+Up", kControl, XK_Up},
      {"Ctrl+ArrowDown", kControl, XK_Down},
      {"Ctrl+PageUp", kControl, XK_Page_Up},
      {"Ctrl+Escape", kControl, XK_Escape},
      {"Ctrl+Enter", kControl, XK_Return},
      {"Ctrl+/", kControl, XK_slash},
      {" Ctrl + Shift + V ", kControl | kShift, XK_v},
      {"Ctrl+Ctrl+V", kControl, XK_v},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_accelerator(c.text);
    // Has to be an ASSERT, because the lines below read the parsed value, which a failure does not
    // have.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->keysym, c.keysym);
  }
}

TEST(Accelerator, RefusesWhatIsNotOneKeyWithKnownModifiers) {
  struct Case {
    std::string text;
    std::string why;
  };
  // "F0" and "F01" miss the function-key form and then the table, while "F25" has the form but is
  // out of range; all three get the same message. In UTF-8 "ü" is two bytes, so it is not taken
  // for a single letter. The part is quoted as typed: 'Hyper', not 'hyper'.
  const std::vector<Case> cases = {
      {"", "it is empty"},
      {"  ", "it is empty"},
      {"Ctrl+Shift+", "a part between the '+' signs is missing"},
      {"+V", "a part between the '+' signs is missing"},
      {"Ctrl++V", "a part between the '+' signs is missing"},
      {"Hyper+Q", "'Hyper' is not a key or modifier we know"},
      {"Ctrl+Shift", "it has no key, only modifiers"},
      {"V+Ctrl", "the key 'V' must come last"},
      {"Ctrl+A+B", "the key 'A' must come last"},
      {"F0", "'F0' is not a key or modifier we know"},
      {"F25", "'F25' is not a key or modifier we know"},
      {"F01", "'F01' is not a key or modifier we know"},
      {"Ctrl+ü", "'ü' is not a key or modifier we know"},
      {"Ctrl+VV", "'VV' is not a key or modifier we know"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_accelerator(c.text);
    ASSERT_FALSE(parsed);
    // Compares the whole message, including the text exactly as given, so the case of two blanks
    // expects both of them between the quotes.
    EXPECT_EQ(parsed.error().user_message(), "cannot read the shortcut '" + c.text + "': " + c.why);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::platform
