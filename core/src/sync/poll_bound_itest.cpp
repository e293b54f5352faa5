// A poll over a WebDAV server on loopback that takes each request and never answers: a stop, or
// the poll's deadline, cuts off the request in flight long before the request's own time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/random.hpp"
#include "base/clock.hpp"
#include "support/fake_clock.hpp"
#include "support/http_stub.hpp"
#include "sync/engine.hpp"
#include "sync/webdav.hpp"

namespace tolvarine_core::engine {
namespace {

using namespace std::chrono_literals;
using tolvarine_test::HttpStub;
using tolvarine_test::StubReply;
using tolvarine_test::StubRequest;

// Far beyond anything the test waits for: only a cut-off can end a request in time.
constexpr auto kRequestLimit = std::chrono::minutes(10);
constexpr auto kGenerous = std::chrono::seconds(30);

// Holds every request until released; counts those that arrived.
class Silence {
 public:
  StubReply hold(const StubRequest&) {
    std::unique_lock lock(mu_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return StubReply{503, {}, "late"};
  }
  bool wait_for_request() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kGenerous, [&] { return arrived_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool released_ = false;
};

struct Released {
  Silence& silence;
  ~Released() { silence.release(); }
};

class SilentServer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub_.ok());
    webdav::Options options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
    auto dav = std::make_unique<webdav::WebDav>(
        webdav::WebDav::connect_read_only(stub_.url("/dav"), "user", "pw", options));
    crypto::VaultKeys keys{crypto::Key(std::array<std::uint8_t, crypto::kKeyLen>{}), 0, {}};
    engine_ = SyncEngine::new_with_keys(std::move(dav), std::move(keys), "0b0b0b0b",
                                        EngineOptions{1 << 20, 100, false, false}, base::system_clock(), base::system_random());
    engine_->set_clock(clock_);
  }
  void TearDown() override {
    // The stub serves one connection at a time: let it go, so that a poll this test failed to
    // cut off still ends and the stub can stop.
    silence_.release();
  }

  // The poll, once it ended within the generous bound; none when it did not.
  std::optional<Result<PollOutcome>> wait(std::future<Result<PollOutcome>>& polled) {
    if (polled.wait_for(kGenerous) != std::future_status::ready) return std::nullopt;
    return polled.get();
  }

  tolvarine_test::FakeClock clock_;
  Silence silence_;
  HttpStub stub_{[this](const StubRequest& r) { return silence_.hold(r); }};
  std::unique_ptr<SyncEngine> engine_;
};

TEST_F(SilentServer, AStopCutsOffTheRequestInFlight) {
  auto polled = std::async(std::launch::async, [&] { return engine_->poll(); });
  const Released released{silence_};  // before the future waits for the poll
  ASSERT_TRUE(silence_.wait_for_request());
  engine_->request_stop();
  auto out = wait(polled);
  ASSERT_TRUE(out) << "the poll still waits on the server after its stop";
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().code(), Case::Cancelled);
}

TEST_F(SilentServer, ThePollsDeadlineCutsOffTheRequestInFlight) {
  auto polled = std::async(std::launch::async, [&] { return engine_->poll(); });
  const Released released{silence_};  // before the future waits for the poll
  ASSERT_TRUE(silence_.wait_for_request());
  clock_.advance(PollBudget{}.time + 1s);
  auto out = wait(polled);
  ASSERT_TRUE(out) << "the poll still waits on the server past its deadline";
  // A medium too slow to list its clips in time: worth another try, not a broken setup.
  ASSERT_FALSE(*out);
  EXPECT_TRUE(out->error().is_transient()) << out->error();
  EXPECT_FALSE(engine_->stop_requested());
}

}  // namespace
}  // namespace tolvarine_core::engine
