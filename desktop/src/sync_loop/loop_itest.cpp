// The sync loop run one tick at a time: start-up over a real folder and history database, the
// schedule, a resume after a suspend, poll failures, and how it ends. The clipboard is one the
// test fills; the two-device scenarios with real X clipboards are in sync_scenario_itest.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/format.hpp"
#include "support/log_capture.hpp"
#include "support/loop_device.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "sync/watched_folder.hpp"
#include "sync_loop/loop.hpp"
#include "sync_loop/loop_itest_support.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::sync_loop {
namespace {

namespace fs = std::filesystem;
namespace engine = tolvarine_core::engine;
using itest::ClipboardScript;
using itest::FlakyMedium;
using itest::TickClock;
using tolvarine_core::Error;
using tolvarine_test::LoopDevice;
using tolvarine_test::LoopDeviceOptions;

using itest::kIdA;
using itest::kIdB;
using itest::folder_at;
using itest::recent_names;
using itest::bytes_of;
using LoopTest = itest::LoopFixture;

// What other devices made before the start is listed, not applied; after it, the regular poll
// every fourth tick brings the newest clip to the clipboard, and not before.
TEST_F(LoopTest, PollsEveryFourthTickAndAppliesTheNewestClip) {
  const std::string before = capture_on_b("before the start");
  start(options());  // tick 0 has run
  EXPECT_EQ(recent_names(device_->shared()), (std::vector<std::string>{before}));
  EXPECT_TRUE(clipboard_.written().empty());

  capture_on_b("first");
  clock_.jump_wall(std::chrono::milliseconds(1));
  const std::string second = capture_on_b("second");
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(clock_.tick());
  EXPECT_TRUE(clipboard_.written().empty());
  ASSERT_TRUE(clock_.tick());  // 4: polls
  EXPECT_EQ(clipboard_.written(), (std::vector<std::string>{"second"}));
  EXPECT_EQ(recent_names(device_->shared()).front(), second);
  EXPECT_EQ(recent_names(device_->shared()).size(), 3u);
  EXPECT_TRUE(device_->shared().sync_ok.load());
  // Published at the end of tick 4, whose sleep has not passed yet.
  EXPECT_EQ(device_->shared().next_poll_at_ms.load(), clock_.now_ms() + 1'500);
  // What the loop applied is not captured back as a new clip of this device.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(clock_.tick());
  auto polled = other_->poll();
  ASSERT_TRUE(polled);
  EXPECT_TRUE(polled->clips.empty());
}

TEST_F(LoopTest, AResumeDropsAStaleDeferredClipAndPollsAtOnce) {
  start(options());
  clipboard_.set_busy(true);
  capture_on_b("while busy");
  for (int n = 1; n <= 4; ++n) ASSERT_TRUE(clock_.tick());  // 4 polls; the clip must wait
  EXPECT_TRUE(clipboard_.written().empty());
  const std::string fresh = capture_on_b("after the resume");
  clipboard_.set_busy(false);
  clock_.jump_wall(std::chrono::seconds(61));
  ASSERT_TRUE(clock_.tick());  // 5: not a polling tick, but the resume makes it one
  EXPECT_EQ(log_.count("resume detected: 61 s of wall clock passed since the previous tick "
                       "(suspend, hibernate, or severe starvation); self-healing"),
            1u);
  EXPECT_EQ(log_.count("dropped a deferred text/plain clip (10 bytes) as stale across the resume"),
            1u);
  EXPECT_EQ(clipboard_.written(), (std::vector<std::string>{"after the resume"}));
  EXPECT_EQ(recent_names(device_->shared()).front(), fresh);
  EXPECT_EQ(device_->mesh()->read([&] { return device_->mesh()->sync_nows; }), 1);

  // A jump of 59 s, or back in time, is no resume.
  clock_.jump_wall(std::chrono::seconds(59));
  ASSERT_TRUE(clock_.tick());
  EXPECT_EQ(log_.count("resume detected"), 1u);
}

TEST_F(LoopTest, PollFailuresKeepTheLoopTickingAndSayWhatHappened) {
  start(options());
  ASSERT_TRUE(device_->shared().sync_ok.load());
  const struct {
    const char* what;
    Error error;
    bool sync_ok;
    std::string message;
  } cases[] = {
      {"transient", Error::io_errno(ETIMEDOUT), true, std::string(kWaitingForCloud)},
      {"permanent", Error::io_errno(EACCES), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Past the six seconds an earlier error stays visible.
    clock_.jump_wall(std::chrono::seconds(7));
    list_error_->set(c.error);
    device_->send(control::PollNow{});
    ASSERT_TRUE(clock_.tick());
    EXPECT_EQ(device_->shared().sync_ok.load(), c.sync_ok);
    const auto shown = device_->shared().last_error.get();
    ASSERT_TRUE(shown);
    if (!c.message.empty()) {
      EXPECT_EQ(*shown, c.message);
      EXPECT_EQ(device_->shared().last_error_kind.get(), tolvarine_core::ErrorKind::Network);
    } else {
      EXPECT_NE(*shown, kWaitingForCloud);
      EXPECT_EQ(log_.count("error: poll: "), 1u);
    }
    list_error_->set(std::nullopt);
    clock_.jump_wall(std::chrono::seconds(7));
    device_->send(control::PollNow{});
    ASSERT_TRUE(clock_.tick());
    EXPECT_TRUE(device_->shared().sync_ok.load());
    EXPECT_FALSE(device_->shared().last_error.get());
  }
}

// The sync folder moved away and made anew at its path, as a cloud client re-creating it does:
// the poll fails as a missing folder and says so, and neither the watermark of the poll nor a
// clip copied meanwhile lands in the moved folder, where no other device looks.
TEST_F(LoopTest, ASyncFolderMovedAwayFailsThePollAsMissingAndTakesNoWrites) {
  start(options());
  ASSERT_TRUE(device_->shared().sync_ok.load());
  const auto tree = [](const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file())
        files.emplace_back(fs::relative(e.path(), root), tolvarine_test::read_file(e.path()));
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  const tolvarine_test::TempDir aside;
  const fs::path moved = aside / "moved";
  fs::rename(root_.path(), moved);
  fs::create_directories(root_.path() / "clips");
  fs::create_directories(root_.path() / "vv");
  const auto before = tree(moved);

  clipboard_.copy_text("copied while the folder is away");
  clock_.jump_wall(std::chrono::seconds(7));
  device_->send(control::PollNow{});
  ASSERT_TRUE(clock_.tick());
  EXPECT_FALSE(device_->shared().sync_ok.load());
  const auto shown = device_->shared().last_error.get();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->starts_with("Your sync folder is missing")) << *shown;
  const auto names = recent_names(device_->shared());
  ASSERT_FALSE(names.empty());
  EXPECT_TRUE(tolvarine_test::wait_until([&] {
    return log_.count("warn: writing clip " + names.front() + " to the shared store failed") > 0;
  })) << "the copied clip was written somewhere";
  EXPECT_EQ(tree(moved), before);
  EXPECT_TRUE(tree(root_.path()).empty());
}

TEST_F(LoopTest, StopQueuedBehindOtherMessagesIsHandledAfterThem) {
  start(options());
  device_->send(control::SetPaused{true});
  device_->send(control::SetTextOnly{true});
  device_->send(control::Stop{});
  device_->send(control::SetPaused{false});  // never handled
  clock_.release();
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !device_->running(); }));
  EXPECT_TRUE(device_->engine().paused());
  EXPECT_TRUE(device_->engine().text_only());
  EXPECT_EQ(log_.count("sync loop shutting down"), 1u);
}

