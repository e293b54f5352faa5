// The engine over a real shared folder in a temp dir: capture rules and numbering, the local
// store across restarts and re-keys, and two engines (two devices with their own data dirs)
// exchanging clips, markers and watermarks through one folder.
#include "sync/engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <thread>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/file_payload.hpp"
#include "foundation/relstats.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine_test_support.hpp"
#include "sync/watched_folder.hpp"

namespace tolvarine_core::engine {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using backend::FileBytes;
using tolvarine_test::read_file;
using tolvarine_test::TempDir;
using tolvarine_test::write_file;

// --- capture -------------------------------------------------------------------------------

TEST_F(EngineTest, CaptureRulesDecideInTheirOrder) {
  Device a(root(), tmp_ / "a", kA, 0, /*with_store=*/false);
  SyncEngine& e = *a.engine;
  e.set_max_clip_bytes(10);
  const std::string ten(10, 'x');
  const std::string eleven(11, 'x');
  const struct {
    const char* what;
    bool paused;
    bool text_only;
    std::string mime;
    std::string payload;
    std::optional<Skipped> skipped;
  } cases[] = {
      {"paused wins over size", true, false, "text/plain", eleven, Skipped{SkipReason::Paused}},
      {"paused wins over text-only", true, true, "image/png", "p", Skipped{SkipReason::Paused}},
      {"text-only refuses a charset", false, true, "text/plain; charset=utf-8", "t",
       Skipped{SkipReason::TextOnlyMode}},
      {"text-only refuses images", false, true, "image/png", "i",
       Skipped{SkipReason::TextOnlyMode}},
      {"text-only before size", false, true, "image/png", eleven,
       Skipped{SkipReason::TextOnlyMode}},
      {"one byte over the cap", false, false, "text/plain", eleven,
       Skipped{SkipReason::TooLarge, 11, 10}},
      {"exactly the cap", false, false, "text/plain", ten, std::nullopt},
      {"text-only takes plain text", false, true, "text/plain", "plain", std::nullopt},
  };
  std::uint64_t at = kT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e.set_paused(c.paused);
    e.set_text_only(c.text_only);
    auto out = e.capture_impl(c.mime, bytes_of(c.payload), at += 1'000'000, false);
    ASSERT_TRUE(out) << out.error();
    if (c.skipped) {
      ASSERT_TRUE(std::holds_alternative<Skipped>(*out));
      EXPECT_EQ(std::get<Skipped>(*out), *c.skipped);
    } else {
      EXPECT_TRUE(std::holds_alternative<Captured>(*out));
    }
  }
  EXPECT_EQ((Skipped{SkipReason::TooLarge, 11, 10}).debug_text(), "TooLarge { size: 11, cap: 10 }");
  EXPECT_EQ((Skipped{SkipReason::JustApplied}).debug_text(), "JustApplied");
}

TEST_F(EngineTest, RepeatsInsideFiveMinutesAreNotNewClips) {
  Device a(root(), tmp_ / "a", kA, 0, false);
  SyncEngine& e = *a.engine;
  auto reason = [&](std::string_view payload, std::uint64_t at) -> std::optional<SkipReason> {
    auto out = e.capture_impl("text/plain", bytes_of(payload), at, false);
    EXPECT_TRUE(out) << out.error();
    if (const auto* s = std::get_if<Skipped>(&*out)) return s->reason;
    return std::nullopt;
  };
  EXPECT_EQ(reason("x", kT), std::nullopt);
  EXPECT_EQ(reason("x", kT + kRepeatWindowMs), SkipReason::Duplicate);
  EXPECT_EQ(reason("x", kT - 5), SkipReason::Duplicate);  // clock went back: age 0
  EXPECT_EQ(reason("x", kT + kRepeatWindowMs + 1), std::nullopt);
  // That capture started a new window.
  EXPECT_EQ(reason("x", kT + 2 * kRepeatWindowMs), SkipReason::Duplicate);

  const std::uint64_t applied = kT + 10 * kRepeatWindowMs;
  e.set_last_applied(hash(bytes_of("from peer")), applied);
  EXPECT_EQ(reason("from peer", applied + kRepeatWindowMs), SkipReason::JustApplied);
  EXPECT_EQ(reason("from peer", applied - 1), SkipReason::JustApplied);
  EXPECT_EQ(reason("other", applied + 1), std::nullopt);
  EXPECT_EQ(reason("from peer", applied + kRepeatWindowMs + 1), std::nullopt);
  EXPECT_EQ(hash(bytes_of("abc")), crypto::sha256("abc"));
}

TEST_F(EngineTest, WithoutAStoreCapturesArePublishedAndNumberedFromOne) {
  Device a(root(), tmp_ / "a", kA, 0, false);
  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto out =
        a.engine->capture_impl("text/plain", bytes_of("clip " + std::to_string(i)), kT + i, false);
    ASSERT_TRUE(out) << out.error();
    const Captured& c = std::get<Captured>(*out);
    EXPECT_EQ(format::parse_filename(c.name)->value, kT + i);
    EXPECT_EQ(header_seq(c.bytes), i);
    auto opened = format::decode_clip(key_of(1), c.bytes);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->header.created_at, kT + i);
    EXPECT_EQ(read_file(clips() / c.name), std::string(c.bytes.begin(), c.bytes.end()));
  }
  // Nothing else keeps the clip, so a failed publish must not look like a capture.
  a.backend->fail_put = true;
  auto failed = a.engine->capture_impl("text/plain", bytes_of("lost"), kT + 10, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), Case::Io);
  a.backend->fail_put = false;
  auto retried = a.engine->capture_impl("text/plain", bytes_of("lost"), kT + 11, false);
  ASSERT_TRUE(retried);
  EXPECT_TRUE(std::holds_alternative<Captured>(*retried));  // not taken as a duplicate
}

TEST_F(EngineTest, WithAStoreCapturesGoToTheStoreAndTheCallerPublishes) {
  Device a(root(), tmp_ / "a", kA, 2);
  auto out = a.engine->capture_impl("image/png", bytes_of("png bytes"), kT, true);
  ASSERT_TRUE(out) << out.error();
  const Captured& c = std::get<Captured>(*out);
  EXPECT_FALSE(fs::exists(clips() / c.name));
  const clip_store::StoredRecord* rec = a.store()->find(c.name);
  ASSERT_TRUE(rec);
  EXPECT_EQ(a.inspect().stored_bytes(c.name), c.bytes);
  EXPECT_EQ(rec->mime, "image/png");
  EXPECT_EQ(rec->ts, kT);
  EXPECT_EQ(a.store()->this_device_seq(), 1u);
  auto opened = format::decode_clip_with_keys(keys_at(2), c.bytes);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.key_epoch, 2u);
  EXPECT_TRUE(opened->header.sensitive);

  // A store that cannot be written fails the capture and leaves the engine as it was.
  a.faults.fail_at_step = 2;
  auto failed = a.engine->capture_impl("text/plain", bytes_of("t"), kT + 1, false);
  a.faults.fail_at_step = 0;
  ASSERT_FALSE(failed);
  EXPECT_EQ(a.store()->this_device_seq(), 1u);
  auto next = a.engine->capture_impl("text/plain", bytes_of("t"), kT + 2, false);
  ASSERT_TRUE(next);
  EXPECT_EQ(header_seq(std::get<Captured>(*next).bytes), 2u);
}

TEST_F(EngineTest, StoreUpsertKeepsPinAndTombstone) {
  Device a(root(), tmp_ / "a", kA);
  const std::string name = format::ClipName{kT, kB, "0001"}.to_filename();
  ASSERT_TRUE(a.engine->store_upsert(name, kB, kT, "text/plain", bytes_of("v1")));
  clip_store::ClipStore store = std::move(
      clip_store::ClipStore::open(a.store_dir(), clip_store::derive_at_rest_key(key_of(1)),
                                  base::system_clock(), base::system_random())
          .value());
  ASSERT_TRUE(store.mark_pinned(name, true));
  Device again(root(), tmp_ / "a", kA);
  ASSERT_TRUE(again.engine->store_upsert(name, kB, kT, "text/plain", bytes_of("v2")));
  const auto* rec = again.store()->find(name);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->pinned);
  EXPECT_EQ(again.inspect().stored_bytes(name), (std::vector<std::uint8_t>{'v', '2'}));
  Device none(root(), tmp_ / "n", kA, 0, false);
  EXPECT_TRUE(none.engine->store_upsert(name, kB, kT, "text/plain", bytes_of("v3")));
}

