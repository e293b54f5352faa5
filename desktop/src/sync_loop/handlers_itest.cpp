// Control messages as a running loop handles them, over a real folder and history database,
// one tick at a time: replies, deletions and pins that reach the medium and the peers, clearing
// every device's clips, and settings that wait for the next prune.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/reply.hpp"
#include "foundation/clip_name.hpp"
#include "imaging/imaging.hpp"
#include "support/recording_web.hpp"
#include "support/wait.hpp"
#include "sync/marker_mac.hpp"
#include "sync_loop/handlers.hpp"
#include "sync_loop/loop_itest_support.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::sync_loop {
namespace {

namespace imaging = tolvarine_core::imaging;
namespace fs = std::filesystem;
using itest::bytes_of;
using itest::recent_names;
using HandlerTest = itest::LoopFixture;
using WebReply = std::variant<control::WebCaptureResult, std::string>;
namespace marker = tolvarine_core::engine::marker;

// Waits in real time, not on the test clock. The ten second limit turns a reply that never comes
// into an empty result instead of a hung test.
template <class T>
std::optional<T> answer(tolvarine_core::base::Reply<T>& reply) {
  auto got = reply.wait_for(std::chrono::seconds(10));
  if (!got) return std::nullopt;
  return std::move(got).value();
}

// The failure text of a reply; empty when it succeeded or never came.
std::string failure(const std::optional<WebReply>& reply) {
  if (!reply || !std::holds_alternative<std::string>(*reply)) return {};
  return std::get<std::string>(*reply);
}

// The bytes a marker file is expected to hold: a seal made with the vault's current key over the
// marker's full name. The suffix is part of that name, so the .del and .pin markers of one clip
// are sealed over different names.
std::string marker_mac(const std::string& marker_name) {
  const auto mac = marker::seal(tolvarine_test::loop_fixture::vault_keys().current, marker_name);
  return std::string(mac.begin(), mac.end());
}

// Sends the same text twice, first to a busy clipboard and then to a free one. The busy case has
// to come first, because it expects that nothing has been written so far.
TEST_F(HandlerTest, PutBackAnswersOnceAndABusyClipboardIsNotRetriedLater) {
  start(options());
  const struct {
    bool busy;
    std::optional<std::string> reply;
  } cases[] = {
      {true, humanize_sync_error("write to the clipboard", kClipboardOccupied)},
      {false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.busy);
    clipboard_.set_busy(c.busy);
    auto [sender, reply] = tolvarine_core::base::reply_pair<std::optional<std::string>>();
    device_->send(control::PutBack{"text/plain", {'b', 'a', 'c', 'k'}, std::move(sender)});
    ASSERT_TRUE(clock_.tick());
    auto got = answer(reply);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.reply);
    if (c.busy) {
      // With the clipboard free again, a retry kept for later would show up as a write during
      // these three ticks.
      clipboard_.set_busy(false);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock_.tick());
      EXPECT_TRUE(clipboard_.written().empty());
    }
  }
  // Covers both rounds: one write in total, the one from the free clipboard.
  EXPECT_EQ(clipboard_.written(), (std::vector<std::string>{"back"}));
}

