/*
 * Runs the back-end writer and the peer fetches with real threads, the writer against a real
 * folder in a temporary directory. A test closes the folder's gate or arms failures, queues
 * writes, then judges by return values, the count of put calls, the captured log, the shared error
 * state and the files on disk. The writer takes entries on its own thread, so a test that depends
 * on which entry is in flight first waits for the put count to show it. The fetch test needs no
 * folder: a stub mesh answers and the results come back over the control channel.
 */
#include "sync_loop/backend_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "sync/watched_folder.hpp"

namespace tolvarine_desktop::sync_loop {
namespace {

namespace backend = tolvarine_core::backend;
using namespace std::chrono_literals;
using tolvarine_core::Result;

// A real shared folder whose writes can be held at a gate or made to fail a few times, as a
// hung network mount or a flaky server would.
class GatedFolder final : public backend::SyncBackend {
 public:
  explicit GatedFolder(backend::WatchedFolder folder) : folder_(std::move(folder)) {}

  // Holds back puts that have yet to pass the gate; one already past it goes on to the folder. No
  // notify is needed, since waiters wait for the opening alone.
  void close_gate() { std::lock_guard l(mu_); open_ = false; }
  void open_gate() {
    { std::lock_guard l(mu_); open_ = true; }
    cv_.notify_all();
  }
  void fail_next(int n) { std::lock_guard l(mu_); failures_ = n; }
  int puts() const { std::lock_guard l(mu_); return puts_; }

  Result<void> put(std::string_view name, const backend::FileBytes& bytes) override {
    {
      std::unique_lock l(mu_);
      // Counted before the gate, so a put that is still held already shows in `puts()`. The tests
      // use this to know that the writer has taken an entry off its queue.
      ++puts_;
      // The wait lets go of `mu_`, so the test thread can still read the count or open the gate
      // meanwhile.
      cv_.wait(l, [&] { return open_; });
      if (failures_ > 0) {
        --failures_;
        // An I/O error is neither a refused name nor a malformed clip, so the writer treats it as
        // passing and retries.
        return tolvarine_core::fail(tolvarine_core::Error::io_errno(5, "write clip"));
      }
    }
    return folder_.put(name, bytes);
  }
  Result<void> overwrite_clip(std::string_view n, const backend::FileBytes& b) override {
    return folder_.overwrite_clip(n, b);
  }
  Result<std::vector<std::string>> list() override { return folder_.list(); }
  Result<backend::FileBytes> get(std::string_view n) override { return folder_.get(n); }
  Result<void> remove(std::string_view n) override { return folder_.remove(n); }
  Result<void> put_watermark(std::string_view d, const backend::FileBytes& b) override {
    return folder_.put_watermark(d, b);
  }
  Result<std::vector<backend::Watermark>> list_watermarks() override {
    return folder_.list_watermarks();
  }
  std::optional<std::filesystem::path> local_clips_dir() const override {
    return folder_.local_clips_dir();
  }
  Result<std::optional<backend::FileBytes>> read_root_file(std::string_view p,
                                                           std::uint64_t cap) const override {
    return folder_.read_root_file(p, cap);
  }
  Result<void> write_root_file(std::string_view p, const backend::FileBytes& b,
                               backend::RootWrite how) const override {
    return folder_.write_root_file(p, b, how);
  }
  std::string shown_root_file(std::string_view p) const override {
    return folder_.shown_root_file(p);
  }
  std::optional<std::string_view> older_vault_file() const override {
    return folder_.older_vault_file();
  }

 private:
  backend::WatchedFolder folder_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int failures_ = 0;
  int puts_ = 0;
};

// Distinct for each `i`, and of a form the folder accepts: 1 gives
// "1700000000001-0a1b2c3d-00ff.tvr".
std::string clip_name(int i) {
  return std::to_string(1700000000000 + i) + "-0a1b2c3d-00ff.tvr";
}

class BackendWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = backend::WatchedFolder::open(dir_.path());
    ASSERT_TRUE(folder.has_value()) << folder.error();
    medium_ = std::make_shared<GatedFolder>(std::move(*folder));
  }
  std::unique_ptr<BackendWriter> start(WriterOptions options = {}) {
    auto writer = BackendWriter::start(medium_, shared_, clock_, std::move(options));
    EXPECT_TRUE(writer.has_value());
    // A function that returns a value can't use ASSERT, so a failed start is reported above and
    // comes back as null.
    return writer ? std::move(*writer) : nullptr;
  }
  bool on_disk(int i) const { return std::filesystem::exists(dir_.path() / "clips" / clip_name(i)); }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempDir dir_;
  std::shared_ptr<GatedFolder> medium_;
  tolvarine_test::FakeClock clock_;  // only dates the errors shown
  Shared shared_;
};

