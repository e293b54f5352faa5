// The local store's writes and the engine's lock: a write runs without the lock, so that readers
// and settings go on during its fsyncs, while the changes of the store and of what the engine
// has settled queue behind it one at a time, each deciding on what the last one published. A
// write that fails leaves the engine as it was.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "support/wait.hpp"
#include "sync/engine.hpp"
#include "sync/engine_test_support.hpp"

namespace tolvarine_core::engine {
namespace {

using namespace test_support;
using tolvarine_test::wait_until;

bool waiters(const Device& d, std::size_t n) {
  return wait_until([&] { return d.inspect().waiting_for_store() == n; }, ReadGate::kLongest);
}

// A capture held in its first fsync; the same content captured meanwhile must wait for it, or
// both would be numbered 1 and neither would be a duplicate.
TEST_F(TwoDevices, ACaptureInItsFsyncHoldsUpOnlyTheStoreWritesBehindIt) {
  ReadGate gate;
  hold_store_fsync(*a_, gate);
  std::optional<Result<CaptureOutcome>> first;
  std::optional<Result<CaptureOutcome>> again;
  std::jthread capturing(
      [&] { first = a_->engine->capture_impl("text/plain", bytes_of("held"), kT, false); });
  ASSERT_TRUE(gate.wait_until_holding());

  // Readers, status and settings all take the lock and are done while the write is held.
  EXPECT_EQ(a_->inspect().store_seq(), 0u) << "published before it was durable";
  EXPECT_TRUE(a_->engine->sync_status().empty());
  EXPECT_FALSE(a_->engine->knows_clip(format::ClipName{kT, kB, "00aa"}.to_filename()));
  EXPECT_TRUE(a_->engine->remote_vault_pubs().empty());
  a_->engine->set_paused(true);
  EXPECT_TRUE(a_->engine->paused());
  a_->engine->set_paused(false);
  EXPECT_TRUE(gate.holding());

  std::jthread capturing_again(
      [&] { again = a_->engine->capture_impl("text/plain", bytes_of("held"), kT + 1, false); });
  ASSERT_TRUE(waiters(*a_, 1));
  EXPECT_TRUE(gate.holding());
  gate.release();
  capturing.join();
  capturing_again.join();

  ASSERT_TRUE(first && again);
  ASSERT_TRUE(*first) << first->error();
  ASSERT_TRUE(*again) << again->error();
  const auto* captured = std::get_if<Captured>(&**first);
  ASSERT_TRUE(captured);
  EXPECT_EQ(header_seq(captured->bytes), 1u);
  EXPECT_TRUE(a_->engine->knows_clip(captured->name));
  const auto* skipped = std::get_if<Skipped>(&**again);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, Skipped{SkipReason::Duplicate});
  EXPECT_EQ(a_->inspect().store_seq(), 1u);
  EXPECT_EQ(a_->inspect().stored_bytes(captured->name), captured->bytes);
}

// One clip arrives twice over the LAN while a poll reads it from the medium. The first ingest
// is held in its store write; the second, and the poll once it has read the clip, wait for it
// and then find the clip settled: it reaches the clipboard once.
TEST_F(TwoDevices, AClipInFlightToTheStoreIsDeliveredOnceWhateverElseBringsIt) {
  const std::string name = a_->capture("text/plain", "one", kT);
  const FileBytes file = a_->inspect().stored_bytes(name);
  ReadGate read;
  b_->backend->gate = &read;
  std::optional<Result<PollOutcome>> polled;
  std::jthread poller([&] { polled = b_->engine->poll(); });
  ASSERT_TRUE(read.wait_until_holding());

  ReadGate write;
  hold_store_fsync(*b_, write);
  std::optional<Result<std::optional<RemoteClip>>> first;
  std::optional<Result<std::optional<RemoteClip>>> second;
  std::jthread peer([&] { first = b_->engine->ingest(name, file); });
  ASSERT_TRUE(write.wait_until_holding());
  EXPECT_FALSE(b_->engine->knows_clip(name));
  std::jthread other_peer([&] { second = b_->engine->ingest(name, file); });
  ASSERT_TRUE(waiters(*b_, 1));
  read.release();  // the poll has the clip's bytes and comes to settle it
  ASSERT_TRUE(waiters(*b_, 2));
  EXPECT_TRUE(write.holding());
  write.release();
  peer.join();
  other_peer.join();
  poller.join();

  ASSERT_TRUE(first && second && polled);
  ASSERT_TRUE(*first) << first->error();
  ASSERT_TRUE(**first);
  EXPECT_EQ(text_of((**first)->payload), "one");
  ASSERT_TRUE(*second) << second->error();
  EXPECT_FALSE(**second);
  ASSERT_TRUE(*polled) << polled->error();
  EXPECT_TRUE((*polled)->clips.empty());
  EXPECT_TRUE(b_->engine->knows_clip(name));
  EXPECT_EQ(b_->inspect().stored_bytes(name), file);
  EXPECT_TRUE(b_->poll().clips.empty());
}

// Every step of either file a change writes, failed once: the capture or ingest fails, and the
// engine is as before, so the same clip goes through on the next try.
TEST_F(EngineTest, AFailedStoreWriteLeavesTheEngineAsBefore) {
  auto planted = format::encode_clip_with_seq_at_epoch(keys_at(0).current, kB, kT, 1, "text/plain",
                                                       bytes_of("from b"), false, 0,
                                                       base::system_random());
  ASSERT_TRUE(planted);
  const std::string remote = format::ClipName{kT, kB, "00aa"}.to_filename();
  int n = 0;
  for (const int write : {1, 2}) {  // the clip's record file, then the index
    for (int step = 1; step <= base::kAtomicWriteSteps; ++step) {
      SCOPED_TRACE(testing::Message() << "write " << write << ", step " << step);
      Device d(root(), tmp_ / ("d" + std::to_string(n++)), kA);
      d.faults.fail_at_step = step;
      d.faults.only_write = write;
      EXPECT_FALSE(d.engine->capture_impl("text/plain", bytes_of("t"), kT, false));
      EXPECT_FALSE(d.engine->ingest(remote, *planted));
      d.faults = {};
      EXPECT_EQ(d.inspect().store_seq(), 0u);
      EXPECT_FALSE(d.engine->knows_clip(remote));

      // Not a duplicate of the failed capture, and numbered as if it had never been.
      auto again = d.engine->capture_impl("text/plain", bytes_of("t"), kT, false);
      ASSERT_TRUE(again) << again.error();
      const auto* captured = std::get_if<Captured>(&*again);
      ASSERT_TRUE(captured);
      EXPECT_EQ(header_seq(captured->bytes), 1u);
      auto ingested = d.engine->ingest(remote, *planted);
      ASSERT_TRUE(ingested) << ingested.error();
      ASSERT_TRUE(*ingested);
      EXPECT_EQ(text_of((*ingested)->payload), "from b");
      EXPECT_TRUE(d.engine->knows_clip(remote));
    }
  }
}

}  // namespace
}  // namespace tolvarine_core::engine