// Each answer in turn, as the browser would see them.
TEST_F(HandlerTest, WebCaptureAnswersByOutcome) {
  start(options());
  // Sends one capture, runs one tick and returns the reply. Settings messages queued before a call
  // are handled in that same tick and ahead of the capture, since the channel keeps their order.
  auto capture = [&](std::string mime, std::string payload) {
    auto [sender, reply] = tolvarine_core::base::reply_pair<WebReply>();
    device_->send(control::WebCapture{std::move(mime),
                                      std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                      std::move(sender)});
    EXPECT_TRUE(clock_.tick());
    return answer(reply);
  };
  auto first = capture("text/plain", "from the browser");
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<control::WebCaptureResult>(*first));
  const std::string name = std::get<control::WebCaptureResult>(*first).name;
  EXPECT_FALSE(std::get<control::WebCaptureResult>(*first).existed);
  EXPECT_EQ(recent_names(device_->shared()).front(), name);
  // Published like a copy: on the medium and to the peers.
  ASSERT_TRUE(
      tolvarine_test::wait_until([&] { return fs::exists(root_.path() / "clips" / name); }));
  EXPECT_EQ(device_->mesh()->read([&] { return device_->mesh()->broadcasts; }),
            std::vector<std::string>{name});

  // The same text again is skipped by the engine as already known, and its name is found in the
  // recent list, so the first name comes back with existed set.
  auto again = capture("text/plain", "from the browser");
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<control::WebCaptureResult>(*again));
  EXPECT_EQ(std::get<control::WebCaptureResult>(*again).name, name);
  EXPECT_TRUE(std::get<control::WebCaptureResult>(*again).existed);

  // Empties only the recent list. The engine still knows the content, so the capture is skipped as
  // before, but there is no name left to give.
  device_->shared().history.set({});
  EXPECT_EQ(failure(capture("text/plain", "from the browser")), "duplicate");

  device_->send(control::SetPaused{true});
  EXPECT_EQ(failure(capture("text/plain", "while paused")), "Paused");
  device_->send(control::SetPaused{false});
  device_->send(control::SetTextOnly{true});
  // One pixel of four channels takes four bytes. The image must encode properly, so that text-only
  // mode is what turns it away.
  auto png = imaging::rgba_to_png(1, 1, std::string(4, '\x7f'));
  ASSERT_TRUE(png);
  EXPECT_EQ(failure(capture("image/png", *png)), "TextOnlyMode");
  device_->send(control::SetTextOnly{false});
  // The text is 11 bytes long, six letters, a space and four letters, so it exceeds the limit of
  // 10 by one. Text-only mode is switched off first to leave the size as the only obstacle.
  device_->send(control::SetLimits{10, 100});
  EXPECT_EQ(failure(capture("text/plain", "eleven byte")), "11 bytes exceeds the 10 byte limit");
}

// A deletion goes to the medium with a marker other devices believe, out of the history and
// the list, and to the LAN peers.
TEST_F(HandlerTest, DeleteClipReachesTheMediumTheHistoryAndThePeers) {
  // The other device makes the clip before this one starts, and it is expected in the recent list
  // straight after the start, before any tick.
  const std::string name = capture_on_b("delete me");
  start(options());
  ASSERT_EQ(recent_names(device_->shared()), std::vector<std::string>{name});
  const std::uint64_t changes = device_->shared().history_changes.load();
  device_->send(control::DeleteClip{name});
  ASSERT_TRUE(clock_.tick());
  EXPECT_FALSE(fs::exists(root_.path() / "clips" / name));
  EXPECT_EQ(tolvarine_test::read_file(root_.path() / "clips" / (name + ".del")),
            marker_mac(name + ".del"));
  EXPECT_TRUE(recent_names(device_->shared()).empty());
  EXPECT_GT(device_->shared().history_changes.load(), changes);
  auto db = device_->open_history();
  ASSERT_TRUE(db);
  auto row = db->raw_by_name(name);
  // Two layers: the query must succeed, and the row inside the result must be absent.
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
  const auto events = device_->mesh()->read([&] { return device_->mesh()->events; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, name);
  EXPECT_EQ(events[0].kind, "del");
  // The other device polls the same folder and reports the tombstone, which shows that the marker
  // is accepted and not merely present.
  auto polled = other_->poll();
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->tombstones, std::vector<std::string>{name});
}

