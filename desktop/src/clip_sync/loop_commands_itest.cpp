// The loop's commands on a real device whose sync loop runs: settings saved to config.json and
// then reaching the loop's engine, a failed save that reaches neither, polling on request,
// deleting every device's clips behind a confirmation, putting a clip back on the X clipboard
// and reading a history clip with the engine's keys.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clip_sync/loop_commands.hpp"
#include "clip_sync/loop_commands_itest_support.hpp"
#include "foundation/clip_name.hpp"

namespace tolvarine_desktop::clip_sync {
namespace {

namespace fs = std::filesystem;
using LoopCommands = itest::DeviceTest;
using tolvarine_core::Error;
using tolvarine_core::Result;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Setter {
  const char* name;
  std::function<CmdResult<void>(app::AppState&, bool)> call;
  const char* key;  // in config.json
  std::function<bool(const settings::AppConfig&)> field;
  std::function<bool(const tolvarine_core::engine::SyncEngine&)> engine_flag;
  const char* log_word;
};

std::vector<Setter> setters(std::vector<bool>& tray) {
  return {
      {"set_paused",
       [&tray](app::AppState& s, bool v) {
         return set_paused(s.config, s.sync, v, [&tray](bool on) { tray.push_back(on); });
       },
       "paused", [](const settings::AppConfig& c) { return c.paused; },
       [](const tolvarine_core::engine::SyncEngine& e) { return e.paused(); }, "paused"},
      {"set_text_only", [](app::AppState& s, bool v) { return set_text_only(s.config, s.sync, v); },
       "text_only", [](const settings::AppConfig& c) { return c.text_only; },
       [](const tolvarine_core::engine::SyncEngine& e) { return e.text_only(); }, "text_only"},
      {"set_sync_pins", [](app::AppState& s, bool v) { return set_sync_pins(s.config, s.sync, v); },
       "sync_pins", [](const settings::AppConfig& c) { return c.sync_pins; },
       [](const tolvarine_core::engine::SyncEngine& e) { return e.sync_pins(); }, "sync_pins"},
  };
}

// Every message sent before it has been handled once this returns: the loop answers a put-back
// only when it reaches it.
void barrier(app::AppState& state) {
  auto back = activate_clipboard(state.sync, "text/plain", bytes_of("barrier"));
  ASSERT_TRUE(back) << back.error().message;
}

TEST_F(LoopCommands, SettingsAreSavedThenReachTheRunningLoop) {
  start();
  std::vector<bool> tray;
  const auto engine = state().sync.engine();
  ASSERT_TRUE(engine);
  for (const Setter& s : setters(tray)) {
    for (const bool value : {!s.field(state().config.copy()), s.field(state().config.copy())}) {
      SCOPED_TRACE(std::string(s.name) + (value ? " true" : " false"));
      const std::string line = std::string(s.log_word) + " = " + (value ? "true" : "false");
      const std::size_t lines = log_.count(line);
      auto r = s.call(state(), value);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(config_json()[s.key], value);
      EXPECT_EQ(s.field(state().config.copy()), value);
      barrier(state());
      EXPECT_EQ(s.engine_flag(*engine), value);
      EXPECT_EQ(log_.count(line), lines + 1);
    }
  }
  // The tray's check mark followed both changes of the pause.
  EXPECT_EQ(tray, (std::vector<bool>{true, false}));
}

// A save that fails changes nothing: not the file, not the settings in memory, not the loop,
// not the tray.
TEST_F(LoopCommands, AFailedSaveReachesNeitherTheSettingsNorTheLoop) {
  start();
  std::vector<bool> tray;
  const auto engine = state().sync.engine();
  ASSERT_TRUE(engine);
  for (const Setter& s : setters(tray)) {
    SCOPED_TRACE(s.name);
    const bool old = s.field(state().config.copy());
    const std::string before = config_bytes();
    const std::size_t lines = log_.count(std::string(s.log_word) + " = ");
    state().set_config_faults(tolvarine_core::base::WriteFaults{1});
    auto r = s.call(state(), !old);
    state().set_config_faults({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().context, s.name);
    EXPECT_EQ(config_bytes(), before);
    EXPECT_EQ(s.field(state().config.copy()), old);
    barrier(state());
    EXPECT_EQ(s.engine_flag(*engine), old);
    EXPECT_EQ(log_.count(std::string(s.log_word) + " = "), lines);
  }
  EXPECT_TRUE(tray.empty());
}

TEST_F(LoopCommands, SettingsAreSavedWhileSyncIsStopped) {
  ASSERT_FALSE(running());
  std::vector<bool> tray;
  for (const Setter& s : setters(tray)) {
    SCOPED_TRACE(s.name);
    const bool value = !s.field(state().config.copy());
    ASSERT_TRUE(s.call(state(), value));
    EXPECT_EQ(config_json()[s.key], value);
  }
  // The next loop starts with what was saved.
  start();
  const auto engine = state().sync.engine();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->paused());
  EXPECT_TRUE(engine->text_only());
  EXPECT_FALSE(engine->sync_pins());
}

TEST_F(LoopCommands, PollNowWithoutALoopIsTakenByTheNextOne) {
  const std::uint64_t before = state().clock().now_ms();
  auto r = sync_poll_now(*state().shared, state().clock());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(state().shared->poll_now.load());
  const std::uint64_t at = state().shared->next_poll_at_ms.load();
  EXPECT_GE(at, before);
  EXPECT_LE(at, state().clock().now_ms());
  start();
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return !state().shared->poll_now.load(); }));
}

