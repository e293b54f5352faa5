// The HTTP runtime over real loopback sockets, with a handler of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "web/body_channel.hpp"
#include "web/server.hpp"
#include "web/testing/loopback_client.hpp"

namespace tolvarine_core::web {
namespace {

using testing_support::Client;
using testing_support::listen_on_loopback;

// `extra` must hold whole header lines, each with its own CRLF, because the last "\r\n" is the
// blank line that ends the head. A partial line there would leave the head open.
std::string get(std::string_view path, std::string_view extra = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// Answers "/hold" only once released; streams "/stream" in pieces the test feeds; "/fail" cuts
// its stream short; anything else is answered at once with its path.
class TestHandler : public RequestHandler {
 public:
  explicit TestHandler(HttpServer& server) : server_(server) {}

  FirstLook first_look(const Request& head, const std::string&) override {
    FirstLook look;
    if (head.path == "/body") look.body_limit = 10;
    return look;
  }

  void handle(Request req, std::string peer, std::shared_ptr<void>,
              std::function<void(Response)> done) override {
    Response res;
    res.headers.add("content-type", "text/plain");
    if (req.path == "/hold") {
      std::lock_guard lock(mu_);
      held_.push_back(std::move(done));
      return;
    }
    if (req.path == "/stream" || req.path == "/fail") {
      auto [body, writer] = make_body_channel(
          2, [this](auto fn) { server_.post(std::move(fn)); }, server_.stopping());
      res.stream = body;
      // Six bytes are promised, "abc" and "def". On "/fail" only three are sent, so the client can
      // tell that the answer is incomplete.
      res.length = 6;
      const bool fail = req.path == "/fail";
      // `std::function` needs a copyable callable, so the writer sits behind a shared pointer. The
      // work goes to the pool because waiting at the gate on the server thread would stop every
      // connection.
      server_.run_blocking([w = std::make_shared<ChannelWriter>(std::move(writer)), fail, this] {
        w->push_blocking(Chunk{Chunk::Kind::kBytes, "abc", {}});
        std::unique_lock lock(mu_);
        gate_.wait(lock, [&] { return open_gate_; });
        // The lock is dropped before the push, which may block: holding `mu_` meanwhile would
        // stall `held`, `release_all` and new "/hold" requests.
        lock.unlock();
        w->push_blocking(fail ? Chunk{Chunk::Kind::kFailed, {}, {}}
                              : Chunk{Chunk::Kind::kBytes, "def", {}});
      });
      done(std::move(res));
      return;
    }
    res.body = req.path + (req.body ? " body=" + *req.body : "") +
               (req.body_over_limit ? " over" : "") + " from " + peer;
    done(std::move(res));
  }

  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void release_all() {
    // The callbacks are taken out under the lock but called without it, since one that led back
    // into `handle` would lock `mu_` a second time on the same thread.
    std::vector<std::function<void(Response)>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& done : held) {
      Response res;
      res.body = "released";
      done(std::move(res));
    }
  }
  void open_gate() {
    std::lock_guard lock(mu_);
    // The flag is set under the lock so that a worker between its check and its wait cannot miss
    // the wake-up. It stays set, so later streams pass straight through.
    open_gate_ = true;
    gate_.notify_all();
  }

 private:
  HttpServer& server_;
  std::mutex mu_;
  std::condition_variable gate_;
  bool open_gate_ = false;
  std::vector<std::function<void(Response)>> held_;
};

class HttpRuntime : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    server_ = std::make_unique<HttpServer>(limits);
    handler_ = std::make_shared<TestHandler>(*server_);
    const int fd = listen_on_loopback(port_);
    std::promise<std::string> ready;
    auto ready_f = ready.get_future();
    thread_ = std::thread([this, fd, &ready] {
      server_->run(fd, handler_, [&](std::string e) { ready.set_value(std::move(e)); });
    });
    // Blocks until `run` has reported from its own thread, so no client connects before serving
    // has begun. A failed start shows its text here.
    ASSERT_EQ(ready_f.get(), "");
  }
  void stop() {
    // A test that joined the thread itself comes through here again from `TearDown`, and a second
    // join would throw.
    if (!thread_.joinable()) return;
    server_->shutdown();
    thread_.join();
  }
  void TearDown() override {
    // Gate and held requests are released before `stop`: a pool worker waiting at the gate or an
    // unanswered request would otherwise still be pending during the drain.
    if (handler_) handler_->open_gate();
    if (handler_) handler_->release_all();
    stop();
  }
  // Waits until the handler holds `n` requests.
  void wait_held(std::size_t n) {
    while (handler_->held() < n) std::this_thread::yield();
  }

  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<TestHandler> handler_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(HttpRuntime, KeepAliveCarriesSeveralRequestsAndTheQueryStaysOffThePath) {
  start();
  Client c(port_);
  c.send(get("/a?x=1"));
  EXPECT_NE(c.read_until("from 127.0.0.1").find("/a from 127.0.0.1"), std::string::npos);
  c.send(get("/b"));
  EXPECT_NE(c.read_until("/b from").find("/b from 127.0.0.1"), std::string::npos);
}

TEST_F(HttpRuntime, ABodyIsReadOnlyThroughItsRoutesLimit) {
  start();
  {
    Client c(port_);
    c.send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_NE(c.read_until("from").find("/body body=hello from"), std::string::npos);
  }
  {
    Client c(port_);
    c.send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world");
    EXPECT_NE(c.read_until("from").find("/body over from"), std::string::npos);
    EXPECT_TRUE(c.read_to_close()) << "the rest of an unread body cannot be parsed as a request";
  }
}

TEST_F(HttpRuntime, ARequestHeadOverSixteenKilobytesIsNotServed) {
  start();
  Client c(port_);
  c.send(get("/a", "X-Big: " + std::string(17000, 'a') + "\r\n"));
  EXPECT_TRUE(c.read_to_close());
  EXPECT_EQ(c.received().find("from"), std::string::npos);
}

TEST_F(HttpRuntime, AHeadMustArriveInTimeOnceItHasBegunButAnUnusedConnectionWaitsForIdle) {
  ServerLimits limits;
  limits.head_timeout = std::chrono::milliseconds(100);
  limits.idle_limit = std::chrono::milliseconds(60'000);
  start(limits);
  Client started(port_);
  // No blank line follows, so the head has begun but never completes. With the idle limit at 60 s,
  // only the 100 ms head limit can close the connection this soon.
  started.send("GET /a HTTP/1.1\r\n");
  EXPECT_TRUE(started.read_to_close());
  Client quiet(port_);
  // 300 ms is three times the head limit: a clock started at accept would have closed this
  // connection by now.
  EXPECT_TRUE(quiet.silent_for(300)) << "no head begun: only the idle rule may close it";
}

TEST_F(HttpRuntime, AConnectionWithoutActivityIsClosedByTheIdleRule) {
  ServerLimits limits;
  limits.idle_limit = std::chrono::milliseconds(50);
  limits.tick = std::chrono::milliseconds(10);
  start(limits);
  Client c(port_);
  EXPECT_TRUE(c.read_to_close());
}

TEST_F(HttpRuntime, TheThirtyThirdConnectionWaitsUntilOneEnds) {
  start();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 32; ++i) {
    // Eight per address at most: spread them over loopback addresses.
    const std::string from = "127.0.0." + std::to_string(2 + i / 8);
    held.push_back(std::make_unique<Client>(port_, from.c_str()));
    held.back()->send(get("/hold"));
  }
  wait_held(32);
  Client late(port_, "127.0.1.1");
  ASSERT_TRUE(late.connected()) << "it waits in the listen queue";
  late.send(get("/late"));
  EXPECT_TRUE(late.silent_for(200));
  held.front().reset();  // one client goes away; its held request still holds the permit
  // Answering all 32 frees just the permit whose client has gone: the other 31 connections stay
  // open for further requests.
  handler_->release_all();
  EXPECT_NE(late.read_until("from").find("/late from 127.0.1.1"), std::string::npos);
}

TEST_F(HttpRuntime, NoMoreThanEightConnectionsComeFromOneAddress) {
  start();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Client>(port_, "127.0.0.9"));
    held.back()->send(get("/hold"));
  }
  // All eight must be in the handler before the ninth connects, or the limit might not yet be
  // reached.
  wait_held(8);
  Client ninth(port_, "127.0.0.9");
  ninth.send(get("/a"));
  EXPECT_TRUE(ninth.read_to_close());
  EXPECT_EQ(ninth.received(), "");
  Client other(port_, "127.0.0.10");
  other.send(get("/a"));
  EXPECT_NE(other.read_until("from").find("from 127.0.0.10"), std::string::npos);
}

