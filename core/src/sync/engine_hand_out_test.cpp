// A capture handed out before its store write is durable: when it leaves, what a failed sync
// keeps, and what a process killed on the way leaves for the next start.
#include <sys/wait.h>

#include <csignal>
#include <functional>
#include <thread>

#include "support/wait.hpp"
#include "sync/engine_test_support.hpp"

namespace tolvarine_core::engine {
namespace {

using namespace test_support;
using tolvarine_test::wait_until;

std::size_t rows_named(const clip_store::ClipStore& store, const std::string& name) {
  return static_cast<std::size_t>(std::count_if(store.records().begin(), store.records().end(),
                                                [&](const auto& r) { return r.id == name; }));
}

std::size_t record_files(const fs::path& store_dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(store_dir / clip_store::kRecordsDirName, ec)) {
    if (e.path().filename().string().front() != '.') ++n;
  }
  return n;
}

// The peer's side of a hand-out: the clip in the shared medium, where the other device reads it.
HandOut into_medium(Device& d, std::optional<Captured>& out) {
  return [&d, &out](const Captured& c) {
    out = c;
    EXPECT_TRUE(d.backend->put(c.name, c.bytes));
  };
}

TEST_F(TwoDevices, AHandedOutCaptureLeavesWhileItsStoreWriteIsInItsFsync) {
  ReadGate gate;
  hold_store_fsync(*a_, gate);
  std::atomic<bool> handed{false};
  std::optional<Result<CaptureOutcome>> outcome;
  std::jthread capturing([&] {
    outcome = a_->engine->capture_impl("text/plain", bytes_of("early"), kT, false, false,
                                       [&](const Captured&) { handed = true; });
  });
  ASSERT_TRUE(gate.wait_until_holding());
  EXPECT_TRUE(wait_until([&] { return handed.load(); }, ReadGate::kLongest))
      << "handed out only after the store's fsyncs";
  EXPECT_TRUE(gate.holding());
  EXPECT_EQ(a_->inspect().store_seq(), 0u) << "published before it was durable";
  gate.release();
  capturing.join();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error();
  EXPECT_EQ(a_->inspect().store_seq(), 1u);
  EXPECT_TRUE(a_->errors.empty());
}

// A step that fails before the hand-out fails the capture as before; one after it cannot call
// the clip back, so the capture stands, the error is recorded and the next write keeps it.
TEST_F(EngineTest, AStoreStepThatFailsAfterTheHandOutKeepsTheCapture) {
  struct Case {
    int write;  // 1 the record file, 2 the index
    int step;
    bool handed;
  };
  const Case cases[] = {
      {1, 1, false}, {1, 2, false}, {1, 4, false}, {2, 1, false}, {2, 2, false},
      {1, 3, true},  {1, 5, true},  {2, 3, true},  {2, 4, true},  {2, 5, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "write " << c.write << ", step " << c.step);
    const fs::path data = tmp_ / ("d" + std::to_string(n++));
    std::optional<std::string> name;
    {
      Device d(root(), data, kA);
      d.faults.fail_at_step = c.step;
      d.faults.only_write = c.write;
      std::optional<Captured> out;
      auto first = d.engine->capture_impl("text/plain", bytes_of("one"), kT, false, false,
                                          into_medium(d, out));
      d.faults = {};
      EXPECT_EQ(out.has_value(), c.handed);
      EXPECT_EQ(first.has_value(), c.handed);
      if (c.handed) {
        name = out->name;
        ASSERT_EQ(d.errors.size(), 1u);
        EXPECT_EQ(d.errors[0].rfind("store captured clip: ", 0), 0u) << d.errors[0];
        EXPECT_EQ(d.inspect().store_seq(), 1u);
        EXPECT_TRUE(d.engine->knows_clip(*name));
        EXPECT_EQ(d.inspect().stored_bytes(*name), out->bytes);
      } else {
        EXPECT_EQ(d.inspect().store_seq(), 0u);
        EXPECT_TRUE(d.errors.empty());
      }
      // Not a duplicate of a capture that failed, a duplicate of one that stands.
      auto again = d.engine->capture_impl("text/plain", bytes_of("one"), kT + 1, false, false,
                                          [](const Captured&) {});
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(std::holds_alternative<Skipped>(*again), c.handed);
      auto next = d.engine->capture_impl("text/plain", bytes_of("two"), kT + 2, false, false,
                                         [](const Captured&) {});
      ASSERT_TRUE(next) << next.error();
      ASSERT_TRUE(std::holds_alternative<Captured>(*next));
      EXPECT_EQ(header_seq(std::get<Captured>(*next).bytes), 2u);
    }
    Device reopened(root(), data, kA);
    ASSERT_TRUE(reopened.store());
    const clip_store::ClipStore& store = *reopened.store();
    EXPECT_EQ(store.this_device_seq(), 2u);
    EXPECT_EQ(store.records().size(), 2u);
    if (name) {
      EXPECT_EQ(rows_named(store, *name), 1u);
      EXPECT_FALSE(reopened.inspect().stored_bytes(*name).empty());
    }
    std::error_code ec;
    fs::remove_all(root() / "clips", ec);
  }
}

// Freeing the record a capture pushes out of a full store costs milliseconds for a large one:
// the capture returns first and its caller frees it afterwards.
TEST_F(EngineTest, ACaptureIntoAFullStoreReturnsBeforeTheRecordItPushedOutIsFreed) {
  Device d(root(), tmp_ / "full", kA);
  const auto capture = [&](std::uint64_t i) {
    const std::string text = "clip " + std::to_string(i);
    auto out = d.engine->capture_impl("text/plain", bytes_of(text), kT + i, false, false,
                                      [](const Captured&) {});
    EXPECT_TRUE(out) << out.error();
  };
  for (std::uint64_t i = 0; i < clip_store::kDefaultCapacity; ++i) capture(i);
  d.engine->free_dropped_records();
  ASSERT_EQ(record_files(d.store_dir()), clip_store::kDefaultCapacity);

  capture(clip_store::kDefaultCapacity);
  EXPECT_EQ(d.store()->records().size(), clip_store::kDefaultCapacity);
  EXPECT_EQ(record_files(d.store_dir()), clip_store::kDefaultCapacity + 1)
      << "the pushed-out record was freed before the capture returned";
  d.engine->free_dropped_records();
  EXPECT_EQ(record_files(d.store_dir()), clip_store::kDefaultCapacity);
}

// A capture is numbered once and held once, whatever moment of its write the process dies at:
// the device's next start finishes it, its next clip takes the next number, and the other
// device that already has the clip from the medium gets it once.
TEST_F(EngineTest, ACaptureKilledAfterItsHandOutIsHeldOnceAfterRestart) {
  enum class Kill { InTheHandOut, BeforeTheFreeing };
  struct Case {
    Kill kill;
    int before;  // clips captured and settled first
  };
  // 100 first fill the store, so that the last one pushes the oldest out.
  const Case cases[] = {{Kill::InTheHandOut, 0}, {Kill::InTheHandOut, 2},
                        {Kill::BeforeTheFreeing, static_cast<int>(clip_store::kDefaultCapacity)}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kill " << static_cast<int>(c.kill) << ", after "
                                    << c.before);
    // A medium of its own: the watermarks of one case would number the next.
    const fs::path medium_root = tmp_ / ("root" + std::to_string(n));
    const fs::path data = tmp_ / ("killed" + std::to_string(n));
    const fs::path peer = tmp_ / ("peer" + std::to_string(n++));
    const fs::path named = data / "handed-out";
    const std::uint64_t start = kT + 1'000'000 * static_cast<std::uint64_t>(n);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only plain steps here: no gtest assertion may end this process but the kill.
      Device d(medium_root, data, kA);
      for (int i = 0; i < c.before; ++i) {
        const std::string text = "before " + std::to_string(i);
        auto out = d.engine->capture_impl(
            "text/plain", bytes_of(text), start + static_cast<std::uint64_t>(i), false, false,
            [&](const Captured& h) { (void)d.backend->put(h.name, h.bytes); });
        if (!out || !std::holds_alternative<Captured>(*out)) _exit(3);
        d.engine->free_dropped_records();
      }
      auto out = d.engine->capture_impl(
          "text/plain", bytes_of("the last"), start + 500'000, false, false,
          [&](const Captured& h) {
            if (!d.backend->put(h.name, h.bytes)) _exit(4);
            write_file(named, h.name);
            if (c.kill == Kill::InTheHandOut) std::raise(SIGKILL);
          });
      if (!out) _exit(5);
      std::raise(SIGKILL);  // before the records it pushed out are freed
      _exit(6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "child ended with " << status;
    const std::string name = read_file(named);
    const auto medium = read_file(medium_root / "clips" / name);
    const std::vector<std::uint8_t> sent(medium.begin(), medium.end());
    const std::uint64_t last_seq = static_cast<std::uint64_t>(c.before) + 1;

    Device b(medium_root, peer, kB);
    auto first = b.poll();
    ASSERT_EQ(first.clips.size(), static_cast<std::size_t>(c.before) + 1);
    EXPECT_EQ(first.clips.back().name, name);

    Device again(medium_root, data, kA);
    ASSERT_TRUE(again.store());
    const clip_store::ClipStore& store = *again.store();
    EXPECT_EQ(store.this_device_seq(), last_seq);
    EXPECT_EQ(rows_named(store, name), 1u);
    EXPECT_EQ(again.inspect().stored_bytes(name), sent);
    const std::size_t held = std::min<std::size_t>(last_seq, clip_store::kDefaultCapacity);
    EXPECT_EQ(store.records().size(), held);
    EXPECT_EQ(record_files(again.store_dir()), held) << "a record file left over or missing";
    EXPECT_FALSE(fs::exists(again.store_dir() / ("." + std::string(clip_store::kStoreFileName) +
                                                 std::string(clip_store::kStagedSuffix))));

    // Its own clip, from the medium or from the peer, is never taken as news.
    EXPECT_TRUE(again.poll().clips.empty());
    auto ingested = again.engine->ingest(name, sent);
    ASSERT_TRUE(ingested) << ingested.error();
    EXPECT_FALSE(*ingested);

    // The next clip takes the next number, and the peer gets that one alone.
    std::optional<Captured> next;
    auto after = again.engine->capture_impl("text/plain", bytes_of("after restart"),
                                            start + 600'000, false, false,
                                            into_medium(again, next));
    ASSERT_TRUE(after) << after.error();
    ASSERT_TRUE(next);
    EXPECT_EQ(header_seq(next->bytes), last_seq + 1);
    auto second = b.poll();
    ASSERT_EQ(second.clips.size(), 1u);
    EXPECT_EQ(second.clips[0].name, next->name);
    EXPECT_EQ(second.clips[0].header.seq, last_seq + 1);
  }
}

}  // namespace
}  // namespace tolvarine_core::engine
