// The settings rows of the command table through the real router: the argument keys the pages
// send, the answers they get back, and that the dialogs and shortcuts reach the application.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>

#include "command/router.hpp"
#include "platform/autostart.hpp"
#include "shell/router_test_support.hpp"
#include "shell/shell_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::shell {
namespace {

using namespace std::chrono_literals;
using tolvarine_core::base::Json;

// Sends the pages' JSON through the router and checks the reply together with what it left behind:
// the configuration, the desktop's autostart entry, the log and the requests the application
// recorded. Each test has a fresh state from the fixture, but the calls within one test share it,
// so their order counts. The helper here matches a whole recorded string anywhere in the list; it
// shows that a request was made, not when or how often.
class SettingsRows : public RouterTest {
 protected:
  bool asked(const std::string& what) {
    const auto all = app_.what();
    return std::find(all.begin(), all.end(), what) != all.end();
  }
};

TEST_F(SettingsRows, EachRowReadsThePagesKeysAndAnswersItsValue) {
  const struct {
    const char* command;
    const char* args;
    // The exact JSON value expected: nullptr stands for JSON null, a success with nothing to tell,
    // while the name row expects "Desk" back from "  Desk  ", trimmed.
    Json answer;
  } cases[] = {
      {"set_device_name", R"({"name": "  Desk  "})", "Desk"},
      {"set_verbose_logging", R"({"on": true})", true},
      {"set_verbose_logging", R"({"on": false})", false},
      {"set_notifications", R"({"enabled": false})", nullptr},
      {"set_telemetry_enabled", R"({"enabled": false})", nullptr},
      {"set_auto_send_reports", R"({"on": true})", nullptr},
      {"set_hotkey", R"({"enabled": true, "accel": "Ctrl+Alt+K"})", nullptr},
      {"set_autostart", R"({"enabled": true})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const Reply got = call(c.command, c.args).reply;
    EXPECT_TRUE(got.ok) << got.value.dump();
    EXPECT_EQ(got.value, c.answer);
  }
  // Copied after the last row, so a command that disturbed the setting of an earlier one shows up
  // here.
  const auto config = state_->config.copy();
  EXPECT_EQ(config.device_name, "Desk");
  EXPECT_FALSE(config.notifications);
  EXPECT_FALSE(config.telemetry_enabled);
  EXPECT_TRUE(config.auto_send_reports);
  EXPECT_EQ(config.hotkey, "Ctrl+Alt+K");
  EXPECT_TRUE(config.autostart_default_applied);
  EXPECT_TRUE(asked("register hotkey Ctrl+Alt+K"));
  auto entry = platform::autostart_entry_path(state_->paths().autostart_dir);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_TRUE(std::filesystem::exists(*entry));

  // A missing key is refused before the command runs.
  EXPECT_FALSE(call("set_hotkey", R"({"enabled": true})").reply.ok);
  // The key is there under the wrong name: this command reads "on", as its row above sends it, so
  // "enabled" counts as missing.
  EXPECT_FALSE(call("set_auto_send_reports", R"({"enabled": true})").reply.ok);
}

TEST_F(SettingsRows, ARefusedShortcutIsAnsweredAndRecordedOnceWithTheOldOneBack) {
  app_.fail_hotkeys(tolvarine_core::Error::message("grabbed by another client"));
  const Reply got = call("set_hotkey", R"({"enabled": true, "accel": "Ctrl+Q"})").reply;
  ASSERT_FALSE(got.ok);
  EXPECT_EQ(got.value["kind"], "validation");
  EXPECT_EQ(got.value["context"], "set_hotkey");
  EXPECT_TRUE(got.value["message"].get<std::string>().starts_with("Could not set 'Ctrl+Q'."));
  // The state began with the default configuration, whose shortcut is CmdOrCtrl+Shift+V. The
  // change gives that one up, fails on Ctrl+Q and asks for the old one again; the stored setting
  // must still name the old one at the end.
  EXPECT_TRUE(asked("unregister hotkey CmdOrCtrl+Shift+V"));
  EXPECT_TRUE(asked("register hotkey CmdOrCtrl+Shift+V")) << "the old one is asked back";
  EXPECT_EQ(log_.count("error: set_hotkey: Could not set 'Ctrl+Q'."), 1u);
  EXPECT_EQ(state_->config.copy().hotkey, "CmdOrCtrl+Shift+V");
}

// The status poll reads start at login from the desktop's own entry, whoever changed it.
TEST_F(SettingsRows, TheStatusReadsStartAtLoginFromTheDesktopsEntry) {
  auto entry = platform::autostart_entry_path(state_->paths().autostart_dir);
  ASSERT_TRUE(entry) << entry.error();
  // Stops the test unless the entry lies two levels below the temporary configuration home,
  // because the steps below create and delete that very file.
  ASSERT_EQ(entry->parent_path().parent_path(), home_.config_home());
  auto autostart = [&] {
    const Reply got = call("get_status").reply;
    EXPECT_TRUE(got.ok) << got.value.dump();
    // Compared as JSON text: a missing key gives "null" and a string would keep its quotes, so
    // neither can pass for the boolean true or false.
    return got.value.value("autostart", Json()).dump();
  };
  const struct {
    const char* what;
    // Run in table order, each on what the step before left; "removed" needs the entry that
    // "turned on here" wrote.
    std::function<void()> change;
    const char* answer;
  } steps[] = {
      {"no entry yet", [] {}, "false"},
      {"turned on here",
       [&] { EXPECT_TRUE(call("set_autostart", R"({"enabled": true})").reply.ok); }, "true"},
      {"removed by the desktop's own settings", [&] { std::filesystem::remove(*entry); }, "false"},
      {"written by the desktop's own settings",
       [&] {
         // A second object on the same directory writes the entry without going through the
         // router. A status that remembered the last command or the last poll would still say
         // false here. A failed assertion leaves only this lambda, and the comparison after it
         // still runs.
         platform::XdgAutostart other(state_->paths().autostart_dir,
                                      std::filesystem::path("/usr/bin/true"));
         ASSERT_TRUE(other.enable());
       },
       "true"},
      {"turned off here",
       [&] { EXPECT_TRUE(call("set_autostart", R"({"enabled": false})").reply.ok); }, "false"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    EXPECT_EQ(autostart(), s.answer);
  }
}

// The strength item of the password forms ticks on a null answer; every other answer is the
// first rule the password breaks.
TEST_F(SettingsRows, ThePasswordCheckNamesTheFirstRuleAPasswordBreaks) {
  // Each refused password but the last breaks just one of the length and character rules:
  // "Short1!a" has all four kinds of character but only 8 of the 10 needed. "Password123!" has 12
  // characters of all four kinds, so only the check for common passwords can refuse it.
  const struct {
    const char* password;
    Json answer;
  } cases[] = {
      {"Tr0ub4dor&3x", nullptr},
      {"Zq7#vLm2!pW9", nullptr},
      {"Short1!a", "Use at least 10 characters."},
      {"NOLOWERCASE12!", "Add a lowercase letter."},
      {"nouppercase12!", "Add an uppercase letter."},
      {"NoDigitsHere!!", "Add a number."},
      {"NoSymbols12345", "Add a symbol."},
      {"Password123!",
       "That password is too common or predictable. Pick something less guessable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const Reply got = call("password_check", Json{{"password", c.password}}.dump()).reply;
    // A weak password is a successful call with a sentence as its value; only a call without the
    // key fails.
    ASSERT_TRUE(got.ok) << got.value.dump();
    EXPECT_EQ(got.value, c.answer);
  }
  EXPECT_FALSE(call("password_check", "{}").reply.ok) << "no password, no verdict";
  // Looks for the first nine characters of the first row's password, so a logged copy that was cut
  // or escaped after them is found too.
  EXPECT_EQ(log_.text().find("Tr0ub4dor"), std::string::npos) << "a password is never logged";
}

TEST_F(SettingsRows, ResetAsksThroughTheApplicationsDialog) {
  // The dialog is set to answer no, which must come back as a failed reply and not as the null of
  // a finished command.
  app_.answer_dialogs(false);
  const Reply got = call("reset_this_device", "{}").reply;
  ASSERT_FALSE(got.ok);
  EXPECT_EQ(got.value["message"], "Reset cancelled.");
  EXPECT_TRUE(asked("dialog Reset this device?"));
}

}  // namespace
}  // namespace tolvarine_desktop::shell