// --- the local store across restarts, re-keys and losses ------------------------------------

TEST_F(EngineTest, RestartedDeviceContinuesItsSequence) {
  {
    Device a(root(), tmp_ / "a", kA);
    for (int i = 0; i < 3; ++i) a.capture("text/plain", "c" + std::to_string(i), kT + i);
  }
  Device a(root(), tmp_ / "a", kA);
  auto out = a.engine->capture_impl("text/plain", bytes_of("after restart"), kT + 10, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(header_seq(std::get<Captured>(*out).bytes), 4u);
}

TEST_F(EngineTest, StoreOfAnOlderEpochIsResealedAndOpened) {
  std::string name;
  {
    Device a(root(), tmp_ / "a", kA, 1);  // epoch 1: the second-newest key after one more re-key
    name = a.capture("text/plain", "kept", kT);
  }
  Device a(root(), tmp_ / "a", kA, 2);
  ASSERT_TRUE(a.store()->find(name));
  EXPECT_EQ(a.store()->this_device_seq(), 1u);
  EXPECT_TRUE(clip_store::ClipStore::open(a.store_dir(),
                                          clip_store::derive_at_rest_key(keys_at(2).current),
                                          base::system_clock(), base::system_random())
                  ->find(name));

  Device fresh(root(), tmp_ / "fresh", kB);
  EXPECT_EQ(fresh.store()->this_device_seq(), 0u);
  EXPECT_FALSE(fs::exists(fresh.store_dir() / clip_store::kStoreFileName));
}

TEST_F(EngineTest, LostOrUnreadableStoreNeverReusesPublishedNumbers) {
  {
    Device a(root(), tmp_ / "a", kA);
    for (int i = 0; i < 5; ++i) a.capture("text/plain", "c" + std::to_string(i), kT + i);
    a.poll();                                   // publishes watermark 5
    a.capture("text/plain", "sixth", kT + 10);  // in the medium, not yet in a watermark
  }
  const fs::path store_file = tmp_ / "a" / "clip-store" / clip_store::kStoreFileName;
  const fs::path backup = tmp_ / "backup";
  fs::copy(tmp_ / "a" / "clip-store", backup, fs::copy_options::recursive);
  for (const char* what : {"sealed under a key we do not hold", "deleted"}) {
    SCOPED_TRACE(what);
    if (std::string_view(what) == "deleted") {
      fs::remove(store_file);
    } else {
      write_file(store_file, std::string(200, 'z'));
    }
    ::testing::internal::CaptureStderr();
    Device a(root(), tmp_ / "a", kA);
    ::testing::internal::GetCapturedStderr();
    // The watermark says 5; the sixth clip's header in the medium says more.
    EXPECT_EQ(a.store()->this_device_seq(), 6u);
    auto out = a.engine->capture_impl("text/plain", bytes_of(what), kT + 100, false);
    ASSERT_TRUE(out);
    EXPECT_EQ(header_seq(std::get<Captured>(*out).bytes), 7u);
    fs::remove(store_file);
  }
  bool kept_aside = false;
  for (const auto& e : fs::directory_iterator(tmp_ / "a" / "clip-store")) {
    if (e.path().filename().string().rfind(clip_store::kUnreadablePrefix, 0) == 0) {
      kept_aside = read_file(e.path()) == std::string(200, 'z');
    }
  }
  EXPECT_TRUE(kept_aside);

  // A readable store that is behind this device's own watermark (a restored backup), with the
  // watermark written under the key before a re-key.
  fs::remove_all(tmp_ / "a" / "clip-store");
  fs::copy(backup, tmp_ / "a" / "clip-store", fs::copy_options::recursive);
  auto mark = watermark::build(crypto::auth_key(key_of(1)), kA, 20, {}, kT, std::nullopt);
  ASSERT_TRUE(mark);
  ASSERT_TRUE(backend::WatchedFolder::open(root())->put_watermark(kA, *mark));
  Device a(root(), tmp_ / "a", kA, 1);
  EXPECT_EQ(a.store()->this_device_seq(), 20u);
  EXPECT_EQ(a.store()->records().size(), 6u);
}

// --- two devices through one folder ----------------------------------------------------------

TEST_F(TwoDevices, PollDeliversOtherDevicesClipsOnceInCaptureOrder) {
  auto files = format::encode_files_payload(
      {{format::FileEntry{"a.txt", "text/plain", 10}, bytes_of("first file")},
       {format::FileEntry{"b.bin", "application/octet-stream", 1}, bytes_of("2")}});
  ASSERT_TRUE(files) << files.error();
  const std::string file_set(files->begin(), files->end());
  const struct {
    std::string mime;
    std::string payload;
    std::uint64_t at;
  } clips_in[] = {
      {"image/png", std::string("\x89PNG\r\n\x1a\n....", 12), kT + 20},
      {"text/plain", "hello", kT + 10},
      {std::string(format::kFilesContentType), file_set, kT + 30},
  };
  for (const auto& c : clips_in) a_->capture(c.mime, c.payload, c.at);

  PollOutcome out = b_->poll();
  ASSERT_EQ(out.clips.size(), 3u);
  EXPECT_EQ(text_of(out.clips[0].payload), "hello");
  EXPECT_EQ(out.clips[1].header.content_type, "image/png");
  EXPECT_EQ(text_of(out.clips[1].payload), clips_in[0].payload);
  EXPECT_EQ(text_of(out.clips[2].payload), file_set);
  for (const RemoteClip& c : out.clips) {
    EXPECT_EQ(c.bytes, a_->inspect().stored_bytes(c.name));
    EXPECT_EQ(c.header.device_id, kA);
  }
  EXPECT_TRUE(b_->poll().clips.empty());
  EXPECT_TRUE(a_->poll().clips.empty());  // its own clips are never handed back
  EXPECT_TRUE(a_->backend->gets.empty());

  // Equal capture times come out by name.
  const std::string n2 = plant(kT + 50, "two");
  const std::string n1 = format::ClipName{kT + 50, kB, "0000"}.to_filename();
  auto one = format::encode_clip_with_seq_at_epoch(
      key_of(1), kB, kT + 50, 2, "text/plain", bytes_of("one"), false, 0, base::system_random());
  ASSERT_TRUE(one);
  write_file(clips() / n1, std::string(one->begin(), one->end()));
  PollOutcome tie = a_->poll();
  ASSERT_EQ(tie.clips.size(), 2u);
  EXPECT_EQ(tie.clips[0].name, n1);
  EXPECT_EQ(tie.clips[1].name, n2);
}

TEST_F(TwoDevices, WatermarksTravelAndAreBelievedOnlyWithinReason) {
  for (int i = 0; i < 3; ++i) a_->capture("text/plain", "c" + std::to_string(i), kT + i);
  a_->poll();
  b_->poll();
  EXPECT_EQ(b_->inspect().remote_vv().watermark(kA), 3u);
  ASSERT_EQ(b_->inspect().remote_recent().count(kA), 1u);
  EXPECT_EQ(b_->inspect().remote_recent().at(kA).size(), 3u);
  EXPECT_EQ(b_->inspect().remote_vv().watermark(kB), 0u);  // its own file is not counted

  // A third device's files, forged by someone who holds the vault key: believed up to a rise of
  // one million over the last accepted value; other devices' names in "recent" are dropped.
  const crypto::Key mac = crypto::auth_key(key_of(1));
  auto publish = [&](std::uint64_t mark, std::size_t recent_count) {
    watermark::RecentMap recent;
    for (std::size_t s = 1; s <= recent_count; ++s) {
      recent[s] = format::ClipName{kT + s, "0c0c0c0c", "0000"}.to_filename();
    }
    recent[recent_count + 1] = format::ClipName{kT, kA, "0000"}.to_filename();
    recent[recent_count + 2] = "not a clip name";
    auto file = watermark::build(mac, "0c0c0c0c", mark, recent, kT, std::nullopt);
    ASSERT_TRUE(file);
    ASSERT_TRUE(b_->backend->put_watermark("0c0c0c0c", *file));
  };
  publish(1'000'000, 3);
  b_->poll();
  EXPECT_EQ(b_->inspect().remote_vv().watermark("0c0c0c0c"), 1'000'000u);
  const auto& recent = b_->inspect().remote_recent().at("0c0c0c0c");
  EXPECT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent.rbegin()->first, 3u);

  publish(2'000'001, 1);
  b_->poll();
  EXPECT_EQ(b_->inspect().remote_vv().watermark("0c0c0c0c"), 0u);
  EXPECT_FALSE(b_->inspect().remote_recent().count("0c0c0c0c"));
  EXPECT_EQ(b_->inspect().remote_vv().watermark(kA), 3u);

  // A file under another key is ignored like a missing one.
  auto foreign = watermark::build(crypto::auth_key(key_of(9)), "0d0d0d0d", 5, {}, kT, std::nullopt);
  ASSERT_TRUE(b_->backend->put_watermark("0d0d0d0d", *foreign));
  b_->poll();
  EXPECT_EQ(b_->inspect().remote_vv().watermark("0d0d0d0d"), 0u);
}

