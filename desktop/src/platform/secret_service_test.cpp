#include "platform/secret_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvarine_desktop::platform {
namespace {

// What the keychain client says reaches logs and the error card: it must never carry the secret
// that was being written, nor bytes that could forge a log line.
TEST(KeychainErrorText, BlotsTheSecretEscapesControlsAndStaysShort) {
  const std::string secret = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  struct Row {
    const char* name;
    std::string message, value, want;
  };
  const std::vector<Row> rows = {
      {"plain message", "Cannot create an item in a locked collection", secret,
       "Cannot create an item in a locked collection"},
      {"quotes the value", "refused '" + secret + "' (and " + secret + ")", secret,
       "refused '[secret]' (and [secret])"},
      {"no value to blot", "refused 'abc'", "", "refused 'abc'"},
      {"value that contains the blot", "x [secret] y", "[secret]", "x [secret] y"},
      {"line breaks", "first\nerror: forged line", "", "first\\nerror: forged line"},
      {"invalid bytes", "bad \xFF byte", "", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(keychain_error_text(row.message, row.value), row.want);
  }

  // A long message is cut on a character boundary and says so.
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "\xC3\xA9";  // 400 bytes
  const auto cut = keychain_error_text(long_text);
  ASSERT_LE(cut.size(), 303u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "...");
  EXPECT_EQ(cut.substr(0, cut.size() - 3), long_text.substr(0, 300));
}

}  // namespace
}  // namespace tolvarine_desktop::platform