// Own clips the medium holds and the engine forgot (a lost clip store) come back into the
// history and the recent list at start, never onto the clipboard; a file whose header names
// another time than its name is not one of them.
TEST_F(LoopTest, StartUpRecoversOwnClipsWithoutTouchingTheClipboard) {
  std::vector<std::string> own;
  {
    auto before = engine::SyncEngine::new_with_keys(
        folder_at(root_.path()), tolvarine_test::loop_fixture::vault_keys(), kIdA,
        engine::EngineOptions{25u << 20, 100, false, false}, tolvarine_core::base::system_clock(),
        tolvarine_core::base::system_random());
    for (const char* text : {"own one", "own two"}) {
      auto out = before->capture_impl("text/plain", bytes_of(text), clock_.now_ms(), false);
      ASSERT_TRUE(out);
      own.push_back(std::get<engine::Captured>(*out).name);
      clock_.jump_wall(std::chrono::milliseconds(10));
    }
    // The same bytes under a name a few ms later: the header disagrees.
    const std::string bytes = tolvarine_test::read_file(root_.path() / "clips" / own[0]);
    auto renamed = tolvarine_core::format::parse_filename(own[0]);
    ASSERT_TRUE(renamed);
    renamed->value += 5;
    tolvarine_test::write_file(root_.path() / "clips" / renamed->to_filename(), bytes);
  }
  start(options());
  EXPECT_EQ(recent_names(device_->shared()), (std::vector<std::string>{own[1], own[0]}));
  EXPECT_TRUE(clipboard_.written().empty());
  auto db = device_->open_history();
  ASSERT_TRUE(db) << db.error();
  auto rows = db->load_meta(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, own[0]);
  EXPECT_EQ((*rows)[1].name, own[1]);

  // A later start fills the list from the database alone, oldest row at the back.
  device_->send(control::Stop{});
  clock_.release();
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return !device_->running(); }));
  device_.reset();
  start(options());
  EXPECT_EQ(recent_names(device_->shared()), (std::vector<std::string>{own[1], own[0]}));
}