TEST_F(TwoDevices, PausedPollTouchesNothing) {
  a_->capture("text/plain", "x", kT);
  b_->engine->set_paused(true);
  const int writes = b_->backend->watermark_writes;
  PollOutcome out = b_->poll();
  EXPECT_TRUE(out.clips.empty());
  EXPECT_EQ(b_->backend->watermark_writes, writes);
  EXPECT_TRUE(b_->backend->gets.empty());
  EXPECT_FALSE(fs::exists(root() / "vv" / (std::string(kB) + ".vv")));
}

// A watermark's readers take only its number, its recent names and vault_pub, so a device with
// nothing new leaves its file alone but for a refresh a minute; whatever the medium did to the
// file, it is put back at the next poll.
TEST_F(TwoDevices, TheWatermarkIsWrittenWhenWhatItSaysChangesOrTheMediumLostItOrAMinuteOn) {
  tolvarine_test::FakeClock clock;
  a_->engine->set_clock(clock);
  const fs::path own = root() / "vv" / (std::string(kA) + ".vv");
  const crypto::Key mac = crypto::auth_key(key_of(1));
  a_->poll();
  ASSERT_EQ(a_->backend->watermark_writes, 1);
  const struct {
    const char* what;
    std::function<void()> meanwhile;
    int polls;          // 2 s apart, as the sync loop polls
    int writes;         // over those polls
    bool fail = false;  // the medium refuses them
  } cases[] = {
      {"nothing new for 40 s", [] {}, 20, 0},
      {"a capture", [&] { a_->capture("text/plain", "one", kT + 1); }, 5, 1},
      {"the file deleted", [&] { fs::remove(own); }, 5, 1},
      {"other bytes in its place", [&] { write_file(own, "not this device's"); }, 5, 1},
      {"a capture the medium will not take", [&] { a_->capture("text/plain", "two", kT + 2); }, 3,
       3, true},
      {"the medium takes it again", [] {}, 5, 1},
      {"nothing new for a minute more", [] {}, 30, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.meanwhile();
    const std::string before = fs::exists(own) ? read_file(own) : std::string();
    a_->backend->fail_put_watermark = c.fail;
    const int writes = a_->backend->watermark_writes;
    for (int i = 0; i < c.polls; ++i) {
      clock.advance(std::chrono::seconds(2));
      a_->poll();
    }
    a_->backend->fail_put_watermark = false;
    EXPECT_EQ(a_->backend->watermark_writes - writes, c.writes);
    if (c.fail) continue;
    const std::string file = read_file(own);
    if (c.writes == 0) {
      EXPECT_EQ(file, before);
    }
    auto payload = watermark::verify_and_parse(mac, bytes_of(file));
    ASSERT_TRUE(payload) << payload.error();
    const std::uint64_t seq = a_->inspect().store_seq();
    EXPECT_EQ(payload->watermark, seq);
    EXPECT_EQ(payload->recent.size(), seq);
  }
  b_->poll();
  EXPECT_EQ(b_->inspect().remote_vv().watermark(kA), 2u);
}

// Left alone while idle, the file still says what the device published: what another device
// reads after a restart is the last number, and a restarted engine writes it once, then idles.
TEST_F(TwoDevices, AnIdleWatermarkStillCarriesTheLastNumberAcrossARestart) {
  tolvarine_test::FakeClock clock;
  a_->engine->set_clock(clock);
  for (int i = 0; i < 3; ++i) a_->capture("text/plain", "c" + std::to_string(i), kT + i);
  for (int i = 0; i < 5; ++i) a_->poll();
  EXPECT_EQ(a_->backend->watermark_writes, 1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    a_.reset();
    b_->poll();
    EXPECT_EQ(b_->inspect().remote_vv().watermark(kA), 3u + round);
    ASSERT_TRUE(b_->inspect().remote_recent().count(kA));
    EXPECT_EQ(b_->inspect().remote_recent().at(kA).size(), 3u + round);
    a_.emplace(root(), tmp_ / "a", kA);
    a_->engine->set_clock(clock);
    for (int i = 0; i < 5; ++i) a_->poll();
    EXPECT_EQ(a_->backend->watermark_writes, 1);
    a_->capture("text/plain", "after " + std::to_string(round), kT + 10 + round);
    a_->poll();
    EXPECT_EQ(a_->backend->watermark_writes, 2);
  }
}

TEST_F(TwoDevices, TombstonesAreReportedOnceAndTheirClipsNeverFetched) {
  const std::string name = a_->capture("text/plain", "to delete", kT);
  write_marker(clips(), name + ".del");
  PollOutcome first = b_->poll();
  EXPECT_EQ(first.tombstones, std::vector<std::string>{name});
  EXPECT_TRUE(first.clips.empty());
  EXPECT_TRUE(b_->poll().tombstones.empty());
  EXPECT_EQ(b_->backend->gets.count(name), 0u);
  ASSERT_TRUE(b_->store()->find(name));
  EXPECT_TRUE(b_->store()->find(name)->tombstoned);

  // Once known deleted, a copy from a peer is settled without being opened.
  auto late = b_->engine->ingest(name, a_->inspect().stored_bytes(name));
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
}

// The store dates what it records by the engine's clock, one handed over after it opened too:
// a fake clock that stayed with the engine would leave tombstones on the real one.
TEST_F(TwoDevices, TheEngineClockDatesTheTombstonesItsStoreRecords) {
  tolvarine_test::FakeClock clock;
  b_->engine->set_clock(clock);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string name = a_->capture("text/plain", "gone " + std::to_string(i), kT + i);
    write_marker(clips(), name + ".del");
    EXPECT_EQ(b_->poll().tombstones, std::vector<std::string>{name});
    const auto* rec = b_->store()->find(name);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->tombstoned);
    EXPECT_EQ(rec->ts, clock.now_ms());
    clock.advance(std::chrono::hours(1));
  }
}

TEST_F(TwoDevices, TombstoneTheStoreCouldNotRecordIsReportedByTheNextPoll) {
  const std::string first = a_->capture("text/plain", "one", kT);
  const std::string second = a_->capture("text/plain", "two", kT + 1);
  const std::string live = a_->capture("text/plain", "three", kT + 2);
  write_marker(clips(), first + ".del");
  write_marker(clips(), second + ".del");
  b_->faults.fail_at_step = 2;
  auto failed = b_->engine->poll();
  b_->faults.fail_at_step = 0;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), Case::Io);
  PollOutcome out = b_->poll();
  std::sort(out.tombstones.begin(), out.tombstones.end());  // listing order is the medium's
  EXPECT_EQ(out.tombstones, (std::vector<std::string>{first, second}));
  ASSERT_EQ(out.clips.size(), 1u);
  EXPECT_EQ(out.clips[0].name, live);
  EXPECT_TRUE(b_->store()->find(first)->tombstoned);
  EXPECT_TRUE(b_->store()->find(second)->tombstoned);
}

TEST_F(TwoDevices, PinMarkersShowUpAsChanges) {
  const std::string name = a_->capture("text/plain", "pin me", kT);
  b_->poll();
  write_marker(clips(), name + ".pin");
  EXPECT_EQ(b_->poll().pin_changes, (std::vector<std::pair<std::string, bool>>{{name, true}}));
  EXPECT_TRUE(b_->poll().pin_changes.empty());
  fs::remove(clips() / (name + ".pin"));
  EXPECT_EQ(b_->poll().pin_changes, (std::vector<std::pair<std::string, bool>>{{name, false}}));

  b_->engine->set_sync_pins(false);
  write_marker(clips(), name + ".pin");
  EXPECT_TRUE(b_->poll().pin_changes.empty());
  b_->engine->set_sync_pins(true);
  EXPECT_EQ(b_->poll().pin_changes, (std::vector<std::pair<std::string, bool>>{{name, true}}));
}