TEST_F(HandlerTest, APinReachesThePeersOnlyWhilePinsSync) {
  const std::string name = capture_on_b("pin me");
  start(options());
  // The rounds build on each other and events is a running total. With syncing off, the pin shows
  // in the list but makes no file and no event. With syncing on, pinning the already pinned clip
  // makes the file and event 1. Unpinning removes the file and adds event 2.
  const struct {
    bool sync_pins;
    bool pinned;
    bool marker_file;
    std::size_t events;
  } cases[] = {{false, true, false, 0}, {true, true, true, 1}, {true, false, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sync_pins << c.pinned);
    // Both messages are drained in the one tick below, so the flag is already set when the pin is
    // handled.
    device_->send(control::SetSyncPins{c.sync_pins});
    device_->send(control::SetPin{name, c.pinned});
    ASSERT_TRUE(clock_.tick());
    const bool listed_pinned = device_->shared().history.with(
        [&](const std::deque<HistoryEntry>& l) { return !l.empty() && l.front().pinned; });
    EXPECT_EQ(listed_pinned, c.pinned);
    const fs::path pin_file = root_.path() / "clips" / (name + ".pin");
    EXPECT_EQ(fs::exists(pin_file), c.marker_file);
    if (c.marker_file) {
      EXPECT_EQ(tolvarine_test::read_file(pin_file), marker_mac(name + ".pin"));
    }
    EXPECT_EQ(device_->mesh()->read([&] { return device_->mesh()->events.size(); }), c.events);
  }
}

// Every device's clips go, each with a tombstone the others believe, and the LAN peers hear
// of each deletion too (they may never see the medium).
TEST_F(HandlerTest, ClearRemoteHistoryTombstonesEveryClipAndTellsThePeers) {
  auto web = std::make_shared<tolvarine_test::RecordingWeb>();
  auto opts = options();
  opts.web = web;
  start(std::move(opts));
  // A clear with nothing to delete still succeeds, logs a count of zero and notifies the web side
  // once.
  device_->send(control::ClearRemoteHistory{});
  ASSERT_TRUE(clock_.tick());
  EXPECT_EQ(log_.count("cleared 0 remote clips"), 1u);
  EXPECT_EQ(web->clears, 1);

  // This clip is on the medium but not in the recent list, which holds a single entry after the
  // tick. It can therefore only be cleared by way of the engine's listing of the medium.
  const std::string theirs = capture_on_b("theirs");
  clipboard_.copy_text("mine");
  ASSERT_TRUE(clock_.tick());
  ASSERT_EQ(recent_names(device_->shared()).size(), 1u);
  const std::string mine = recent_names(device_->shared()).front();
  // The writer thread publishes it; a write still queued at the clear is dropped instead.
  ASSERT_TRUE(
      tolvarine_test::wait_until([&] { return fs::exists(root_.path() / "clips" / mine); }));
  const std::uint64_t changes = device_->shared().history_changes.load();
  device_->send(control::ClearRemoteHistory{});
  ASSERT_TRUE(clock_.tick());
  EXPECT_EQ(log_.count("cleared 2 remote clips"), 1u);
  EXPECT_TRUE(recent_names(device_->shared()).empty());
  EXPECT_GT(device_->shared().history_changes.load(), changes);
  EXPECT_EQ(web->clears, 2);
  EXPECT_TRUE(web->removed.empty());  // one notice for the lot
  for (const std::string& n : {mine, theirs}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(fs::exists(root_.path() / "clips" / n));
    EXPECT_EQ(tolvarine_test::read_file(root_.path() / "clips" / (n + ".del")),
              marker_mac(n + ".del"));
  }
  std::vector<std::string> told;
  for (const MarkerEvent& e : device_->mesh()->read([&] { return device_->mesh()->events; })) {
    if (e.kind == "del") told.push_back(e.name);
  }
  // Sorted on both sides because the test does not fix the order in which the peers are told. A
  // repeated name would still make the comparison fail.
  std::sort(told.begin(), told.end());
  std::vector<std::string> both{mine, theirs};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(told, both);
}

