// The history and privacy settings against a real device: a running sync loop takes up what
// each command sends (its own log lines, the engine's caps, what the capture skips), a failed
// save sends it nothing, and what was saved while sync was stopped is what the next start uses.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "clip_history/history_settings.hpp"
#include "settings/config_file.hpp"
#include "settings/dirs.hpp"
#include "support/desktop/app_device.hpp"
#include "support/desktop/config.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "sync_control/engine_lifecycle.hpp"

namespace tolvarine_desktop::clip_history {
namespace {

namespace fs = std::filesystem;
using sync_control::itest::Device;
using tolvarine_core::base::WriteFaults;
using tolvarine_test::wait_until;

using Command = std::function<command::CmdResult<void>(app::AppState&)>;

// The values are filled in by position, so they depend on the field order of HistoryPrivacyArgs: 7
// MB, 50 kept, 5 shown, 300 MB of media for 10 days, text for 2 days, sensitive clips for 30
// minutes. The blanks around the pattern are there to be trimmed.
HistoryPrivacyArgs all_settings() {
  return {7, 50, 5, 300, 10, 2, "local_only", 30, {"  secret-[0-9]+ "}};
}

// Each test creates its Device as a local, so the device is gone before the temporary directories
// and the log capture are destroyed.
class HistorySettingsLive : public testing::Test {
 protected:
  // `lines` all appear, in this order, in what was logged after `from`.
  bool logged_in_order(std::size_t from, const std::vector<std::string>& lines) {
    // The loop logs on its own time, so the whole captured text is fetched and searched again on
    // each poll.
    return wait_until([&] {
      const std::string text = log_.text();
      std::size_t at = std::min(from, text.size());
      for (const auto& line : lines) {
        at = text.find(line, at);
        if (at == std::string::npos) return false;
        // The search goes on behind the match, so one logged line cannot satisfy two expected
        // ones. Other lines may stand in between.
        at += line.size();
      }
      return true;
    });
  }

  std::size_t clip_files() {
    std::size_t n = 0;
    std::error_code ec;
    // With the error code given, a missing directory yields an empty range instead of an
    // exception, so this can be polled before any clip was written.
    for (const auto& e : fs::directory_iterator(root_.path() / "clips", ec)) {
      n += e.path().extension() == ".tvr" ? 1 : 0;
    }
    return n;
  }