TEST_F(LoopTest, WithoutAHistoryDatabaseClipsStillArrive) {
  start(options(/*with_history=*/false));
  EXPECT_EQ(log_.count("history db unavailable; falling back to in-memory only"), 1u);
  EXPECT_TRUE(recent_names(device_->shared()).empty());
  const std::string name = capture_on_b("no database");
  device_->send(control::LanMarkers{{MarkerEvent{name, "del", 1}}});  // ignored without one
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(clock_.tick());
  EXPECT_EQ(clipboard_.written(), (std::vector<std::string>{"no database"}));
  EXPECT_EQ(recent_names(device_->shared()), (std::vector<std::string>{name}));
  EXPECT_EQ(log_.count("history db unavailable"), 1u);
}

// Files on the medium that are not what they claim: each is refused with its own line and shown
// in the error state, and the loop goes on to apply the next good clip.
TEST_F(LoopTest, BadFilesOnTheMediumAreShownAndTheLoopGoesOn) {
  start(options());
  const fs::path clips = root_.path() / "clips";
  const std::string good_bytes_name = capture_on_b("genuine");
  for (int n = 1; n <= 4; ++n) ASSERT_TRUE(clock_.tick());
  ASSERT_EQ(clipboard_.written(), (std::vector<std::string>{"genuine"}));

  const std::string genuine = tolvarine_test::read_file(clips / good_bytes_name);
  auto at = [&](std::uint64_t ms) {
    return tolvarine_core::format::ClipName{clock_.now_ms() + ms, kIdB, "00aa"}.to_filename();
  };
  auto sealed = tolvarine_core::format::encode_clip_with_seq_at_epoch(
      tolvarine_test::loop_fixture::vault_keys().current, kIdB, clock_.now_ms() + 3, 9,
      "text/plain", bytes_of("from a later key"), false, /*key_epoch=*/7,
      tolvarine_core::base::system_random());
  ASSERT_TRUE(sealed);
  // A refusal is final: the line comes once, and later polls pass the file over in silence
  // (a hostile folder is full of such files; a renamed copy is then only counted).
  const struct {
    const char* what;
    std::string name;
    std::string bytes;
    std::string line;  // what the refusal says after the file's name
  } cases[] = {
      {"a name that disagrees with its header", at(1), genuine,
       "clip filename does not match its authenticated header (1 such file found in this "
       "poll; left as they are)"},
      {"garbage", at(2), "this is no clip header\n" + std::string(64, 'x'),
       "json error: $: invalid JSON: syntax error"},
      {"an unknown key epoch", at(3), std::string(sealed->begin(), sealed->end()),
       "this clip was encrypted under vault key epoch 7, which this device does not have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tolvarine_test::write_file(clips / c.name, c.bytes);
    device_->shared().last_error.set(std::nullopt);
    std::size_t mark = log_.mark();
    device_->send(control::PollNow{});
    ASSERT_TRUE(clock_.tick());
    const std::string first = log_.since(mark);
    EXPECT_NE(first.find("error: sync: " + c.name + ": " + c.line), std::string::npos) << first;
    const auto shown = device_->shared().last_error.get();
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->find(c.line), std::string::npos) << *shown;

    mark = log_.mark();
    device_->send(control::PollNow{});
    ASSERT_TRUE(clock_.tick());
    const std::string second = log_.since(mark);
    EXPECT_EQ(second.find(c.name), std::string::npos) << second;
    EXPECT_EQ(clipboard_.written().size(), 1u);
  }
  const std::string after = capture_on_b("still syncing");
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(clock_.tick());
  EXPECT_EQ(clipboard_.written().back(), "still syncing");
  EXPECT_EQ(recent_names(device_->shared()).front(), after);
}

