// What the desktop reads back from our entries: the escapes of string values and lists, and
// the quoting of an Exec argument.
#include "platform/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace tolvarine_desktop::platform {
namespace {

// Both comparisons cover the whole text, so they also fix the order of the keys, the final line
// feed and the absence of any key for an empty field.
TEST(DesktopEntry, RendersTheGroupAndOnlyTheKeysThatAreSet) {
  DesktopEntry bare{"Tolvarine", "", "/usr/bin/tolvarine", "", {}, false};
  EXPECT_EQ(render_desktop_entry(bare),
            "[Desktop Entry]\nType=Application\nName=Tolvarine\nExec=/usr/bin/tolvarine\n");

  DesktopEntry full{"Tolvarine",
                    "Clips",
                    "/usr/bin/tolvarine %u",
                    "tolvarine",
                    {"x-scheme-handler/tolvarine", "text/plain"},
                    true};
  EXPECT_EQ(render_desktop_entry(full),
            "[Desktop Entry]\nType=Application\nName=Tolvarine\nComment=Clips\n"
            "Exec=/usr/bin/tolvarine %u\nIcon=tolvarine\n"
            "MimeType=x-scheme-handler/tolvarine;text/plain;\nNoDisplay=true\n");
}

// Each value goes through both paths at once, as the name and as the only MIME type. Rendering
// does not validate, so the line feed case works as a list item here although write_desktop_entry
// would refuse it.
TEST(DesktopEntry, EscapesStringValuesAndListItems) {
  const struct {
    const char* value;
    const char* as_string;
    const char* as_list_item;
  } cases[] = {
      {"plain", "plain", "plain;"},
      {"back\\slash", "back\\\\slash", "back\\\\slash;"},
      {"two\nlines", "two\\nlines", "two\\nlines;"},
      {"tab\there", "tab\\there", "tab\\there;"},
      {"cr\rhere", "cr\\rhere", "cr\\rhere;"},
      {"semi;colon", "semi;colon", "semi\\;colon;"},
      {"Zoë ✓", "Zoë ✓", "Zoë ✓;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    DesktopEntry e{c.value, "", "x", "", {c.value}, false};
    const std::string text = render_desktop_entry(e);
    // The surrounding line feeds make the match cover a full line; a raw line feed in the value
    // would split the line and break the match.
    EXPECT_NE(text.find(std::string("\nName=") + c.as_string + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\nMimeType=") + c.as_list_item + "\n"), std::string::npos)
        << text;
  }
}

// The expected texts show the argument quoting alone, before render_desktop_entry doubles each
// backslash again. The single quote forces quotes but gets no backslash, and the percent sign is
// doubled without forcing any.
TEST(DesktopEntry, ExecArgumentsAreQuotedOnlyWhenTheyMustBe) {
  const struct {
    const char* argument;
    const char* expected;
  } cases[] = {
      {"/usr/bin/tolvarine", "/usr/bin/tolvarine"},
      {"/opt/my apps/tolvarine", "\"/opt/my apps/tolvarine\""},
      {"/opt/a\"b", "\"/opt/a\\\"b\""},
      {"/opt/$HOME/`x`", "\"/opt/\\$HOME/\\`x\\`\""},
      {"/opt/back\\slash", "\"/opt/back\\\\slash\""},
      {"/opt/100%", "/opt/100%%"},
      {"/opt/it's", "\"/opt/it's\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(exec_argument(c.argument), c.expected);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::platform