TEST_F(TwoDevices, ClipWhoseNameDisagreesWithItsHeaderIsNeverDelivered) {
  const std::string renamed = plant(kT + 1, "moved", 1, /*header_at=*/kT);
  for (int i = 0; i < 3; ++i) {
    PollOutcome out = a_->poll();
    EXPECT_EQ(out.mismatched, 1u);
    EXPECT_TRUE(out.clips.empty());
  }
  auto ingested = a_->engine->ingest(renamed, bytes_of(read_file(clips() / renamed)));
  ASSERT_FALSE(ingested);
  EXPECT_EQ(ingested.error().text(), kNameHeaderMismatch);
}

TEST_F(TwoDevices, OneBadFileNeverStopsThePoll) {
  // Too large to be any clip: settled at once, with its error recorded.
  const std::string huge = format::ClipName{kT + 1, kB, "0001"}.to_filename();
  {
    std::FILE* f = std::fopen((clips() / huge).c_str(), "w");
    ASSERT_TRUE(f);
    ASSERT_EQ(::ftruncate(::fileno(f), 201 << 20), 0);
    std::fclose(f);
  }
  // A file the medium will not give us (a permission or device error).
  const std::string odd = plant(kT + 2, "unreadable", 2);
  a_->backend->fail_get.insert(odd);
  // What sync clients leave behind.
  for (const char* junk : {"x (1).tvr", ".~lock.x#", "a.part", "notes.txt"}) {
    write_file(clips() / junk, "junk");
  }
  const std::string good = plant(kT + 3, "still delivered");

  PollOutcome first = a_->poll();
  ASSERT_EQ(first.clips.size(), 1u);
  EXPECT_EQ(first.clips[0].name, good);
  ASSERT_EQ(a_->errors.size(), 1u);
  EXPECT_NE(a_->errors[0].find(huge), std::string::npos);
  EXPECT_EQ(a_->errors[0].rfind("sync: ", 0), 0u);
  PollOutcome second = a_->poll();
  EXPECT_TRUE(second.clips.empty());
  EXPECT_EQ(a_->backend->gets[huge], 1);
  EXPECT_EQ(a_->backend->gets[odd], 2);  // retried like a file still arriving
  for (const auto& [name, count] : a_->backend->gets) {
    EXPECT_TRUE(format::parse_filename(name)) << name;
  }

  // Only a failed listing fails a poll.
  a_->backend->fail_list = true;
  EXPECT_FALSE(a_->engine->poll());
}

TEST_F(TwoDevices, ClipStillArrivingIsDeliveredOnceWhenComplete) {
  auto full = format::encode_clip_with_seq_at_epoch(key_of(1), kB, kT, 1, "text/plain",
                                                    bytes_of("arrives late"), false, 0,
                                                    base::system_random());
  ASSERT_TRUE(full);
  const std::string name = format::ClipName{kT, kB, "00aa"}.to_filename();
  const std::string whole(full->begin(), full->end());
  for (std::size_t cut : {std::size_t{0}, whole.find('\n') + 1, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    write_file(clips() / name, whole.substr(0, cut));
    EXPECT_TRUE(a_->poll().clips.empty());
  }
  write_file(clips() / name, whole);
  PollOutcome done = a_->poll();
  ASSERT_EQ(done.clips.size(), 1u);
  EXPECT_EQ(text_of(done.clips[0].payload), "arrives late");
  EXPECT_TRUE(a_->poll().clips.empty());
}

TEST_F(TwoDevices, UnreadableClipBacksOffAndIsGivenUpAt900Polls) {
  const std::string name = format::ClipName{kT, kB, "00aa"}.to_filename();
  write_file(clips() / name, "{\"v\":2");
  const std::uint64_t given_up_before =
      a_->engine->counters().value(relstats::Counter::folder_clip_given_up);
  std::vector<int> read_in;
  for (int poll = 1; poll <= 901; ++poll) {
    const int before = a_->backend->gets[name];
    PollOutcome out = a_->poll();
    if (a_->backend->gets[name] != before) read_in.push_back(poll);
    if (poll == 900) {
      EXPECT_EQ(out.given_up, 1u);
    } else {
      EXPECT_EQ(out.given_up, 0u) << poll;
    }
  }
  // Polls 1-60 read it; after that only when the count so far plus one is a multiple of 15.
  ASSERT_GE(read_in.size(), 60u);
  EXPECT_EQ(read_in[59], 60);
  EXPECT_EQ(read_in[60], 75);
  EXPECT_EQ(read_in[61], 90);
  EXPECT_EQ(read_in.back(), 900);
  EXPECT_EQ(read_in.size(), 60u + (900 - 60) / 15);
  ASSERT_EQ(a_->errors.size(), 1u);
  EXPECT_EQ(a_->errors[0], "sync: " + name + " never materialized after 900 polls; giving up");
  EXPECT_EQ(a_->engine->counters().value(relstats::Counter::folder_clip_given_up),
            given_up_before + 1);
}

TEST_F(TwoDevices, UndecryptableClipAsksForASecondCopyOnceThenSettles) {
  const std::string name = plant(kT, "sealed elsewhere", 1, 0, /*key=*/9);
  const std::string good = plant(kT + 1, "good copy");
  const std::uint64_t undecryptable =
      a_->engine->counters().value(relstats::Counter::folder_clip_undecryptable);
  EXPECT_EQ(a_->poll().second_copy_wanted, std::vector<std::string>{name});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a_->poll().second_copy_wanted.empty());
  EXPECT_EQ(a_->backend->gets[name], 4);
  a_->poll();
  EXPECT_EQ(a_->backend->gets[name], 4);
  EXPECT_EQ(a_->engine->counters().value(relstats::Counter::folder_clip_undecryptable),
            undecryptable + 1);

  // A second copy is taken only for a clip that is being waited for.
  auto unasked = a_->engine->ingest_second_copy(good, bytes_of(read_file(clips() / good)));
  ASSERT_TRUE(unasked);
  EXPECT_FALSE(*unasked);
  EXPECT_TRUE(a_->inspect().is_seen(good));  // delivered by the first poll

  Device c(root(), tmp_ / "c", "0c0c0c0c");
  const std::string other = plant(kT + 2, "peer has it", 2, 0, 9);
  PollOutcome wanted = c.poll();
  EXPECT_NE(std::find(wanted.second_copy_wanted.begin(), wanted.second_copy_wanted.end(), other),
            wanted.second_copy_wanted.end());
  auto peer_copy = format::encode_clip_with_seq_at_epoch(key_of(1), kB, kT + 2, 2, "text/plain",
                                                         bytes_of("peer has it"), false, 0,
                                                         base::system_random());
  auto got = c.engine->ingest_second_copy(other, *peer_copy);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ(text_of((*got)->payload), "peer has it");
  c.engine->no_second_copy(name);
  EXPECT_TRUE(c.inspect().is_seen(name));
}