// 50,000 files in the folder that are no clips: a fifth not even named like one (a sync
// client's leftovers), the rest named like clips of the other device with anything but a clip
// inside. However many there are, the next clip the other device makes is applied by the
// second poll at the latest, and the junk writes a line per poll to the log, never one a file.
TEST_F(LoopTest, AFolderFullOfJunkNeitherHoldsBackTheNextClipNorFloodsTheLog) {
  const fs::path clips = root_.path() / "clips";
  constexpr int kJunk = 50'000;
  const std::string junk = "this is no clip header\n" + std::string(64, 'x');
  for (int i = 0; i < kJunk; ++i) {
    const std::uint64_t at = clock_.now_ms() - kJunk + static_cast<std::uint64_t>(i);
    const std::string name =
        i % 5 == 0 ? "notes-" + std::to_string(i) + ".txt"
                   : tolvarine_core::format::ClipName{at, kIdB, "00aa"}.to_filename();
    tolvarine_test::write_file(clips / name, junk);
  }
  // The other device keeps its clips as every device does, so its watermark names them.
  ASSERT_TRUE(other_->enable_local_store(home_.path() / "other-store"));
  start(options());  // tick 0 has polled

  // As that device's loop does: capture, publish, and at its next poll write its watermark.
  auto captured = other_->capture_impl("text/plain", bytes_of("real"), clock_.now_ms(), false);
  ASSERT_TRUE(captured) << captured.error();
  const std::string real = std::get<engine::Captured>(*captured).name;
  ASSERT_TRUE(other_->backend().put(real, std::get<engine::Captured>(*captured).bytes));
  ASSERT_TRUE(other_->poll());
  int polls = 0;
  while (clipboard_.written().empty() && polls < 2) {
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(clock_.tick());
    ++polls;
  }
  ASSERT_EQ(clipboard_.written(), (std::vector<std::string>{"real"}))
      << "after " << polls << " polls";
  EXPECT_EQ(recent_names(device_->shared()).front(), real);
  // A line for each poll so far (those of the start-up too), where a line a file would be 256.
  EXPECT_LE(log_.count("error: sync: "), static_cast<std::size_t>(polls + 2));
}

// A start that cannot get what the loop needs ends it before it runs: it releases what it was
// given, its receiver goes with it, and the user is shown why.
TEST(LoopStart, WhatTheLoopCannotGetEndsItBeforeItRunsAndSaysWhy) {
  const std::string refused =
      Error::io_errno(EAGAIN, "start thread backend-writer").user_message();
  struct Case {
    const char* what;
    std::function<void(LoopInputs&, itest::ClipboardScript&)> arrange;
    std::string log_line;
    std::optional<std::string> shown;  // the error state exactly, where it is known
  };
  const Case cases[] = {
      {"a clipboard that cannot be opened",
       [](LoopInputs& in, itest::ClipboardScript&) {
         in.clipboard_backend = platform::ClipboardBackend::X11;
         in.display = ":31999";  // no such server
       },
       "error: open clipboard: ", std::nullopt},
      // The system refuses the back-end writer's thread (too many threads).
      {"a writer thread the system refuses",
       [](LoopInputs& in, itest::ClipboardScript& clipboard) {
         in.clipboard = clipboard.clipboard();
         in.writer_options.thread_refusal = EAGAIN;
       },
       "error: start the back-end writer: " + refused,
       "Sync problem while start the back-end writer: " + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tolvarine_test::TempDir root;
    tolvarine_test::LogCapture log;
    itest::ClipboardScript clipboard;
    auto channel = tolvarine_core::base::channel<Control>();
    auto shared = std::make_shared<Shared>();
    LoopInputs in(engine::SyncEngine::new_with_keys(
                      folder_at(root.path()), tolvarine_test::loop_fixture::vault_keys(), kIdA,
                      engine::EngineOptions{1u << 20, 100, false, false},
                      tolvarine_core::base::system_clock(), tolvarine_core::base::system_random()),
                  shared, std::move(channel.receiver), channel.sender,
                  tolvarine_core::base::system_clock());
    c.arrange(in, clipboard);
    run(std::move(in));
    EXPECT_EQ(shared.use_count(), 1);  // the loop released what it was given
    if (c.shown) {
      EXPECT_EQ(shared->last_error.get(), *c.shown);
    } else {
      EXPECT_TRUE(shared->last_error.get());
    }
    EXPECT_EQ(log.count(c.log_line), 1u) << log.text();
    EXPECT_EQ(log.count("sync loop started"), 0u);
    // The receiver went with the loop: a later message is refused at once.
    EXPECT_NE(channel.sender.send(control::PollNow{}), tolvarine_core::base::SendStatus::Sent);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::sync_loop
