// The general settings commands against a real settings file in a private HOME: what each
// stores and says, what a failed save leaves, the shortcut's way back after a refusal, and the
// first-run rule for launch at login over a real shared folder.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "preferences/settings_commands.hpp"
#include "preferences/settings_itest_support.hpp"
#include "settings/device_name.hpp"
#include "support/desktop/app_world.hpp"
#include "support/desktop/config.hpp"
#include "support/desktop/keys.hpp"
#include "support/log_capture.hpp"

namespace tolvarine_desktop::preferences {
namespace {

using namespace testing;
using tolvarine_core::ErrorKind;
using tolvarine_core::base::WriteFaults;

// The log capture lasts as long as the fixture and nothing here empties it, so a test that loops
// over rows still sees the lines of earlier rows.
class SettingsCommands : public SettingsHome {
 protected:
  tolvarine_test::LogCapture log_;
  FakeAutostart autostart_;
  FakeHotkeys hotkeys_;
};

// The three commands share one shape, so each row supplies only the call, the field it must change
// and the start of its log line.
TEST_F(SettingsCommands, EachSwitchIsStoredInMemoryAndFileAndLogged) {
  const struct {
    const char* name;
    std::function<command::CmdResult<void>(app::AppState&, bool)> set;
    std::function<bool(const settings::AppConfig&)> field;
    const char* log_line;  // with the value after it
  } cases[] = {
      {"set_notifications",
       [](app::AppState& s, bool on) { return set_notifications(s.config, on); },
       [](const settings::AppConfig& c) { return c.notifications; }, "notifications = "},
      {"set_telemetry_enabled",
       [](app::AppState& s, bool on) { return set_telemetry_enabled(s.config, on); },
       [](const settings::AppConfig& c) { return c.telemetry_enabled; }, "telemetry_enabled = "},
      {"set_auto_send_reports",
       [](app::AppState& s, bool on) { return set_auto_send_reports(s.config, on); },
       [](const settings::AppConfig& c) { return c.auto_send_reports; },
       "automatic diagnostics reports: "},
  };
  for (const auto& c : cases) {
    // False and then true, so the second round is a real change whatever the field held at first.
    for (const bool value : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (value ? " true" : " false"));
      auto done = c.set(state(), value);
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(c.field(state().config.copy()), value);
      // The file is read separately from memory, since a command that updated only one of them
      // would otherwise pass.
      EXPECT_EQ(c.field(on_disk()), value);
      EXPECT_NE(log_.text().find(std::string(c.log_line) + (value ? "true" : "false")),
                std::string::npos);
    }
  }
  // The senders of notifications read the loop's view of the settings.
  ASSERT_TRUE(set_notifications(state().config, false));
  EXPECT_FALSE(state().shared->settings.snapshot()->notifications);
  ASSERT_TRUE(set_notifications(state().config, true));
  EXPECT_TRUE(state().shared->settings.snapshot()->notifications);
}

// The save is made to fail for every command that goes through the shared helper. Each must answer
// with its own name as the context, and together they must leave file, memory and the shared
// snapshot as they were.
TEST_F(SettingsCommands, AFailedSaveNamesTheCommandAndChangesNothing) {
  const std::string before = tolvarine_test::read_file(config_file());
  const settings::AppConfig memory = state().config.copy();
  const bool shared_flag = state().shared->settings.snapshot()->notifications;
  // Generic because the commands return different result types. The word "succeeded" matches no
  // command's name, so an unexpected success shows up as a plain mismatch.
  auto error_of = [](const auto& r) { return r ? std::string("succeeded") : r.error().context; };
  const struct {
    const char* context;
    std::function<std::string()> run;  // the failure's context
  } cases[] = {
      {"set_notifications",
       [&] { return error_of(set_notifications(state().config, !memory.notifications)); }},
      {"set_device_name", [&] { return error_of(set_device_name(state().config, "Renamed")); }},
      {"set_telemetry_enabled",
       [&] { return error_of(set_telemetry_enabled(state().config, false)); }},
      {"set_auto_send_reports",
       [&] { return error_of(set_auto_send_reports(state().config, true)); }},
      {"set_hotkey",
       [&] { return error_of(set_hotkey(state().config, hotkeys_.port(), false, "Ctrl+Alt+K")); }},
  };
  // Set after the three snapshots and left in place for the whole loop, so every command meets the
  // same failure at the first write step.
  state().set_config_faults(WriteFaults{1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    EXPECT_EQ(c.run(), c.context);
  }
  // Checked once after all the commands, so a leak from any one of them fails here.
  EXPECT_EQ(tolvarine_test::read_file(config_file()), before);
  EXPECT_EQ(state().config.copy(), memory);
  EXPECT_EQ(state().shared->settings.snapshot()->notifications, shared_flag);
}

TEST_F(SettingsCommands, DeviceNameIsTrimmedAndTheEffectiveNameAnswered) {
  // The expected answer for a blank name is computed from a copy with the name cleared, so the
  // test does not depend on what the fallback is on this machine.
  settings::AppConfig blank = state().config.copy();
  blank.device_name.clear();
  const struct {
    const char* given;
    std::string stored;
    // The rows cover outer spaces and a tab, a name with a non-ASCII letter that must pass
    // unchanged, and a name of blanks only. That last one holds a no-break space (U+00A0), which
    // trimming ASCII blanks alone would leave behind as a name.
    std::string answered;
  } cases[] = {
      {"  Work Laptop \t", "Work Laptop", "Work Laptop"},
      {"Büro-PC", "Büro-PC", "Büro-PC"},
      {" \u00a0\t ", "", settings::effective_device_name(blank)},
      {"", "", settings::effective_device_name(blank)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto answered = set_device_name(state().config, c.given);
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(*answered, c.answered);
    EXPECT_EQ(state().config.copy().device_name, c.stored);
    EXPECT_EQ(on_disk().device_name, c.stored);
  }
  EXPECT_NE(log_.text().find("device name updated"), std::string::npos);
  EXPECT_EQ(log_.text().find("Work Laptop"), std::string::npos) << "the name is never logged";
}

// The file must be byte for byte the same at the end, which shows that the switch is not stored.
// The test finishes with the flag off, and that matters because the flag belongs to the logger and
// not to this fixture.
TEST_F(SettingsCommands, VerboseLoggingIsForThisRunOnly) {
  const std::string before = tolvarine_test::read_file(config_file());
  EXPECT_TRUE(set_verbose_logging(true));
  EXPECT_TRUE(tolvarine_core::base::log::verbose());
  EXPECT_NE(log_.text().find("verbose logging on (until restart)"), std::string::npos);
  EXPECT_FALSE(set_verbose_logging(false));
  EXPECT_FALSE(tolvarine_core::base::log::verbose());
  EXPECT_NE(log_.text().find("verbose logging off"), std::string::npos);
  EXPECT_EQ(tolvarine_test::read_file(config_file()), before);
}

TEST_F(SettingsCommands, AnAcceptedShortcutReplacesTheOldOne) {
  const std::string old = state().config.copy().hotkey;
  // Makes the fake start with the old shortcut grabbed, as after a normal start, without adding to
  // its list of calls.
  hotkeys_.hold(old);
  ASSERT_TRUE(set_hotkey(state().config, hotkeys_.port(), true, "Ctrl+Alt+K"));
  EXPECT_EQ(hotkeys_.registered(), std::set<std::string>{"Ctrl+Alt+K"});
  // The order is part of the check: the old shortcut is released before the new one is registered.
  EXPECT_EQ(hotkeys_.calls(),
            (std::vector<std::string>{"unregister " + old, "register Ctrl+Alt+K"}));
  EXPECT_EQ(on_disk().hotkey, "Ctrl+Alt+K");
  EXPECT_TRUE(on_disk().hotkey_enabled);
  EXPECT_NE(log_.text().find("hotkey = Ctrl+Alt+K (enabled=true)"), std::string::npos);
}

// Both rounds ask for a combination the fake refuses. With the old shortcut on, it must be grabbed
// again; with it off, nothing may be grabbed, or a shortcut the user had switched off would start
// working.
TEST_F(SettingsCommands, ARefusedShortcutBringsTheOldOneBackOnlyWhenItWasOn) {
  for (const bool old_on : {true, false}) {
    SCOPED_TRACE(old_on ? "old shortcut on" : "old shortcut off");
    ASSERT_TRUE(state().config.commit([&](settings::AppConfig& c) -> Result<void> {
      c.hotkey = "Ctrl+Shift+Y";
      c.hotkey_enabled = old_on;
      return {};
    }));
    // A new fake for each round, so no grab is carried over from the one before.
    FakeHotkeys hotkeys;
    if (old_on) hotkeys.hold("Ctrl+Shift+Y");
    hotkeys.refuse("Ctrl+Nope");
    // Read after the setup commit, so the later comparison covers only what the refused command
    // did.
    const std::string before = tolvarine_test::read_file(config_file());

    auto refused = set_hotkey(state().config, hotkeys.port(), true, "Ctrl+Nope");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Validation);
    EXPECT_FALSE(refused.error().retryable);
    EXPECT_EQ(refused.error().context, "set_hotkey");
    EXPECT_EQ(refused.error().message,
              "Could not set 'Ctrl+Nope'. It may already be in use by another app, or is not a "
              "valid combination. Your previous shortcut is unchanged. (details: " +
                  std::string(FakeHotkeys::kRefusal) + ")");
    EXPECT_EQ(hotkeys.registered(),
              old_on ? std::set<std::string>{"Ctrl+Shift+Y"} : std::set<std::string>{});
    EXPECT_EQ(tolvarine_test::read_file(config_file()), before);
    EXPECT_EQ(state().config.copy().hotkey, "Ctrl+Shift+Y");
  }
}

// The fake would refuse this text if asked, so success proves that a disabled shortcut is not
// offered to the plug-in. The old one is still released, which is why nothing remains registered.
TEST_F(SettingsCommands, ADisabledShortcutIsStoredWhateverItSays) {
  hotkeys_.hold(state().config.copy().hotkey);
  hotkeys_.refuse("not a combination");
  ASSERT_TRUE(set_hotkey(state().config, hotkeys_.port(), false, "not a combination"));
  EXPECT_TRUE(hotkeys_.registered().empty());
  EXPECT_EQ(on_disk().hotkey, "not a combination");
  EXPECT_FALSE(on_disk().hotkey_enabled);
}

// Whichever step of the save fails, the shortcut that works is the one the settings hold.
TEST_F(SettingsCommands, AShortcutWhoseSaveFailsLeavesTheGrabAsTheSettingsSay) {
  // Every step of the atomic write fails once, with the old shortcut on and off. A failure before
  // the rename keeps the old settings, one after it keeps the new ones, and the test does not need
  // to know which step is which.
  for (int step = 1; step <= tolvarine_core::base::kAtomicWriteSteps; ++step) {
    for (const bool old_on : {true, false}) {
      SCOPED_TRACE("failing step " + std::to_string(step) + (old_on ? ", old on" : ", old off"));
      // The fault of the previous round must be cleared first, or the setup commit below would
      // fail.
      state().set_config_faults(WriteFaults{});
      ASSERT_TRUE(state().config.commit([&](settings::AppConfig& c) -> Result<void> {
        c.hotkey = "Ctrl+Shift+Y";
        c.hotkey_enabled = old_on;
        return {};
      }));
      FakeHotkeys hotkeys;
      if (old_on) hotkeys.hold("Ctrl+Shift+Y");
      // Set only now, so the first save to meet the fault is the one inside the command.
      state().set_config_faults(WriteFaults{step});
      auto failed = set_hotkey(state().config, hotkeys.port(), true, "Ctrl+Alt+K");
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().context, "set_hotkey");
      const settings::AppConfig memory = state().config.copy();
      EXPECT_EQ(memory, on_disk()) << "memory and file disagree";
      // Derived from what the settings hold after the failure. With the old settings kept, that is
      // Ctrl+Shift+Y if it was on and nothing if it was off; with the new ones kept, it is
      // Ctrl+Alt+K in both rounds.
      const std::set<std::string> expected =
          memory.hotkey_enabled ? std::set<std::string>{memory.hotkey} : std::set<std::string>{};
      EXPECT_EQ(hotkeys.registered(), expected);
    }
  }
}

TEST_F(SettingsCommands, SettingAutostartMarksTheDefaultAppliedOrReportsThePlugIn) {
  ASSERT_TRUE(set_autostart(state().config, autostart_, true));
  EXPECT_TRUE(autostart_.on());
  EXPECT_TRUE(on_disk().autostart_default_applied);
  EXPECT_NE(log_.text().find("autostart set to true"), std::string::npos);
  ASSERT_TRUE(set_autostart(state().config, autostart_, false));
  EXPECT_FALSE(autostart_.on());
  EXPECT_NE(log_.text().find("autostart set to false"), std::string::npos);

  // A failing plug-in: its text, and nothing else changes.
  FakeAutostart broken;
  broken.fail_enable("no autostart folder");
  // The successful calls above set the flag, so it is cleared here; otherwise the last check could
  // not tell whether the failed call had set it.
  ASSERT_TRUE(state().config.commit([](settings::AppConfig& c) -> Result<void> {
    c.autostart_default_applied = false;
    return {};
  }));
  auto failed = set_autostart(state().config, broken, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Internal);
  EXPECT_FALSE(failed.error().retryable);
  EXPECT_EQ(failed.error().message, "no autostart folder");
  EXPECT_EQ(failed.error().detail, "no autostart folder");
  EXPECT_EQ(failed.error().context, "set_autostart");
  // The plug-in is asked before the flag is touched, so a failure leaves the first-run rule free
  // to act later.
  EXPECT_FALSE(on_disk().autostart_default_applied);
}

// The failing commit changes neither file nor memory; the fallback then sets the flag in memory
// alone. That is why the two disagree here on purpose, unlike after the other commands.
TEST_F(SettingsCommands, AnUnsavedDefaultFlagStillHoldsForThisRun) {
  state().set_config_faults(WriteFaults{1});
  mark_autostart_default_applied(state().config);
  EXPECT_TRUE(state().config.copy().autostart_default_applied);
  EXPECT_FALSE(on_disk().autostart_default_applied);
  EXPECT_NE(log_.text().find("warn: autostart default flag not saved: "), std::string::npos);
}

// The first-run rule over a real folder: it acts only once the storage holds a vault.
class FirstRunRule : public SettingsCommands {
 protected:
  // Points the settings at the shared folder, after writing a vault into it when asked. Without
  // one, the folder is valid storage that simply holds no vault, which the rule must tell apart
  // from having no storage.
  void configure(bool with_vault) {
    if (with_vault) {
      const auto me = keys::testing::identity_of(1);
      keys::testing::write_vault_file(
          root_.path(), keys::testing::vault_of(keys::testing::random_key(), {&me}, true));
    }
    ASSERT_TRUE(state().config.commit([&](settings::AppConfig& c) -> Result<void> {
      c.sync_mode = settings::SyncMethod::Folder;
      c.sync_root = root_.path();
      return {};
    }));
  }
  // One folder serves the whole test and is not emptied between rows, so in a table the row
  // without a vault has to come before those that write one.
  tolvarine_test::TempDir root_;
};

// Each row stops the rule at a different point. The last two columns are separate because a launch
// entry that is already on must still set the flag, while a plug-in that fails to enable must
// leave it unset.
TEST_F(FirstRunRule, ActsOnlyWhenAVaultExists) {
  const struct {
    const char* what;
    bool storage;
    bool vault;
    bool already_on;
    bool query_fails;
    std::optional<std::string> enable_fails;
    bool turned_on;
    bool marked;
  } cases[] = {
      {"no storage", false, false, false, false, {}, false, false},
      {"storage without a vault", true, false, false, false, {}, false, false},
      {"a vault", true, true, false, false, {}, true, true},
      {"a vault, already on", true, true, true, false, {}, true, true},
      {"a vault, the question fails", true, true, false, true, {}, true, true},
      {"a vault, the plug-in fails", true, true, false, false, "read-only home", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new HOME and then a second SetUp give each row its own settings, so a flag set by an
    // earlier row cannot stop the rule in this one.
    tolvarine_test::TempHome home;
    SetUp();
    if (c.storage) configure(c.vault);
    FakeAutostart autostart;
    autostart.set_on(c.already_on);
    autostart.fail_query(c.query_fails);
    autostart.fail_enable(c.enable_fails);
    apply_autostart_default(state().config, state().keys, autostart);
    EXPECT_EQ(autostart.on(), c.turned_on);
    EXPECT_EQ(state().config.copy().autostart_default_applied, c.marked);
    EXPECT_EQ(on_disk().autostart_default_applied, c.marked);
    // Without a vault the plug-in is not even asked for its state.
    if (!c.storage || !c.vault) {
      EXPECT_TRUE(autostart.calls().empty());
    }
    // Already on: the question alone settles it, and enable must not be called.
    if (c.already_on) {
      EXPECT_EQ(autostart.calls(), std::vector<std::string>{"is_enabled"});
    }
    if (c.enable_fails) {
      EXPECT_NE(log_.text().find("warn: autostart default not applied: read-only home"),
                std::string::npos);
    }
    if (c.turned_on && !c.already_on) {
      EXPECT_NE(log_.text().find("autostart enabled by default (first run)"), std::string::npos);
    }
  }
}

// The user turns launch at login off before the rule has ever run, although a vault exists. The
// flag saved by that choice is all that holds the rule back at the next start.
TEST_F(FirstRunRule, NeverOverridesTheUsersChoiceAfterARestart) {
  configure(true);
  ASSERT_TRUE(set_autostart(state().config, autostart_, false));
  // The next start reads the saved settings again.
  auto reloaded = settings::testing::load_or_create();
  ASSERT_TRUE(reloaded) << reloaded.error();
  app::AppWorld world = tolvarine_test::app_world(keychain_);
  // A second application state built from the file stands in for a new process, so only what was
  // really saved can reach the rule.
  app::AppState next(*reloaded, std::move(world));
  apply_autostart_default(next.config, next.keys, autostart_);
  EXPECT_FALSE(autostart_.on());
  // The list shows only the user's own call: the rule returned at the flag, before asking the
  // plug-in anything.
  EXPECT_EQ(autostart_.calls(), std::vector<std::string>{"disable"});
}

// The same over the desktop's real entry, across starts that each read the saved settings
// again: the rule turns launch at login on once, and a choice the user made afterwards stands.
TEST_F(FirstRunRule, OverTheRealEntryTheUsersChoiceSurvivesEveryRestart) {
  const struct {
    const char* what;
    std::optional<bool> chosen;  // what the user set during the first start; none: nothing
    bool on_after;
  } cases[] = {
      {"left as the first start made it", std::nullopt, true},
      {"turned off", false, false},
      {"turned on", true, true},
  };
  constexpr const char* kTurnedOn = "autostart enabled by default (first run)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tolvarine_test::TempHome home;
    SetUp();
    configure(true);
    // Earlier rows have logged the same line into the same capture, so the row counts only what it
    // adds itself.
    const std::size_t turned_before = log_.count(kTurnedOn);
    // The real entry, placed below this row's temporary HOME. It is shared by all starts of the
    // row because, like the settings file, it outlives a single run.
    platform::XdgAutostart entry(settings::AppPaths::below_home(home.home()).autostart_dir,
                                 std::filesystem::path("/usr/bin/true"));
    // One start of the application: the saved settings are read again.
    auto boot = [&](std::optional<bool> choice) {
      auto reloaded = settings::testing::load_or_create();
      ASSERT_TRUE(reloaded) << reloaded.error();
      app::AppWorld world = tolvarine_test::app_world(keychain_);
      app::AppState next(*reloaded, std::move(world));
      // The rule runs before the user's choice, as it would at a real start, so the "turned off"
      // row first sees the entry go on and then off.
      apply_autostart_default(next.config, next.keys, entry);
      if (choice) {
        ASSERT_TRUE(set_autostart(next.config, entry, *choice));
      }
    };
    boot(c.chosen);
    // Two more starts without a choice. Each reads the saved flag again, so neither may change the
    // entry.
    for (int restart = 1; restart <= 2; ++restart) {
      boot(std::nullopt);
      auto on = entry.is_enabled();
      ASSERT_TRUE(on) << on.error();
      EXPECT_EQ(*on, c.on_after) << "restart " << restart;
    }
    // Three starts, one line: only the first one turned it on. A choice made by the user logs
    // different words and does not count here.
    EXPECT_EQ(log_.count(kTurnedOn) - turned_before, 1u);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::preferences