  // The text goes in through standard input and needs no shell quoting. xclip stays in the
  // background to serve the selection, so its output is redirected to keep it from holding the
  // caller's streams open. A failed ASSERT here leaves only this helper, not the test.
  void copy_text(const Device& device, const std::string& text) {
    const auto copied = tolvarine_test::run_program(
        {"sh", "-c",
         "xclip -display " + device.display() + " -selection clipboard -i >/dev/null 2>&1"},
        text);
    ASSERT_EQ(copied.exit_code, 0);
  }

  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir root_;
  tolvarine_test::LogCapture log_;
};

TEST_F(HistorySettingsLive, TheRunningLoopTakesUpEachCommand) {
  Device device(root_.path());
  auto& s = device.state();
  ASSERT_TRUE(s.sync.start(sync_control::sync_inputs(s)).value_or(false));
  ASSERT_TRUE(logged_in_order(0, {"sync loop started"}));

  // The expected clip size and history limit are given for every row, also for commands that do
  // not set them, which shows that those leave both alone.
  struct Row {
    const char* name;
    Command call;
    std::vector<std::string> lines;  // in the order the loop logs them
    std::uint64_t max_clip_bytes;    // the engine's afterwards
    std::uint64_t history_limit;
  };
  // The rows build on each other and must keep their order. set_retention names no budget, yet its
  // line shows the 210,763,776 bytes saved by set_media_bounds before it, with 3 days as
  // 259,200,000 ms and 20 minutes as 1,200,000 ms.
  const std::vector<Row> rows = {
      {"set_limits",
       [](app::AppState& st) {
         return set_limits(st.config, st.sync, {12, 60, 6});
       },
       {"limits: max_clip_bytes=12582912 history_limit=60"},
       12'582'912,
       60},
      {"set_media_bounds",
       [](app::AppState& st) {
         return set_media_bounds(st.config, st.sync, {200, 7});
       },
       {"media bounds: budget_bytes=210763776 max_age_ms=604800000"},
       12'582'912,
       60},
      {"set_retention",
       [](app::AppState& st) {
         return set_retention(st.config, st.sync, {0, 3, "local_only", 20});
       },
       {"media bounds: budget_bytes=210763776 max_age_ms=259200000",
        "retention: text_max_age_ms=0 sensitive_ttl_ms=1200000"},
       12'582'912,
       60},
      {"set_history_privacy_settings",
       [](app::AppState& st) {
         return set_history_privacy_settings(st.config, st.sync, all_settings());
       },
       {"limits: max_clip_bytes=7340032 history_limit=50",
        "media bounds: budget_bytes=314572800 max_age_ms=864000000",
        "retention: text_max_age_ms=172800000 sensitive_ttl_ms=1800000"},
       7'340'032,
       50},
  };
  // Fetched once, before the commands, so the checks below look at the engine that was already
  // running.
  const auto engine = s.sync.engine();
  ASSERT_TRUE(engine);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken before the call, so lines logged by earlier rows cannot satisfy this one.
    const std::size_t from = log_.text().size();
    const auto result = row.call(s);
    ASSERT_TRUE(result) << result.error().message;
    // The message is handled after the command has returned, so the engine is read only once the
    // loop's lines have appeared.
    EXPECT_TRUE(logged_in_order(from, row.lines)) << log_.text().substr(from);
    EXPECT_EQ(engine->max_clip_bytes(), row.max_clip_bytes);
    EXPECT_EQ(engine->history_limit(), row.history_limit);
  }
  EXPECT_EQ(s.shared->sensitive_mode(), sync_loop::SensitiveMode::LocalOnly);
  s.sync.stop();
}

TEST_F(HistorySettingsLive, TheCaptureSkipsATextTheNewPatternsMatch) {
  if (tolvarine_test::x11_tools_missing()) GTEST_SKIP() << "Xvfb or xclip missing";
  Device device(root_.path());
  ASSERT_TRUE(device.state().sync.start(sync_control::sync_inputs(device.state())).value_or(false));
  ASSERT_TRUE(
      set_history_privacy_settings(device.state().config, device.state().sync, all_settings()));

  // The pattern matches a part of the text. It also shows the trimming: with its two leading
  // blanks kept, the pattern would not fit the single blank before "secret-42".
  copy_text(device, "my secret-42 is here");
  // Waiting for the skip keeps the second copy from replacing the first on the clipboard before
  // the capture has seen it.
  ASSERT_TRUE(logged_in_order(0, {"skipped clip matching an ignore pattern"})) << log_.text();
  copy_text(device, "a plain note");
  // The writer thread may publish the file before the loop lists the clip: wait for both.
  ASSERT_TRUE(wait_until([&] {
    // Exactly one file and one listed clip, after two copies, means the skipped text was not
    // stored.
    return clip_files() == 1 && device.state().shared->history.get().size() == 1;
  })) << log_.text();
  device.state().sync.stop();
}

TEST_F(HistorySettingsLive, AFailedSaveTellsTheRunningLoopNothing) {
  Device device(root_.path());
  auto& s = device.state();
  ASSERT_TRUE(s.sync.start(sync_control::sync_inputs(s)).value_or(false));
  const auto engine = s.sync.engine();
  ASSERT_TRUE(engine);
  const fs::path file =
      *settings::app_dir(settings::AppPaths::from_environment()) / settings::kConfigFileName;

  // All arguments are within their ranges, so each command gets past its checks and fails at the
  // save. The names are compared with the error's context below.
  const std::vector<std::pair<const char*, Command>> rows = {
      {"set_limits",
       [](app::AppState& st) {
         return set_limits(st.config, st.sync, {9, 90, 9});
       }},
      {"set_media_bounds",
       [](app::AppState& st) {
         return set_media_bounds(st.config, st.sync, {900, 90});
       }},
      {"set_retention",
       [](app::AppState& st) {
         return set_retention(st.config, st.sync, {90, 90, "sync", 90});
       }},
      {"set_history_privacy_settings",
       [](app::AppState& st) {
         return set_history_privacy_settings(st.config, st.sync, all_settings());
       }},
  };
  // Raised before each use, so the markers are 21 to 24 MB and no two rounds wait for the same
  // line.
  std::uint64_t marker_mb = 20;
  for (const auto& [name, call] : rows) {
    SCOPED_TRACE(name);
    // The state is recorded anew in each round, because the marker command that ends a round does
    // change the saved settings.
    const std::string bytes = tolvarine_test::read_file(file);
    const settings::AppConfig memory = s.config.copy();
    const auto mode = s.shared->sensitive_mode();
    const std::size_t from = log_.text().size();

    s.set_config_faults(WriteFaults{1});
    const auto result = call(s);
    // The fault is lifted right after the call, as the marker command below has to save
    // successfully.
    s.set_config_faults({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().context, name);
    EXPECT_EQ(tolvarine_test::read_file(file), bytes);
    EXPECT_EQ(s.config.copy(), memory);
    EXPECT_EQ(s.shared->sensitive_mode(), mode);
    // No round saves a pattern, so the list stays empty even after the command that brings one.
    EXPECT_EQ(s.shared->ignore_patterns().size(), 0u);

    // Messages are applied in the order sent: once the next command's line is in, anything the
    // failed one had sent would be in too.
    ++marker_mb;
    ASSERT_TRUE(set_limits(s.config, s.sync, {marker_mb, 100, 10}));
    const std::string marker =
        "limits: max_clip_bytes=" + std::to_string(marker_mb * 1'048'576) + " history_limit=100";
    ASSERT_TRUE(logged_in_order(from, {marker}));
    const std::string after = log_.text().substr(from);
    // The first limits line after the failed call must be the marker itself; one sent by the
    // failed command would stand before it.
    EXPECT_EQ(after.find("limits: "), after.find(marker)) << after;
    EXPECT_EQ(after.find("media bounds: "), std::string::npos) << after;
    EXPECT_EQ(after.find("retention: "), std::string::npos) << after;
    EXPECT_EQ(engine->max_clip_bytes(), marker_mb * 1'048'576);
  }
  s.sync.stop();
}

TEST_F(HistorySettingsLive, WhatWasSavedWhileStoppedIsWhatTheNextStartUses) {
  Device device(root_.path());
  auto& s = device.state();
  // With no sender to the loop, the two commands below can only save.
  ASSERT_FALSE(s.sync.control());
  ASSERT_TRUE(set_history_privacy_settings(s.config, s.sync, all_settings()));
  // This replaces the budget of 300 MB and the age of 10 days from the call before, and the checks
  // below show that the clip size of 7 MB survives it.
  ASSERT_TRUE(set_media_bounds(s.config, s.sync, {400, 12}));

  // Loaded separately from the device's own settings object, so these checks do not rest on what
  // it holds in memory.
  auto saved = settings::testing::load_or_create();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->max_clip_bytes, 7'340'032u);
  EXPECT_EQ(saved->media_budget_bytes, 400u * 1'048'576);
  EXPECT_EQ(saved->media_max_age_days, 12u);

  ASSERT_TRUE(s.sync.start(sync_control::sync_inputs(s)).value_or(false));
  const auto engine = s.sync.engine();
  ASSERT_TRUE(engine);
  // No command has run since the start, so these values can only come from what was saved before
  // it.
  EXPECT_EQ(engine->max_clip_bytes(), 7'340'032u);
  EXPECT_EQ(engine->history_limit(), 50u);
  EXPECT_EQ(s.shared->sensitive_mode(), sync_loop::SensitiveMode::LocalOnly);
  EXPECT_EQ(s.shared->ignore_patterns().size(), 1u);
  s.sync.stop();
}

}  // namespace
}  // namespace tolvarine_desktop::clip_history
