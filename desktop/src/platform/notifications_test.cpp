/*
 * Runs a table of strings through escape_body_markup and compares the results exactly; empty text,
 * quotes and non-ASCII letters must come back unchanged.
 */
#include "platform/notifications.hpp"

#include <gtest/gtest.h>

namespace tolvarine_desktop::platform {
namespace {

TEST(NotificationText, MarkupCharactersBecomeEntitiesAndNothingElseChanges) {
  struct Row {
    std::string_view in, want;
  } rows[] = {
      {"", ""},
      {"plain text stays", "plain text stays"},
      {"Bob's <b>laptop</b>", "Bob's &lt;b&gt;laptop&lt;/b&gt;"},
      {"a & b", "a &amp; b"},
      // An entity someone typed is shown as typed, not resolved.
      {"&lt;", "&amp;lt;"},
      {"\"quotes\" 'stay' ünï", "\"quotes\" 'stay' ünï"},
  };
  for (const auto& row : rows) {
    // Puts the input in the failure message, since one test covers the whole table.
    SCOPED_TRACE(std::string(row.in));
    EXPECT_EQ(escape_body_markup(row.in), row.want);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::platform