TEST_F(TwoDevices, PollReadsABoundedAmountAndLeavesTheRestForLater) {
  for (int i = 0; i < 5; ++i) a_->capture("text/plain", "c" + std::to_string(i), kT + i);
  b_->engine->set_poll_budget(PollBudget{1 << 20, 2});
  std::vector<std::string> got;
  for (int poll = 0; poll < 3; ++poll) {
    PollOutcome out = b_->poll();
    EXPECT_LE(out.clips.size(), 2u);
    for (const RemoteClip& c : out.clips) got.push_back(text_of(c.payload));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4"}));
  for (const auto& [name, count] : b_->backend->gets) EXPECT_EQ(count, 1) << name;

  b_->engine->set_poll_budget(PollBudget{1, 100});  // one byte: still one clip per poll
  a_->capture("text/plain", "big enough", kT + 100);
  EXPECT_EQ(b_->poll().clips.size(), 1u);
}

TEST_F(TwoDevices, IngestStoresPublishesAndSettles) {
  auto sealed = format::encode_clip_with_seq_at_epoch(
      key_of(1), kB, kT, 1, "image/png", bytes_of("png"), false, 0, base::system_random());
  ASSERT_TRUE(sealed);
  const std::string name = format::ClipName{kT, kB, "00aa"}.to_filename();

  auto bad_name = a_->engine->ingest(name + ".del", *sealed);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().code(), Case::MalformedClip);
  EXPECT_EQ(bad_name.error().text(), kInvalidClipName);
  auto own = a_->engine->ingest(format::ClipName{kT, kA, "00aa"}.to_filename(), *sealed);
  ASSERT_TRUE(own);
  EXPECT_FALSE(*own);
  auto wrong_key = a_->engine->ingest(name, *format::encode_clip_with_seq_at_epoch(
                                                key_of(9), kB, kT, 1, "image/png", bytes_of("png"),
                                                false, 0, base::system_random()));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().code(), Case::Decrypt);
  EXPECT_FALSE(a_->inspect().is_seen(name));

  a_->engine->set_text_only(true);
  auto got = a_->engine->ingest(name, *sealed);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);  // stored and settled, but not for the clipboard
  EXPECT_TRUE(a_->store()->find(name));
  EXPECT_EQ(read_file(clips() / name), std::string(sealed->begin(), sealed->end()));
  EXPECT_EQ(a_->store()->version_vector().watermark(kB), 1u);
  auto again = a_->engine->ingest(name, *sealed);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(a_->poll().clips.empty());

  a_->engine->set_text_only(false);
  const std::string name2 = format::ClipName{kT + 1, kB, "00aa"}.to_filename();
  auto text = format::encode_clip_with_seq_at_epoch(key_of(1), kB, kT + 1, 2, "text/plain",
                                                    bytes_of("over the LAN"), false, 0,
                                                    base::system_random());
  auto clip = a_->engine->ingest(name2, *text);
  ASSERT_TRUE(clip);
  ASSERT_TRUE(*clip);
  EXPECT_EQ(text_of((*clip)->payload), "over the LAN");
  EXPECT_EQ((*clip)->bytes, *text);
}

// --- threads ---------------------------------------------------------------------------------

// A poll kept inside a read of the medium, and what the host's other threads do meanwhile: the
// clipboard watcher captures and publishes, a command reads the status, a LAN peer hands over a
// clip the poll means to read, and a second poll is asked for. Only the second poll waits.
TEST_F(TwoDevices, SlowReadOfTheMediumHoldsUpNothingButTheNextPoll) {
  const std::string first = a_->capture("text/plain", "one", kT);
  const std::string second = a_->capture("text/plain", "two", kT + 1);
  a_->poll();  // publishes A's watermark
  const FileBytes lan_copy = a_->inspect().stored_bytes(first);
  ReadGate gate;
  b_->backend->gate = &gate;
  const int lists = b_->backend->lists.load();

  std::optional<Result<PollOutcome>> polled;
  std::optional<Result<PollOutcome>> polled_again;
  std::jthread poller([&] { polled = b_->engine->poll(); });
  ASSERT_TRUE(gate.wait_until_holding());
  std::jthread next_poller([&] { polled_again = b_->engine->poll(); });

  std::optional<Result<CaptureOutcome>> captured;
  bool published = false;
  std::vector<DeviceSyncRow> status;
  std::optional<Result<std::optional<RemoteClip>>> ingested;
  std::array<bool, 3> done_during_the_read{};
  {
    std::jthread watcher([&] {
      captured = b_->engine->capture_impl("text/plain", bytes_of("typed meanwhile"), kT + 2, false);
      const auto* c = *captured ? std::get_if<Captured>(&**captured) : nullptr;
      published = c && b_->backend->put(c->name, c->bytes);
      done_during_the_read[0] = gate.holding();
    });
    std::jthread command([&] {
      status = b_->engine->sync_status();
      done_during_the_read[1] = gate.holding();
    });
    std::jthread peer([&] {
      ingested = b_->engine->ingest(first, lan_copy);
      done_during_the_read[2] = gate.holding();
    });
  }
  EXPECT_EQ(done_during_the_read, (std::array<bool, 3>{true, true, true}))
      << "watcher, command, peer";
  EXPECT_EQ(b_->backend->lists.load(), lists + 1);  // the second poll has not begun
  gate.release();
  poller.join();
  next_poller.join();

  ASSERT_TRUE(captured);
  ASSERT_TRUE(*captured) << captured->error();
  EXPECT_TRUE(std::holds_alternative<Captured>(**captured));
  EXPECT_TRUE(published);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].produced, 2u);  // the watermark the held poll had already read
  ASSERT_TRUE(ingested && *ingested && **ingested);
  EXPECT_EQ(text_of((**ingested)->payload), "one");
  // Each clip reaches the clipboard once: the LAN copy first, the other through the polls.
  ASSERT_TRUE(polled && polled_again);
  ASSERT_TRUE(*polled) << polled->error();
  ASSERT_TRUE(*polled_again) << polled_again->error();
  std::vector<std::string> delivered;
  for (const PollOutcome* out : {&**polled, &**polled_again}) {
    for (const RemoteClip& c : out->clips) delivered.push_back(c.name);
  }
  EXPECT_EQ(delivered, std::vector<std::string>{second});
  EXPECT_EQ(b_->backend->lists.load(), lists + 2);
}

TEST_F(TwoDevices, ClipDeletedWhileThePollReadsOthersIsNotDelivered) {
  const std::string first = a_->capture("text/plain", "one", kT);
  const std::string second = a_->capture("text/plain", "two", kT + 1);
  ReadGate gate(/*let_through=*/1);
  b_->backend->gate = &gate;
  std::optional<Result<PollOutcome>> polled;
  std::jthread poller([&] { polled = b_->engine->poll(); });
  ASSERT_TRUE(gate.wait_until_holding());
  const std::string held = gate.held_name();
  const std::string already_read = held == first ? second : first;
  ASSERT_TRUE(b_->engine->delete_clip(already_read));
  EXPECT_TRUE(gate.holding());
  gate.release();
  poller.join();

  ASSERT_TRUE(polled);
  ASSERT_TRUE(*polled) << polled->error();
  ASSERT_EQ((*polled)->clips.size(), 1u);
  EXPECT_EQ((*polled)->clips[0].name, held);
  EXPECT_TRUE(b_->poll().clips.empty());
  EXPECT_EQ(b_->backend->gets[already_read], 1);
}

// --- a hostile medium ------------------------------------------------------------------------

// Device A polling the shared folder through a HostileListing; clips of B are planted by hand.
struct HostileReader {
  explicit HostileReader(const fs::path& root_dir) : root(root_dir) {
    auto folder = backend::WatchedFolder::open(root);
    EXPECT_TRUE(folder) << folder.error();
    auto listing = std::make_unique<HostileListing>(std::move(folder).value());
    medium = listing.get();
    engine = SyncEngine::new_with_keys(std::move(listing), keys_at(0), kA, default_options(),
                                       base::system_clock(), base::system_random());
    engine->set_error_recorder(
        [this](std::string_view, std::string_view msg) { errors.emplace_back(msg); });
  }
  static std::string name_at(std::uint64_t at) {
    return format::ClipName{at, kB, "00aa"}.to_filename();
  }
  std::string plant_bytes(std::uint64_t at, std::string_view bytes) const {
    write_file(root / "clips" / name_at(at), std::string(bytes));
    return name_at(at);
  }
  // A sealed clip of B under the name for `at`; its header says `header_at` when given.
  std::string plant(std::uint64_t at, std::string_view text, std::uint64_t header_at = 0,
                    std::string_view mime = "text/plain") const {
    auto bytes =
        format::encode_clip_with_seq_at_epoch(key_of(1), kB, header_at ? header_at : at, 1, mime,
                                              bytes_of(text), false, 0, base::system_random());
    EXPECT_TRUE(bytes);
    return plant_bytes(at, std::string(bytes->begin(), bytes->end()));
  }
  PollOutcome poll() {
    auto out = engine->poll();
    EXPECT_TRUE(out) << out.error();
    return out ? std::move(out).value() : PollOutcome{};
  }

  fs::path root;
  HostileListing* medium = nullptr;
  std::unique_ptr<SyncEngine> engine;
  std::vector<std::string> errors;
};

