/*
 * Drives the shutdown functions against a real `AppState` built on a temporary home and an
 * in-memory vault, with `RecordingApp` in place of the event loop. Since its `post` runs jobs at
 * once, the tests can compare the exact order of requests without waiting. Effects are checked in
 * the shutdown flag, the settings in memory and on reload, and the captured log.
 */
#include "shell/shutdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.hpp"
#include "settings/config_file.hpp"
#include "shell/shell_test_support.hpp"
#include "support/desktop/app_world.hpp"
#include "support/desktop/config.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::shell {
namespace {

using testing::RecordingApp;

class ShutdownTest : public ::testing::Test {
 protected:
  ShutdownTest() {
    app::AppWorld world = tolvarine_test::app_world(vault_);
    state_ = std::make_unique<app::AppState>(settings::AppConfig{}, std::move(world));
  }
  // Loads the settings afresh instead of asking `state_`, so a change that was made only in memory
  // is noticed; empty when loading fails.
  std::optional<settings::AppConfig> saved() {
    auto loaded = settings::testing::load_or_create();
    if (!loaded) return std::nullopt;
    return *loaded;
  }

  // Members are destroyed in reverse order, so `state_` goes while the vault, the home and the log
  // capture declared before it still exist.
  tolvarine_test::LogCapture log_;
  tolvarine_test::TempHome home_;
  tolvarine_test::MemoryVault vault_;
  std::unique_ptr<app::AppState> state_;
  RecordingApp app_;
};

TEST_F(ShutdownTest, ClosingTheLastWindowKeepsTheApplicationInTheTray) {
  EXPECT_TRUE(on_run_event(*state_, app_, RunEvent::ExitRequested));
  EXPECT_FALSE(state_->shell.shutting_down());
  EXPECT_FALSE(on_run_event(*state_, app_, RunEvent::Other));
  EXPECT_TRUE(app_.what().empty());
}

TEST_F(ShutdownTest, AnExitWithACodeRecordsWhetherTheMainWindowWasOpen) {
  // The first two rounds each change the setting; the repeated false covers the path where nothing
  // needs saving.
  for (const bool open : {true, false, false}) {
    SCOPED_TRACE(open);
    app_.set_main_open(open);
    EXPECT_FALSE(on_run_event(*state_, app_, RunEvent::ExitRequestedWithCode));
    EXPECT_TRUE(state_->shell.shutting_down());
    EXPECT_EQ(state_->config.copy().main_window_open, open);
    const auto file = saved();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->main_window_open, open);
  }
  EXPECT_FALSE(on_run_event(*state_, app_, RunEvent::Exit));
  const auto what = app_.what();
  // One removal for each of the three coded exits; the final `Exit` event adds none.
  EXPECT_EQ(std::count(what.begin(), what.end(), "remove tray"), 3);
}

TEST_F(ShutdownTest, AFailedSaveOfTheWindowStateIsLoggedAndChangesNothing) {
  state_->set_config_faults(tolvarine_core::base::WriteFaults{1});
  // The setting starts as false, so true forces a save, which meets the injected fault.
  record_main_window_open(*state_, true);
  EXPECT_FALSE(state_->config.copy().main_window_open);
  EXPECT_EQ(log_.count("error: save window-open state: "), 1u);
  record_main_window_open(*state_, false);  // unchanged: no save, no line
  EXPECT_EQ(log_.count("error: save window-open state: "), 1u);
}

TEST_F(ShutdownTest, BeginningShutdownTwiceIsHarmlessAndToleratesAClosedLoop) {
  begin_shutdown(*state_, app_);
  EXPECT_TRUE(state_->shell.shutting_down());
  EXPECT_EQ(app_.what(), (std::vector<std::string>{"post", "remove tray"}));
  app_.close_loop();
  begin_shutdown(*state_, app_);
  // Only the second call met the closed loop, hence a single line.
  EXPECT_EQ(log_.count("shutdown: the event loop was already closed"), 1u);
  EXPECT_TRUE(state_->shell.shutting_down());
}

TEST_F(ShutdownTest, QuitWithNothingRunningExitsWithZero) {
  quit_app(*state_, app_);
  // `quit_app` has no guard against repetition: the second call goes through all its steps and
  // asks for the exit again.
  quit_app(*state_, app_);
  EXPECT_EQ(app_.what(), (std::vector<std::string>{"post", "remove tray", "exit 0", "post",
                                                   "remove tray", "exit 0"}));
}

}  // namespace
}  // namespace tolvarine_desktop::shell