// The peers also hear of the clips this device holds that the medium no longer lists, also when
// the medium cannot be listed at all; names that are not clips' and local-only clips are never
// told.
TEST_F(HandlerTest, ClearRemoteHistoryTellsThePeersOfEveryClipHeldHere) {
  start(options());
  const struct {
    const char* what;
    bool listing_fails;
  } cases[] = {{"the medium lost the clip", false}, {"the medium cannot be listed", true}};
  // Added to the timestamp of the local clip, as 1 in the first round and 2 in the second, to keep
  // the two generated names apart.
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string theirs = capture_on_b(std::string("theirs: ") + c.what);
    // The new clip may take several ticks to be picked up, so the loop runs until the list is no
    // longer empty, up to eight times.
    for (int i = 0; i < 8 && recent_names(device_->shared()).empty(); ++i) {
      ASSERT_TRUE(clock_.tick());
    }
    ASSERT_EQ(recent_names(device_->shared()), std::vector<std::string>{theirs});
    // Takes the clip off the medium behind the loop's back; the history and the list still hold
    // it.
    fs::remove(root_.path() / "clips" / theirs);
    const std::string local =
        tolvarine_core::format::ClipName{clock_.now_ms() + ++n, itest::kIdA, "beef"}.to_filename();
    {
      auto db = device_->open_history();
      ASSERT_TRUE(db);
      // Neither row may be told to the peers: the first name does not parse as a clip name, and
      // the second is a proper one whose last flag marks it local-only.
      ASSERT_TRUE(db->insert_flagged(history::NewClip{"notes.txt", 1, "not a clip", false, false}));
      ASSERT_TRUE(db->insert_flagged(history::NewClip{local, 2, "kept here", false, true}));
    }
    if (c.listing_fails) list_error_->set(tolvarine_core::Error::message("listing refused"));
    // Events and log lines pile up over both rounds, so each round compares against the counts
    // taken just before its clear.
    const std::size_t before =
        device_->mesh()->read([&] { return device_->mesh()->events.size(); });
    const std::size_t errors = log_.count("error: clear remote history");
    device_->send(control::ClearRemoteHistory{});
    ASSERT_TRUE(clock_.tick());
    list_error_->set(std::nullopt);

    std::vector<std::string> told;
    const auto events = device_->mesh()->read([&] { return device_->mesh()->events; });
    for (std::size_t i = before; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, "del");
      told.push_back(events[i].name);
    }
    // The clip was held in both the history and the list, yet exactly one deletion is expected.
    EXPECT_EQ(told, std::vector<std::string>{theirs});
    // Only the round with the refused listing adds an error line; the deletion reaches the peers
    // in both.
    EXPECT_EQ(log_.count("error: clear remote history"), errors + (c.listing_fails ? 1 : 0));
    EXPECT_TRUE(recent_names(device_->shared()).empty());
    auto db = device_->open_history();
    ASSERT_TRUE(db);
    auto rows = db->load_meta(100);
    ASSERT_TRUE(rows);
    // The local clear takes every row, including the local-only clip and the odd name the peers
    // never heard of.
    EXPECT_TRUE(rows->empty());
  }
}

// New bounds wait for the prune pass (every 600 ticks); they never prune at once.
TEST_F(HandlerTest, RetentionChangesWaitForThePrunePass) {
  const std::string name = capture_on_b("old text");
  start(options());
  // Ten minutes are 600,000 ms, ten times the 60,000 ms text age set below, so the clip is overdue
  // as soon as the new retention is stored.
  clock_.jump_wall(std::chrono::minutes(10));
  device_->send(control::SetRetention{60'000, 60'000});
  device_->send(control::SetMediaBounds{210'763'776, 60'000});
  ASSERT_TRUE(clock_.tick());  // tick 1
  auto db = device_->open_history();
  ASSERT_TRUE(db);
  // The first tick has handled both messages, and the overdue clip is still in the database and
  // the list.
  EXPECT_TRUE(*db->raw_by_name(name));
  EXPECT_EQ(recent_names(device_->shared()), std::vector<std::string>{name});
  // Runs 598 more ticks, 599 in all, by the end of which the prune must have removed the clip from
  // both places.
  for (int n = 2; n <= 599; ++n) ASSERT_TRUE(clock_.tick());
  EXPECT_FALSE(*db->raw_by_name(name));
  EXPECT_TRUE(recent_names(device_->shared()).empty());
}

}  // namespace
}  // namespace tolvarine_desktop::sync_loop