TEST_F(BackendWriterTest, BlockedStoreQueues64ThenRefusesVisiblyAndStopWritesTheQueue) {
  ASSERT_TRUE(backend::check_entry_name(clip_name(0)).has_value());
  medium_->close_gate();
  auto writer = start();
  ASSERT_EQ(writer->try_write(clip_name(0), {1}), Queued::Yes);
  // Clip 0 must have left the queue before it is filled. Were it still waiting, it would take one
  // of the 64 places and clip 64 would be refused.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return medium_->puts() == 1; }, 5s));
  for (int i = 1; i <= 64; ++i) ASSERT_EQ(writer->try_write(clip_name(i), {2}), Queued::Yes) << i;
  EXPECT_EQ(writer->try_write(clip_name(65), {3}), Queued::Full);
  EXPECT_TRUE(shared_.last_error.get().has_value());
  EXPECT_EQ(shared_.last_error_kind.get(), tolvarine_core::ErrorKind::Storage);
  EXPECT_EQ(log_.count("dropped the write of clip " + clip_name(65)), 1u);

  medium_->open_gate();
  // Waits for all 65 accepted writes, the one in flight and the 64 queued. From here on the writer
  // is closing, hence `Gone` below.
  writer->stop();
  for (int i = 0; i <= 64; ++i) EXPECT_TRUE(on_disk(i)) << i;
  EXPECT_FALSE(on_disk(65));
  EXPECT_EQ(writer->try_write(clip_name(66), {4}), Queued::Gone);
}

TEST_F(BackendWriterTest, StopWaitIsBoundedWhenTheStoreNeverAnswers) {
  medium_->close_gate();
  WriterOptions options;
  options.stop_wait = 200ms;
  auto writer = start(options);
  ASSERT_EQ(writer->try_write(clip_name(0), {1}), Queued::Yes);
  ASSERT_EQ(writer->try_write(clip_name(1), {1}), Queued::Yes);
  const auto t0 = std::chrono::steady_clock::now();
  writer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // One in flight plus one queued, or both still queued if the thread has not woken yet: the sum
  // is 2 either way.
  EXPECT_EQ(log_.count("did not take 2 queued clip write(s)"), 1u);
  medium_->open_gate();  // lets the left-behind thread end
  // The writer's state shares the folder and the thread holds that state, so a count of 1 means
  // the thread is through with both. Clip 0 is not checked below, because its held put still goes
  // through once the gate opens.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return medium_.use_count() == 1; }, 5s));
  EXPECT_FALSE(on_disk(1));
}

TEST_F(BackendWriterTest, FailedWriteIsLoggedShownAndRetried) {
  medium_->fail_next(2);
  WriterOptions options;
  options.backoff = {10ms, 10ms, 10ms};
  auto writer = start(options);
  ASSERT_EQ(writer->try_write(clip_name(0), {1}), Queued::Yes);
  writer->stop();
  EXPECT_TRUE(on_disk(0));
  // Two failed attempts, then the one that succeeds. Stopping does not cut the back-offs short as
  // long as `stop_wait` has not run out.
  EXPECT_EQ(medium_->puts(), 3);
  EXPECT_EQ(log_.count("to the shared store failed"), 2u);
  // A later success does not clear the error that was shown.
  EXPECT_TRUE(shared_.last_error.get().has_value());
}

TEST_F(BackendWriterTest, RefusedNameIsNotRetried) {
  auto writer = start();
  ASSERT_EQ(writer->try_write("../outside.tvr", {1}), Queued::Yes);
  writer->stop();
  // The name is refused by the folder, not by the queue, so one put is counted; a retry would make
  // it two.
  EXPECT_EQ(medium_->puts(), 1);
  EXPECT_EQ(log_.count("gave up writing clip ../outside.tvr"), 1u);
  EXPECT_TRUE(shared_.last_error.get().has_value());
}

