// A poll over a WebDAV server on loopback that takes each request and never answers: a stop, or
// the poll's deadline, cuts off the request in flight long before the request's own time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "support/fake_clock.hpp"
#include "support/gate.hpp"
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

struct Released {
  tolvarine_test::Gate& silence;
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
                                        EngineOptions{1 << 20, 100, false, false},
                                        base::system_clock(), base::system_random());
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
  // Holds every request until released.
  tolvarine_test::Gate silence_;
  HttpStub stub_{[this](const StubRequest&) {
    silence_.hold();
    return StubReply{503, {}, "late"};
  }};
  std::unique_ptr<SyncEngine> engine_;
};

TEST_F(SilentServer, AStopCutsOffTheRequestInFlight) {
  auto polled = std::async(std::launch::async, [&] { return engine_->poll(); });
  const Released released{silence_};  // before the future waits for the poll
  ASSERT_TRUE(silence_.wait_until_holding(kGenerous));
  engine_->request_stop();
  auto out = wait(polled);
  ASSERT_TRUE(out) << "the poll still waits on the server after its stop";
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().code(), Case::Cancelled);
}

TEST_F(SilentServer, ThePollsDeadlineCutsOffTheRequestInFlight) {
  auto polled = std::async(std::launch::async, [&] { return engine_->poll(); });
  const Released released{silence_};  // before the future waits for the poll
  ASSERT_TRUE(silence_.wait_until_holding(kGenerous));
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