// Only an OK deletes; the dialog's question is the one the user must see.
TEST_F(LoopCommands, ClearRemoteHistoryDeletesEverywhereOnlyAfterOk) {
  start();
  copy("delete me everywhere");
  const auto clips = wait_rows(1);
  ASSERT_EQ(clips.size(), 1u);
  const std::string name = clips[0].name;
  ASSERT_TRUE(
      tolvarine_test::wait_until([&] { return fs::exists(root_.path() / "clips" / name); }));

  struct Case {
    const char* what;
    Result<bool> answer;
    const char* message;  // empty: success
    const char* context;
  };
  const Case cases[] = {
      {"the dialog failed", tolvarine_core::fail(Error::message("no display for the dialog")),
       "no display for the dialog", "clear_remote_history"},
      {"cancelled", false, "Delete cancelled.", "command"},
      {"confirmed", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> asked;
    auto r = clear_remote_history(state().sync, [&](std::string_view title, std::string_view text) {
      asked.push_back(std::string(title) + "|" + std::string(text));
      return c.answer;
    });
    EXPECT_EQ(asked, std::vector<std::string>{std::string(kClearTitle) + "|" +
                                              std::string(kClearMessage)});
    if (*c.message != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().context, c.context);
      barrier(state());
      EXPECT_TRUE(fs::exists(root_.path() / "clips" / name));
      EXPECT_EQ(rows().size(), 1u);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      // The tombstone lands before the loop has logged and emptied the history: wait for all.
      EXPECT_TRUE(tolvarine_test::wait_until([&] {
        return fs::exists(root_.path() / "clips" / (name + ".del")) &&
               log_.count("cleared 1 remote clips") == 1 && rows().empty();
      }));
      EXPECT_FALSE(fs::exists(root_.path() / "clips" / name));
    }
  }
}

TEST_F(LoopCommands, ActivateClipboardPutsTheClipBackThroughTheLoop) {
  auto stopped = activate_clipboard(state().sync, "text/plain", bytes_of("too early"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kNotRunning);
  EXPECT_EQ(stopped.error().context, "command");

  start();
  const std::string text = "put back \xE2\x9C\x93";
  auto r = activate_clipboard(state().sync, "text/plain", bytes_of(text));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(paste(), text);
  // What the loop wrote itself is no new copy.
  barrier(state());
  barrier(state());
  EXPECT_TRUE(rows().empty());
}

// A loop that has gone, never answers or lets the answer go: each ends the wait with its text.
TEST_F(LoopCommands, ActivateClipboardWhenTheLoopDoesNotAnswer) {
  using Rx = tolvarine_core::base::Receiver<sync_loop::Control>;
  struct Case {
    const char* what;
    // What the stand-in loop does with its end of the channel, on its own thread.
    std::function<void(Rx&)> loop;
    bool ends_first;
    std::string_view message;
  };
  const Case cases[] = {
      {"the loop has ended", [](Rx& rx) { Rx gone = std::move(rx); }, true,
       kStoppedBeforeActivating},
      {"the loop never answers", [](Rx&) {}, false, kClipboardTimedOut},
      {"the loop drops the reply",
       [](Rx& rx) {
         // Taken and let go unanswered, as a loop does whose engine failed under it.
         auto got = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
         EXPECT_TRUE(got);
       },
       false, kClipboardTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto channel = tolvarine_core::base::channel<sync_loop::Control>();
    state().sync.set_control(channel.sender);
    std::thread loop([&] { c.loop(channel.receiver); });
    if (c.ends_first) loop.join();
    const auto started = std::chrono::steady_clock::now();
    auto r = activate_clipboard(state().sync, "text/plain", bytes_of("x"),
                                std::chrono::milliseconds(500));
    const auto waited = std::chrono::steady_clock::now() - started;
    state().sync.set_control(std::nullopt);
    if (loop.joinable()) loop.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().context, "command");
    // Only a loop that keeps silent makes the caller wait the whole time.
    if (std::string_view(c.what) == "the loop never answers") {
      EXPECT_GE(waited, std::chrono::milliseconds(500));
    }
  }
}

TEST_F(LoopCommands, LoadClipPayloadOpensHistoryClipsWithTheEngineKeys) {
  auto stopped = load_clip_payload(state().paths(), state().history, state().sync,
                                   "1700000000000-0a0a0a0a-ffff.tvr");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().user_message(), kNotRunning);

  start();
  copy("the stored payload");
  const auto clips = wait_rows(1);
  ASSERT_EQ(clips.size(), 1u);
  const std::string pruned =
      tolvarine_core::format::ClipName{1'700'000'000'000, "0a0a0a0a", "ffff"}.to_filename();
  const std::string garbled =
      tolvarine_core::format::ClipName{1'700'000'000'001, "0a0a0a0a", "eeee"}.to_filename();
  {
    auto db = state().history.open(*history::history_db_path(state().paths()));
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->insert_flagged(history::NewClip{garbled, 1, "not a sealed clip", false, false}));
  }
  struct Case {
    std::string name;
    std::string payload;  // empty: a failure
    std::string error;    // its text, when it is ours
  };
  const Case cases[] = {
      {clips[0].name, "the stored payload", ""},
      {"", "", std::string(kContentsGone)},
      {pruned, "", "Clip " + pruned + " is no longer available on this device."},
      {garbled, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = load_clip_payload(state().paths(), state().history, state().sync, c.name);
    if (!c.payload.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(std::string(got->data(), got->data() + got->size()), c.payload);
      continue;
    }
    ASSERT_FALSE(got);
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().user_message(), c.error);
    } else {
      EXPECT_NE(got.error().code(), tolvarine_core::Case::Message) << got.error();
    }
  }
}

}  // namespace
}  // namespace tolvarine_desktop::clip_sync