// A thousand files that never open, listed before twenty real clips, cost at most the polls it
// takes to try each once: new names are read before names that failed, and a clip that turns
// up later is read by the very next poll.
TEST_F(EngineTest, FilesThatNeverOpenNeverKeepNewClipsOut) {
  enum class Junk { StillArriving, RefusedHeader, Mismatched, NotServed };
  const struct {
    const char* what;
    Junk junk;
  } cases[] = {
      {"header never ends", Junk::StillArriving},
      {"header is not a header", Junk::RefusedHeader},
      {"header names another clip", Junk::Mismatched},
      {"listed but answers not found", Junk::NotServed},
  };
  constexpr int kJunk = 1000;
  constexpr int kReal = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostileReader a(tmp_ / c.what);
    std::set<std::string> junk;
    for (int i = 0; i < kJunk; ++i) {
      const std::uint64_t at = kT + static_cast<std::uint64_t>(i);
      switch (c.junk) {
        case Junk::StillArriving:
          junk.insert(a.plant_bytes(at, "{\"v\":2"));
          break;
        case Junk::RefusedHeader:
          junk.insert(a.plant_bytes(at, "junk\n0123456789abcdef"));
          break;
        case Junk::Mismatched:
          junk.insert(a.plant(at, "junk", at + 500'000));
          break;
        case Junk::NotServed:
          junk.insert(HostileReader::name_at(at));
          break;
      }
    }
    if (c.junk == Junk::NotServed) a.medium->phantoms = junk;
    for (int i = 0; i < kReal; ++i) a.plant(kT + 10'000 + i, "real " + std::to_string(i));

    std::set<std::string> delivered;
    int polls = 0;
    while (delivered.size() < kReal && polls < 10) {
      ++polls;
      for (const RemoteClip& clip : a.poll().clips) delivered.insert(clip.name);
    }
    EXPECT_EQ(delivered.size(), std::size_t{kReal});
    // The first poll reads 256 new names; while names that failed wait, a quarter of each
    // poll's reads is theirs.
    EXPECT_LE(polls, 1 + (kJunk + kReal - 256 + 191) / 192);

    const std::string late = a.plant(kT + 20'000, "late");
    PollOutcome next = a.poll();
    ASSERT_EQ(next.clips.size(), 1u);
    EXPECT_EQ(next.clips[0].name, late);

    if (c.junk == Junk::RefusedHeader || c.junk == Junk::Mismatched) {
      // Settled on their one read: never read again, mismatches still counted while listed.
      PollOutcome settled = a.poll();
      EXPECT_EQ(a.medium->reads_of(junk), kJunk);
      EXPECT_EQ(settled.mismatched, c.junk == Junk::Mismatched ? std::uint32_t{kJunk} : 0u);
      // One line per poll that met new ones, never one per file.
      EXPECT_GE(a.errors.size(), 1u);
      EXPECT_LE(a.errors.size(), static_cast<std::size_t>(polls));
      const std::string_view said = c.junk == Junk::Mismatched
                                        ? kNameHeaderMismatch
                                        : std::string_view("more files refused in this poll");
      for (const std::string& e : a.errors) EXPECT_NE(e.find(said), std::string::npos) << e;
    }
  }
}

// A clip still being written is read again within a few polls however many new names turn up
// before each poll: names read before keep a share of every poll's reads, least recently read
// first, so one waits at most for the names read in the same poll as it.
TEST_F(EngineTest, AFloodOfNewNamesCannotStarveAClipStillArriving) {
  enum class Flood { NotServed, NeverAClip };
  const struct {
    const char* what;
    Flood flood;
  } cases[] = {
      {"names listed but not served", Flood::NotServed},
      {"files that are no clips", Flood::NeverAClip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostileReader a(tmp_ / c.what);
    const std::string late = a.plant_bytes(kT, "{\"v\":2");  // its header is not all there yet
    std::uint64_t next = kT + 1'000;
    auto flood = [&] {
      for (int i = 0; i < 300; ++i, ++next) {
        if (c.flood == Flood::NotServed) {
          a.medium->phantoms.insert(HostileReader::name_at(next));
        } else {
          a.plant_bytes(next, "junk\n0123456789abcdef");
        }
      }
    };
    EXPECT_TRUE(a.poll().clips.empty());
    ASSERT_EQ(a.medium->gets[late], 1);
    for (int poll = 0; poll < 5; ++poll) {
      flood();
      EXPECT_TRUE(a.poll().clips.empty());
    }
    EXPECT_GE(a.medium->gets[late], 2);
    a.plant(kT, "written at last");
    bool delivered = false;
    int polls = 0;
    while (!delivered && polls < 20) {
      flood();
      ++polls;
      for (const RemoteClip& clip : a.poll().clips) delivered |= clip.name == late;
    }
    EXPECT_TRUE(delivered);
    // 64 reads a poll serve the at most 255 names read in the same poll before it.
    EXPECT_LE(polls, 5);
  }
}

// However many new names a folder lists before it, a clip that its device's watermark announces
// is read by the first poll that sees both, and the junk that poll read is told in one line.
TEST_F(EngineTest, AClipItsDeviceAnnouncesIsReadBeforeAnyNumberOfNewNames) {
  HostileReader a(root());
  Device b(root(), tmp_ / "b", kB);
  for (int i = 0; i < 1000; ++i) a.plant_bytes(kT + i, "junk\n0123456789abcdef");
  const std::string real = b.capture("text/plain", "real", kT + 10'000);
  b.poll();  // writes the watermark that names it
  PollOutcome first = a.poll();
  ASSERT_EQ(first.clips.size(), 1u);
  EXPECT_EQ(first.clips[0].name, real);
  ASSERT_EQ(a.errors.size(), 1u);
  EXPECT_NE(a.errors[0].find("and 254 more files refused in this poll"), std::string::npos)
      << a.errors[0];
}

// A refused name is remembered only while it is listed: one whose file went, while the other
// refused files stay, is judged afresh when a clip turns up under it.
TEST_F(EngineTest, ARefusedNameThatGoesIsForgottenWhileTheOthersStay) {
  HostileReader a(root());
  for (int i = 0; i < 3; ++i) a.plant_bytes(kT + i, "junk\n0123456789abcdef");
  EXPECT_TRUE(a.poll().clips.empty());
  fs::remove(a.root / "clips" / HostileReader::name_at(kT + 1));
  EXPECT_TRUE(a.poll().clips.empty());
  const std::string real = a.plant(kT + 1, "real at last");
  PollOutcome out = a.poll();
  ASSERT_EQ(out.clips.size(), 1u);
  EXPECT_EQ(out.clips[0].name, real);
  EXPECT_EQ(a.medium->gets[HostileReader::name_at(kT)], 1);
}

// A name refused for its bytes is judged again once other bytes are put under it, so a real
// clip published there is not hidden while the name stays listed: one renamed over it (how
// this system and most sync clients publish) is taken by the next poll, one written into the
// refused file itself within the polls it takes to look up every refused file once more. The
// other refused files are never read again meanwhile.
TEST_F(EngineTest, AClipPutWhereAFileWasRefusedIsTaken) {
  enum class Junk { NotAHeader, Mismatched, TooLarge };
  enum class Put { RenamedOver, WrittenInPlace, WrittenInPlaceTimesPutBack };
  const struct {
    const char* what;
    Junk junk;
    Put put;
  } cases[] = {
      {"renamed over a file whose header is none", Junk::NotAHeader, Put::RenamedOver},
      {"renamed over a file whose header names another clip", Junk::Mismatched, Put::RenamedOver},
      {"written into a file whose header is none", Junk::NotAHeader, Put::WrittenInPlace},
      {"written into a file whose header names another clip", Junk::Mismatched,
       Put::WrittenInPlace},
      {"written into a file of its size, its times put back", Junk::NotAHeader,
       Put::WrittenInPlaceTimesPutBack},
      {"renamed over a file too large to read", Junk::TooLarge, Put::RenamedOver},
      {"written into a file too large to read", Junk::TooLarge, Put::WrittenInPlace},
  };
  constexpr int kRefused = 100;  // more than one poll's share of look-ups
  constexpr std::uint64_t kAt = kT + kRefused / 2;
  // Polls it takes to look every refused file up once more.
  constexpr int kOneTurn =
      static_cast<int>((kRefused + kRefusedRechecksPerPoll - 1) / kRefusedRechecksPerPoll);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostileReader a(tmp_ / c.what);
    const FileBytes clip = *format::encode_clip_with_seq_at_epoch(
        key_of(1), kB, kAt, 1, "text/plain", bytes_of("real at last"), false, 0,
        base::system_random());
    std::set<std::string> others;
    for (std::uint64_t at = kT; at < kT + kRefused; ++at) {
      const std::string name =
          c.junk == Junk::Mismatched
              ? a.plant(at, "junk", at + 500'000)
              : a.plant_bytes(at, "junk\n" + std::string(clip.size() - 5, 'j'));
      if (at != kAt) others.insert(name);
    }
    const std::string target = HostileReader::name_at(kAt);
    const fs::path path = a.root / "clips" / target;
    if (c.junk == Junk::TooLarge) fs::resize_file(path, backend::kClipReadCap + 1);  // sparse
    EXPECT_TRUE(a.poll().clips.empty());
    EXPECT_TRUE(a.poll().clips.empty());
    ASSERT_EQ(a.medium->gets[target], 1);

    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    switch (c.put) {
      case Put::RenamedOver:
        ASSERT_TRUE(backend::WatchedFolder::write_atomic_overwrite(path, clip));
        break;
      case Put::WrittenInPlace:
        write_file(path, std::string(clip.begin(), clip.end()));
        break;
      case Put::WrittenInPlaceTimesPutBack: {
        // Only the status change time can tell: first the file system's clock moves past the
        // junk's, so that the write cannot land in the same tick.
        const fs::path probe = a.root / "probe";
        struct stat now {};
        do {
          write_file(probe, "p");
          ASSERT_EQ(::stat(probe.c_str(), &now), 0);
        } while (now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                 now.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
        write_file(path, std::string(clip.begin(), clip.end()));
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        break;
      }
    }
    // The renamed file is another file; one written into shows only when its turn comes.
    const int bound = c.put == Put::RenamedOver ? 1 : kOneTurn + 1;
    std::vector<std::string> delivered;
    int polls = 0;
    while (delivered.empty() && polls < 3 * bound) {
      ++polls;
      for (const RemoteClip& got : a.poll().clips) delivered.push_back(got.name);
    }
    EXPECT_EQ(delivered, std::vector<std::string>{target});
    EXPECT_LE(polls, bound);
    EXPECT_TRUE(a.poll().clips.empty());
    EXPECT_EQ(a.medium->reads_of(others), kRefused - 1);
  }
}

// Names the medium lists and cannot serve back off like files still arriving: each is read by
// the first 60 polls it is tried in, then once in 15.
TEST_F(EngineTest, NamesTheMediumCannotServeStopCostingReads) {
  HostileReader a(root());
  for (int i = 0; i < 300; ++i) a.medium->phantoms.insert(HostileReader::name_at(kT + i));
  for (int i = 0; i < 5; ++i) a.plant(kT + 1'000 + i, "real");
  // The first poll's budget goes to the names listed first; the second reaches the clips.
  std::size_t delivered = a.poll().clips.size();
  delivered += a.poll().clips.size();
  EXPECT_EQ(delivered, 5u);
  for (int poll = 3; poll <= 120; ++poll) a.poll();
  const int before = a.medium->reads_of(a.medium->phantoms);
  for (int poll = 121; poll <= 135; ++poll) a.poll();
  EXPECT_EQ(a.medium->reads_of(a.medium->phantoms) - before, 300);
}

TEST_F(EngineTest, ANameListedManyTimesIsReadAndDeliveredOnce) {
  HostileReader a(root());
  a.medium->repeat = 3;
  const std::string one = a.plant(kT, "one");
  const std::string two = a.plant(kT + 1, "two");
  const std::string renamed = a.plant(kT + 2, "renamed", kT + 3);
  PollOutcome first = a.poll();
  ASSERT_EQ(first.clips.size(), 2u);
  EXPECT_EQ(first.clips[0].name, one);
  EXPECT_EQ(first.clips[1].name, two);
  EXPECT_EQ(first.mismatched, 1u);
  PollOutcome second = a.poll();
  EXPECT_TRUE(second.clips.empty());
  EXPECT_EQ(second.mismatched, 1u);
  EXPECT_EQ(a.medium->gets, (std::map<std::string, int>{{one, 1}, {two, 1}, {renamed, 1}}));
}

// A header has a small natural size; a longer first line is refused before it is parsed and the
// file is never read again, while a file still all zeros (being filled in) is.
TEST_F(EngineTest, AnOverlongHeaderIsRefusedUnparsedAndSettled) {
  HostileReader a(root());
  auto sealed_with_header_of = [](std::size_t header_len) {
    auto probe = format::encode_clip_with_seq_at_epoch(key_of(1), kB, kT, 1, "t", bytes_of("p"),
                                                       false, 0, base::system_random());
    const auto lf = std::find(probe->begin(), probe->end(), std::uint8_t{'\n'});
    const auto base = static_cast<std::size_t>(lf - probe->begin());
    return *format::encode_clip_with_seq_at_epoch(key_of(1), kB, kT, 1,
                                                  std::string(header_len - base + 1, 't'),
                                                  bytes_of("p"), false, 0, base::system_random());
  };
  const FileBytes longest = sealed_with_header_of(format::kMaxHeaderBytes);
  const FileBytes one_over = sealed_with_header_of(format::kMaxHeaderBytes + 1);
  const std::string well_formed_but_huge =
      "{\"v\":2,\"pad\":\"" + std::string(1 << 20, 'x') + "\"}\n0123456789abcdef";
  const struct {
    const char* what;
    std::string bytes;
    std::optional<Case> header_error;  // none: the header parses
  } cases[] = {
      {"longest header", std::string(longest.begin(), longest.end()), std::nullopt},
      {"one byte longer", std::string(one_over.begin(), one_over.end()), Case::MalformedClip},
      {"a mebibyte of well-formed header", well_formed_but_huge, Case::MalformedClip},
      {"all zeros", std::string(8192, '\0'), Case::MalformedClip},
  };
  std::map<std::string, std::string> names;
  std::uint64_t at = kT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = format::parse_header(bytes_of(c.bytes));
    ASSERT_EQ(parsed.has_value(), !c.header_error);
    if (c.header_error) {
      EXPECT_EQ(parsed.error().code(), *c.header_error);
      EXPECT_EQ(parsed.error().text(), format::kHeaderTooLong);
    }
    // The file is named for the time its header says.
    names[c.what] = a.plant_bytes(c.header_error ? at++ : kT, c.bytes);
    if (!c.header_error) at = kT + 1;
  }
  std::vector<std::string> delivered;
  for (int poll = 0; poll < 3; ++poll) {
    for (const RemoteClip& clip : a.poll().clips) delivered.push_back(clip.name);
  }
  EXPECT_EQ(delivered, std::vector<std::string>{names["longest header"]});
  EXPECT_EQ(a.medium->gets[names["one byte longer"]], 1);
  EXPECT_EQ(a.medium->gets[names["a mebibyte of well-formed header"]], 1);
  EXPECT_EQ(a.medium->gets[names["all zeros"]], 3);
  // Both refused by one poll, which says so in one line.
  ASSERT_EQ(a.errors.size(), 1u);
  EXPECT_NE(a.errors[0].find(format::kHeaderTooLong), std::string::npos) << a.errors[0];
  EXPECT_NE(a.errors[0].find("and 1 more file refused in this poll"), std::string::npos)
      << a.errors[0];
}

// However many watermark files are listed, one listing reads a bounded number and holds a
// bounded number of bytes, and reads no file whose name is not a device id.
TEST_F(EngineTest, WatermarkListingIsBoundedInFilesAndBytes) {
  const struct {
    const char* what;
    int files;
    std::size_t size;
  } cases[] = {
      {"many small files", 2'000, 200},
      {"large files", 300, 60'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root_dir = tmp_ / c.what;
    auto folder = backend::WatchedFolder::open(root_dir);
    ASSERT_TRUE(folder) << folder.error();
    fs::create_directories(root_dir / "vv");
    for (int i = 0; i < c.files; ++i) {
      char id[9];
      std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(i));
      write_file(root_dir / "vv" / (std::string(id) + ".vv"), std::string(c.size, 'w'));
    }
    for (const char* bad : {"0A0A0A0A.vv", "0a0a0a0.vv", "0a0a0a0a0.vv", "zzzzzzzz.vv"}) {
      write_file(root_dir / "vv" / bad, "w");
    }
    auto marks = folder->list_watermarks();
    ASSERT_TRUE(marks) << marks.error();
    std::uint64_t held = 0;
    for (const backend::Watermark& m : *marks) {
      held += m.bytes.size();
      EXPECT_TRUE(backend::is_watermark_file_name(m.device_id + ".vv")) << m.device_id;
    }
    EXPECT_LE(marks->size(), backend::kMaxWatermarkFiles);
    EXPECT_LE(held, backend::kMaxWatermarkBytes + backend::kWatermarkReadCap);
    EXPECT_GE(marks->size(), std::min<std::size_t>(backend::kMaxWatermarkFiles,
                                                   backend::kMaxWatermarkBytes / c.size));
  }
}

// A flood of foreign deletion markers, past what the engine remembers of names no longer
// listed: each poll checks a bounded batch of their MACs and records it in one store write, and
// each is reported once.
TEST_F(TwoDevices, MarkerFloodIsOneStoreWritePerBatchAndReportedOnce) {
  const std::string held = a_->capture("text/plain", "held", kT);
  write_marker(clips(), held + ".del");
  for (std::uint64_t i = 0; i < 5'000; ++i) {
    write_marker(clips(),
                 format::ClipName{kT + 10 + i, std::string(kA), "00ab"}.to_filename() + ".del");
  }
  ASSERT_TRUE(b_->store());
  const clip_store::ClipStore& store = *b_->store();
  const std::uint64_t writes = store.writes();
  std::set<std::string> reported;
  std::uint64_t batches = 0;
  while (reported.size() < 5'001u && batches < 10) {
    const PollOutcome out = b_->poll();
    ASSERT_FALSE(out.tombstones.empty());
    EXPECT_LE(out.tombstones.size(), kMarkerReadsPerPoll);
    for (const std::string& t : out.tombstones) EXPECT_TRUE(reported.insert(t).second) << t;
    EXPECT_EQ(store.writes(), writes + ++batches);
  }
  EXPECT_EQ(reported.size(), 5'001u);
  // More than the store keeps: the oldest tombstones went, and with them no clip came back.
  EXPECT_EQ(std::count_if(store.records().begin(), store.records().end(),
                          [](const clip_store::StoredRecord& r) { return r.tombstoned; }),
            static_cast<std::ptrdiff_t>(clip_store::kMaxTombstones));
  EXPECT_TRUE(b_->inspect().stored_bytes(held).empty());
  EXPECT_EQ(b_->backend->gets.count(held), 0u);
  for (int poll = 0; poll < 2; ++poll) {
    EXPECT_TRUE(b_->poll().tombstones.empty());
    EXPECT_EQ(b_->store()->writes(), writes + batches);
  }
}

// A writer copies a deleted clip back under an alias of its name ("0N", "+N", "00N"); only the
// canonical name is a clip, so the copy is never listed, delivered or ingested.
TEST_F(TwoDevices, ADeletedClipCannotComeBackUnderAnAliasOfItsName) {
  const std::string name = a_->capture("text/plain", "deleted for good", kT);
  ASSERT_EQ(b_->poll().clips.size(), 1u);
  const std::string sealed = read_file(clips() / name);
  ASSERT_TRUE(a_->engine->delete_clip(name));
  ASSERT_EQ(b_->poll().tombstones, std::vector<std::string>{name});

  for (const std::string& alias : {"0" + name, "00" + name, "+" + name}) {
    SCOPED_TRACE(alias);
    write_file(clips() / alias, sealed);
    const PollOutcome out = b_->poll();
    EXPECT_TRUE(out.clips.empty());
    EXPECT_EQ(b_->backend->gets.count(alias), 0u);
    auto ingested = b_->engine->ingest(alias, bytes_of(sealed));
    EXPECT_FALSE(ingested && *ingested);
  }
}

// A copy of a clip under a sibling name (same time and device, another random part) is that
// clip again, by whichever road it comes: never delivered twice, deleted with the clip, and
// still held back after a restart.
TEST_F(EngineTest, AClipIsOneClipWhateverNameItArrivesUnder) {
  enum class Road { PollBothAtOnce, PollOneAfterTheOther, Ingest };
  const struct {
    const char* what;
    Road road;
  } cases[] = {
      {"poll, both listed at once", Road::PollBothAtOnce},
      {"poll, the copy later", Road::PollOneAfterTheOther},
      {"ingest", Road::Ingest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = tmp_ / c.what;
    const fs::path clips_dir = dir / "clips";
    Device a(dir, dir / "a", kA);
    std::optional<Device> b(std::in_place, dir, dir / "b", kB);
    const std::string name = a.capture("text/plain", "one clip", kT);
    const std::string sealed = read_file(clips_dir / name);
    auto sibling = [&](std::string_view rand) {
      format::ClipName n = *format::parse_filename(name);
      n.rand = n.rand == rand ? "ffff" : std::string(rand);
      return n.to_filename();
    };
    const std::string copy = sibling("0001");
    const std::string later_copy = sibling("0002");
    // How many clips arrive when `as` comes by this case's road.
    auto arrive = [&](const std::string& as) -> std::size_t {
      if (c.road == Road::Ingest) {
        auto got = b->engine->ingest(as, bytes_of(sealed));
        EXPECT_TRUE(got) << got.error();
        return got && *got ? 1 : 0;
      }
      write_file(clips_dir / as, sealed);
      return b->poll().clips.size();
    };

    if (c.road == Road::PollBothAtOnce) write_file(clips_dir / copy, sealed);
    EXPECT_EQ(arrive(name), 1u);
    EXPECT_EQ(arrive(copy), 0u);

    ASSERT_TRUE(a.engine->delete_clip(name));
    std::vector<std::string> gone = b->poll().tombstones;
    std::sort(gone.begin(), gone.end());
    std::vector<std::string> both{name, copy};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(gone, both);  // whichever of the two was delivered, it goes
    EXPECT_EQ(arrive(later_copy), 0u);

    b.reset();
    b.emplace(dir, dir / "b", kB);
    EXPECT_TRUE(b->poll().clips.empty());
    EXPECT_EQ(arrive(copy), 0u);
    EXPECT_EQ(arrive(later_copy), 0u);
  }
}

// A clip the store kept from before a restart is known by its header when it is deleted, so a
// copy that turns up afterwards is held back too, by either road.
TEST_F(TwoDevices, ACopyOfAClipHeldBeforeARestartStaysDeletedWithIt) {
  const std::string name = a_->capture("text/plain", "kept across a restart", kT);
  const std::string sealed = read_file(clips() / name);
  auto got = b_->engine->ingest(name, bytes_of(sealed));
  ASSERT_TRUE(got && *got);
  b_.reset();
  b_.emplace(root(), tmp_ / "b", kB);
  ASSERT_TRUE(a_->engine->delete_clip(name));
  EXPECT_EQ(b_->poll().tombstones, std::vector<std::string>{name});

  const format::ClipName original = *format::parse_filename(name);
  auto sibling = [&](std::string rand) {
    format::ClipName n = original;
    n.rand = n.rand == rand ? "ffff" : std::move(rand);
    return n.to_filename();
  };
  auto ingested = b_->engine->ingest(sibling("0001"), bytes_of(sealed));
  ASSERT_TRUE(ingested) << ingested.error();
  EXPECT_FALSE(*ingested);
  write_file(clips() / sibling("0002"), sealed);
  EXPECT_TRUE(b_->poll().clips.empty());
}

// A clip under a key epoch this device never held is refused once, with its reason, and not
// read again: it is no file still arriving.
TEST_F(TwoDevices, AClipUnderAnUnknownKeyEpochIsReportedOnceAndNotReadAgain) {
  auto bytes = format::encode_clip_with_seq_at_epoch(
      key_of(8), kB, kT, 1, "text/plain", bytes_of("later key"), false, 7, base::system_random());
  ASSERT_TRUE(bytes);
  const std::string name = format::ClipName{kT, kB, "00aa"}.to_filename();
  write_file(clips() / name, std::string(bytes->begin(), bytes->end()));
  const PollOutcome first = a_->poll();
  EXPECT_TRUE(first.clips.empty());
  // The owner hears of the newer epoch, so it can look for the re-keyed vault.
  EXPECT_EQ(first.unknown_key_epoch, 7u);
  ASSERT_EQ(a_->errors.size(), 1u);
  EXPECT_NE(a_->errors[0].find(name), std::string::npos);
  EXPECT_NE(a_->errors[0].find("epoch 7"), std::string::npos);
  a_->backend->gets.clear();
  const PollOutcome again = a_->poll();
  EXPECT_TRUE(again.clips.empty());
  EXPECT_EQ(again.unknown_key_epoch, 0u);
  EXPECT_EQ(a_->backend->gets.count(name), 0u);
  EXPECT_EQ(a_->errors.size(), 1u);
}

}  // namespace
}  // namespace tolvarine_core::engine