TEST_F(HttpRuntime, AStreamedBodyArrivesInPiecesAndAFailureCutsItShort) {
  start();
  Client ok(port_);
  ok.send(get("/stream"));
  EXPECT_NE(ok.read_until("abc").find("Content-Length: 6"), std::string::npos);
  Client failing(port_);
  failing.send(get("/fail"));
  // "abc" must have arrived before the gate opens, so that the failure hits an answer already
  // under way, whose status line cannot be taken back.
  failing.read_until("abc");
  handler_->open_gate();
  EXPECT_NE(ok.read_until("abcdef").find("abcdef"), std::string::npos);
  EXPECT_TRUE(failing.read_to_close());
  EXPECT_EQ(failing.received().find("def"), std::string::npos);
}

TEST_F(HttpRuntime, ShutdownClosesIdleConnectionsAtOnceAndLetsAnAnswerFinish) {
  start();
  Client idle(port_);
  idle.send(get("/a"));
  idle.read_until("from");
  Client busy(port_);
  busy.send(get("/stream"));
  busy.read_until("abc");
  // `idle` has had its answer and is merely kept alive, so it has nothing to finish. `busy` has
  // three of its six bytes and gets the default 2 s drain for the rest.
  server_->shutdown();
  EXPECT_TRUE(idle.read_to_close());
  handler_->open_gate();
  EXPECT_TRUE(busy.read_to_close());
  EXPECT_NE(busy.received().find("abcdef"), std::string::npos);
  thread_.join();
}

TEST_F(HttpRuntime, AServerWhoseConnectionsStayBusyStopsAfterItsDrain) {
  ServerLimits limits;
  // Nothing answers "/hold" before the join, so only the end of the drain can let `run` return;
  // 100 ms keeps that wait short.
  limits.drain = std::chrono::milliseconds(100);
  start(limits);
  Client c(port_);
  c.send(get("/hold"));
  wait_held(1);
  server_->shutdown();
  thread_.join();  // returns although the held request never got its answer
  EXPECT_TRUE(c.read_to_close());
}

TEST(HttpRuntimeStart, AListenerThatCannotBeTakenOverIsReportedAndNothingServed) {
  HttpServer server;
  std::string report;
  // -1 is no descriptor. `run` comes back on this thread, so `report` is filled when it is
  // checked, and the null handler is not needed because nothing is served.
  server.run(-1, nullptr, [&](std::string e) { report = std::move(e); });
  EXPECT_EQ(report.rfind("listener: ", 0), 0u) << report;
}

}  // namespace
}  // namespace tolvarine_core::web