TEST_F(BackendWriterTest, GivesUpAfterTheLastBackoffAndAlreadyExistsCountsAsDone) {
  WriterOptions options;
  options.backoff = {5ms};
  auto writer = start(options);
  ASSERT_EQ(writer->try_write(clip_name(0), {1}), Queued::Yes);
  ASSERT_EQ(writer->try_write(clip_name(0), {9}), Queued::Yes);  // exists: no error, no retry
  // Both writes must be settled before failures are armed, or one of them could use up a failure.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return writer->backlog() == 0; }, 5s));
  EXPECT_FALSE(shared_.last_error.get().has_value());
  EXPECT_EQ(medium_->puts(), 2);

  medium_->fail_next(5);
  ASSERT_EQ(writer->try_write(clip_name(1), {1}), Queued::Yes);
  writer->stop();
  // One back-off means two attempts: the 2 puts from before plus 2 failed ones, with 3 of the 5
  // armed failures left over.
  EXPECT_EQ(medium_->puts(), 4);
  EXPECT_EQ(log_.count("gave up writing clip " + clip_name(1)), 1u);
  EXPECT_FALSE(on_disk(1));
}

// "Delete everywhere" must not be outlived by a write still waiting: queued writes are dropped,
// the one in flight settles first (so the clear lists it) and its retries stop.
TEST_F(BackendWriterTest, DiscardDropsTheQueueAndWaitsForTheWriteInFlight) {
  medium_->close_gate();
  auto writer = start();
  ASSERT_EQ(writer->try_write(clip_name(0), {1}), Queued::Yes);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return medium_->puts() == 1; }, 5s));
  ASSERT_EQ(writer->try_write(clip_name(1), {1}), Queued::Yes);
  ASSERT_EQ(writer->try_write(clip_name(2), {1}), Queued::Yes);
  std::jthread opener([&] {
    std::this_thread::sleep_for(100ms);
    medium_->open_gate();
  });
  // Blocks until the opener lets clip 0 through, well within the default two seconds. Clip 0 is
  // not among the names returned, since it was in flight and not queued.
  EXPECT_EQ(writer->discard_pending(), (std::vector<std::string>{clip_name(1), clip_name(2)}));
  EXPECT_TRUE(on_disk(0));
  EXPECT_EQ(writer->backlog(), 0u);

  WriterOptions slow;
  slow.backoff = {30s, 30s};
  // The new writer starts before the assignment destroys the old one, which stops it; its queue is
  // already empty.
  writer = start(slow);
  medium_->fail_next(5);
  ASSERT_EQ(writer->try_write(clip_name(3), {1}), Queued::Yes);
  // The line is logged with the writer's lock held until the back-off begins, so the discard below
  // is sure to meet the 30 s wait.
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return log_.count("failed (attempt 1)") == 1; }, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(writer->discard_pending().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The time check alone would also pass if the discard had merely run out its two seconds; this
  // line shows that the back-off itself was cut short.
  EXPECT_EQ(log_.count("gave up writing clip " + clip_name(3)), 1u);
  writer->stop();
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(on_disk(i)) << i;
}

class RecordingMesh final : public DesktopMesh {
 public:
  void broadcast(std::string, SharedBytes) override {}
  void sync_now() override {}
  void marker_event(MarkerEvent) override {}
  void marker_seed(std::vector<MarkerEvent>) override {}
  // One name has a copy, the others have none, so both kinds of answer can be told apart.
  std::optional<Bytes> fetch_clip_from_any_peer(const std::string& name) override {
    if (name == "known") return Bytes{7};
    return std::nullopt;
  }
};

TEST(SecondCopyFetches, AtMostThreeEachAnsweringOnTheControlChannel) {
  auto [sender, receiver] = tolvarine_core::base::channel<Control>();
  auto mesh = std::make_shared<RecordingMesh>();
  ASSERT_TRUE(start_second_copy_fetches(mesh, sender, {"known", "b", "c", "d"}).has_value());
  // Keyed by name, because the fetch threads may answer in any order.
  std::map<std::string, std::optional<Bytes>> got;
  for (int i = 0; i < 3; ++i) {
    auto m = receiver.recv_for(5s);
    ASSERT_TRUE(m.has_value());
    auto& copy = std::get<control::SecondCopy>(*m);
    got[copy.name] = copy.bytes;
  }
  // Checked before the lookups below: `got["b"]` would insert an empty entry for a missing name
  // and so hide a lost answer.
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got["known"], Bytes{7});
  EXPECT_EQ(got["b"], std::nullopt);
  EXPECT_FALSE(got.contains("d"));
  // A fourth fetch would send its answer here, even an empty one.
  EXPECT_FALSE(receiver.recv_for(100ms).has_value());

  // No mesh: nothing fetched.
  ASSERT_TRUE(start_second_copy_fetches(nullptr, sender, {"x"}).has_value());
  EXPECT_FALSE(receiver.recv_for(50ms).has_value());
}

}  // namespace
}  // namespace tolvarine_desktop::sync_loop
