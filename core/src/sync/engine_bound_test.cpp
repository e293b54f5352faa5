// How long a poll may take and how a stop reaches it: over a real folder whose reads take time
// on a fake clock or wait on a gate, the poll ends at its deadline with what it read, and a stop
// ends a poll in progress without handing anything back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "support/fake_clock.hpp"
#include "sync/engine.hpp"
#include "sync/engine_test_support.hpp"

namespace tolvarine_core::engine {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

// Every read takes `per_read` of the fake clock's time, and may wait on a gate first.
class SlowFolder final : public FolderFake {
 public:
  SlowFolder(backend::WatchedFolder inner, tolvarine_test::FakeClock& clock)
      : FolderFake(std::move(inner)), clock_(clock) {}
  Result<std::vector<std::string>> list() override {
    ++lists;
    return inner_.list();
  }
  Result<FileBytes> get(std::string_view name) override {
    if (gate) gate->hold(name);
    {
      std::lock_guard lock(mu_);
      ++reads[std::string(name)];
    }
    clock_.advance(per_read);
    return inner_.get(name);
  }
  std::map<std::string, int> read_counts() const {
    std::lock_guard lock(mu_);
    return reads;
  }

  std::chrono::milliseconds per_read{0};
  ReadGate* gate = nullptr;
  std::atomic<int> lists{0};

 private:
  tolvarine_test::FakeClock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, int> reads;
};

class PollBound : public EngineTest {
 protected:
  void SetUp() override {
    a_.emplace(root(), tmp_ / "a", kA);
    auto folder = backend::WatchedFolder::open(root());
    ASSERT_TRUE(folder) << folder.error();
    auto slow = std::make_unique<SlowFolder>(std::move(folder).value(), clock_);
    folder_ = slow.get();
    b_ = SyncEngine::new_with_keys(std::move(slow), keys_at(0), kB, default_options(),
                                   base::system_clock(), base::system_random());
    b_->set_clock(clock_);
  }

  tolvarine_test::FakeClock clock_;
  std::optional<Device> a_;
  SlowFolder* folder_ = nullptr;
  std::unique_ptr<SyncEngine> b_;
};

TEST_F(PollBound, APollEndsAtItsDeadlineAndTheNextOneReadsOn) {
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) {
    a_->capture("text/plain", "c" + std::to_string(i), kT + i);
    want.push_back("c" + std::to_string(i));
  }
  // Ten reads of 10 s each against a 35 s bound: far more than one poll may take.
  folder_->per_read = 10s;
  b_->set_poll_budget(PollBudget{1 << 20, 256, 35s});

  std::vector<std::string> got;
  auto first = b_->poll();
  ASSERT_TRUE(first) << first.error();
  EXPECT_GE(first->clips.size(), 1u);
  EXPECT_LT(first->clips.size(), 10u);
  for (const RemoteClip& c : first->clips) got.push_back(text_of(c.payload));
  for (int poll = 0; poll < 10 && got.size() < want.size(); ++poll) {
    auto next = b_->poll();
    ASSERT_TRUE(next) << next.error();
    for (const RemoteClip& c : next->clips) got.push_back(text_of(c.payload));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // What a deadline left unread was read later, once, and never counted as a failed read.
  for (const auto& [name, count] : folder_->read_counts()) EXPECT_EQ(count, 1) << name;
}

TEST_F(PollBound, AStopEndsAPollInProgressAndEveryLaterOne) {
  const std::string first = a_->capture("text/plain", "read before the stop", kT);
  const std::string second = a_->capture("text/plain", "held by the medium", kT + 1);
  ReadGate gate(/*let_through=*/1);
  folder_->gate = &gate;

  auto polled = std::async(std::launch::async, [&] { return b_->poll(); });
  ASSERT_TRUE(gate.wait_until_holding());
  b_->request_stop();
  EXPECT_TRUE(b_->stop_requested());
  gate.release();
  auto out = polled.get();
  ASSERT_FALSE(out) << "a stopped poll handed back " << out->clips.size() << " clip(s)";
  EXPECT_EQ(out.error().code(), Case::Cancelled);
  // Nothing it read was settled: the engine delivers nothing once it is being let go.
  EXPECT_FALSE(b_->knows_clip(first));
  EXPECT_FALSE(b_->knows_clip(second));

  const int lists = folder_->lists.load();
  auto later = b_->poll();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code(), Case::Cancelled);
  EXPECT_EQ(folder_->lists.load(), lists) << "a poll after the stop touched the medium";
}

}  // namespace
}  // namespace tolvarine_core::engine
