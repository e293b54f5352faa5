// The LAN rung against real avahi-daemons, one per network namespace of a private lab on one
// bridge: what an advert looks like to another host, which adverts a search takes, and the
// application's send and receive steps meeting over it, a send finding nobody there and
// moving on to the next rung, and steps with no way to be found there moving on at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "account/client.hpp"
#include "account/http.hpp"
#include "base/random.hpp"
#include "support/netns.hpp"
#include "support/rung_devices.hpp"
#include "transfers/ladders.hpp"
#include "transfers/lan_rung.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace mdns = platform::mdns;
namespace filesend = tolvarine_core::filesend;
namespace account = tolvarine_core::account;
using namespace std::chrono_literals;
using tolvarine_core::Result;
using tolvarine_core::vault::DeviceKeypair;
using tolvarine_test::NetLab;

// Probing and announcing take a second or so; a loaded machine takes longer.
constexpr auto kHeard = 45s;
// The rung's settings and searches get the limit as 45,000 ms; kHeard itself serves the deadlines
// of the test's own waits and the time bound of the last test.
constexpr auto kHeardMs = std::chrono::duration_cast<std::chrono::milliseconds>(kHeard);

// A service that is never reached: every request fails at once, and is counted.
class Unreachable final : public account::HttpTransport {
 public:
  // The count goes up before the failure is returned, so a count of zero proves that a step made
  // no request at all, not merely that none succeeded.
  Result<account::HttpReply> exchange(const account::HttpRequest& request) override {
    ++requests;
    return tolvarine_core::fail(tolvarine_core::error::Case::Api, request.url + ": refused");
  }
  std::atomic<int> requests{0};
};

// Each call draws a fresh random key pair, so no test may rely on a particular fingerprint. A
// failed generation would throw from value() and fail the test.
DeviceKeypair new_device() {
  return DeviceKeypair::generate(tolvarine_core::base::system_random()).value();
}

// The key array type serves here for the private half as well. Exactly out.size() bytes are
// copied, so the secret view must hold at least that many.
filesend::noise::PublicKey private_of(const DeviceKeypair& d) {
  filesend::noise::PublicKey out{};
  std::copy_n(d.secret_view().begin(), out.size(), out.begin());
  return out;
}

// Two nodes, 0 and 1, each with its own daemon, plus the service, counters and log that the
// ladders of one test share. lab_ is declared first and so destroyed last, after the other
// members; a test's local adverts, watches and ladders are gone before any of them.
class LanRungLab : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests use lab_ and
  // both daemons without checking them again.
  void SetUp() override {
    std::string why;
    if (!NetLab::available(why)) GTEST_SKIP() << why;
    lab_ = std::make_unique<NetLab>(2);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(lab_->node(i).start_avahi()) << lab_->node(i).error();
    }
  }

  NetLab::Node& node(std::size_t i) { return lab_->node(i); }
  // The bus address is read once, here, and every call of the factory creates a new responder on
  // it. The daemon is reached through that address, so a caller need not enter the node's
  // namespace to advertise or search; only the steps that open connections are wrapped in
  // in_netns.
  ResponderFactory responders(std::size_t i) {
    return [bus = node(i).bus_address()] { return mdns::Responder::create(bus); };
  }

  // The test's own browse on node `i`: waits for the first resolution `want` accepts, with
  // what went by kept for failure messages.
  struct Watch {
    std::shared_ptr<mdns::Responder> responder;
    tolvarine_core::base::Receiver<mdns::BrowseEvent> events;
    // The browse lives as long as its responder, so the watch holds both and ends the responder
    // when the test lets go of it, also when an assertion returns early.
    ~Watch() { responder->shutdown(); }
  };
  // Null if either the responder or the browse cannot start; each test asserts on the pointer
  // before it waits on it.
  std::unique_ptr<Watch> watch(std::size_t i) {
    auto r = mdns::Responder::create(node(i).bus_address());
    if (!r) return nullptr;
    auto events = (*r)->browse(kLanServiceType);
    if (!events) return nullptr;
    return std::unique_ptr<Watch>(new Watch{*r, std::move(*events)});
  }
  template <class Want>
  std::optional<mdns::BrowseEvent> await(Watch& w, Want want) {
    // The deadline is set once for the whole call, so a stream of unwanted events cannot stretch
    // the wait past 45 s. Events passed over are consumed: a later call on the same watch sees
    // only what comes after them.
    const auto deadline = std::chrono::steady_clock::now() + kHeard;
    while (auto got = w.events.recv_until(deadline)) {
      // The event is noted before it is judged, so seen_ also names the accepted one, and it keeps
      // growing over all the waits of a test.
      if (const auto* r = std::get_if<mdns::Resolved>(&*got)) {
        seen_ += "resolved " + r->full_name + " port " + std::to_string(r->port) + "\n";
      } else {
        seen_ += "removed " + std::get<mdns::Removed>(*got).full_name + "\n";
      }
      if (want(*got)) return std::move(*got);
    }
    return std::nullopt;
  }
  // Heard with its host's IPv4 address.
  std::optional<mdns::Resolved> await_resolved(Watch& w, const std::string& instance) {
    // The address is always node 0's, because each advert that a test watches for is published
    // there. A resolution that arrives before its host's address is passed over, and the wait goes
    // on for a later one that carries it.
    const std::string ip = node(0).ip();
    auto got = await(w, [&](const mdns::BrowseEvent& e) {
      const auto* r = std::get_if<mdns::Resolved>(&e);
      return r != nullptr && r->instance == instance &&
             std::any_of(r->addrs.begin(), r->addrs.end(),
                         [&](const mdns::ScopedAddr& a) { return a.ip.to_string() == ip; });
    });
    if (!got) return std::nullopt;
    return std::get<mdns::Resolved>(*got);
  }

  // Ladder inputs of one device; the service they name is never reached.
  LadderInputs inputs(std::size_t on, const DeviceKeypair& device) {
    // The client sends through service_, so the test counts its requests and no name is ever
    // looked up. The address is only there to be well formed.
    auto client = account::ApiClient::open("https://service.invalid", service_).value();
    LadderInputs in(filesend::SharedSignaling(filesend::ApiSignaling(client, "token")), counters_);
    in.responders = responders(on);
    in.fingerprint = device.fingerprint();
    in.local_private = private_of(device);
    in.relay_base = "https://service.invalid";
    in.relay_token = "token";
    // The callback points back at the fixture, so a ladder must not outlive it. The lock is needed
    // because in the meeting test two ladders log from two threads into the same lines.
    in.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    return in;
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::unique_ptr<NetLab> lab_;
  std::string seen_;
  std::shared_ptr<Unreachable> service_ = std::make_shared<Unreachable>();
  tolvarine_core::relstats::Counters counters_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(LanRungLab, AnAdvertIsHeardUnderItsFingerprintWithTheTextUnchanged) {
  struct Case {
    std::string fingerprint, instance;
    std::uint16_t port;
  };
  // The first fingerprint shows that spaces survive in the instance name. The second shows that
  // "-" and ":" are dropped from the name, while the "fp" text must still carry them as given.
  const Case cases[] = {
      {"1a2b 3c4d 5e6f 7081", "1a2b 3c4d 5e6f 7081", 4101},
      {"1a2b-3c4d:5e6f-7081", "1a2b3c4d5e6f7081", 4102},
  };
  auto seen = watch(1);
  ASSERT_TRUE(seen);
  std::vector<LanAdvert> adverts;
  std::shared_ptr<mdns::Responder> second;
  for (const Case& c : cases) {
    // The wrapper stores each responder it makes in `second`. The next case overwrites it, so
    // after the loop it is the second advert's, and the test can stop that responder behind the
    // advert's back.
    const ResponderFactory keep = [&, on = responders(0)]() {
      auto r = on();
      if (r) second = *r;
      return r;
    };
    auto a = LanAdvert::start(keep, c.fingerprint, c.port);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->instance(), c.instance);
    adverts.push_back(std::move(*a));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    const auto heard = await_resolved(*seen, c.instance);
    ASSERT_TRUE(heard) << seen_;
    EXPECT_EQ(heard->port, c.port);
    EXPECT_EQ(heard->txt, (std::vector<mdns::TxtProperty>{{"fp", c.fingerprint}}));
  }

  // The name is saved first, because the erase below puts the other advert in this place.
  const std::string gone = adverts[0].instance();
  // Erasing the front of the vector move-assigns the second advert over the first and destroys the
  // emptied tail. The first is therefore withdrawn by the move assignment, and the second must
  // stay published through it.
  adverts.erase(adverts.begin());
  EXPECT_TRUE(await(*seen, [&](const mdns::BrowseEvent& e) {
    const auto* r = std::get_if<mdns::Removed>(&e);
    return r != nullptr && r->full_name == gone + "._tolvarine-fs._tcp.local";
  })) << seen_;
  // Its responder already stopped: dropping it still only withdraws quietly.
  second->shutdown();
  adverts.clear();
}

TEST_F(LanRungLab, ASearchTakesOnlyTheExactFingerprintAndWaitsItsWholeLimit) {
  const std::string wanted = "1a2b 3c4d 5e6f 7081";
  const std::vector<std::string> looking_for = {"9999 8888 7777 6666", wanted};
  // The decoys are published directly, since they break what LanAdvert writes: one has the right
  // text under the key "name", the other the right key with upper-case letters.
  auto decoys = mdns::Responder::create(node(0).bus_address());
  ASSERT_TRUE(decoys) << decoys.error();
  ASSERT_TRUE(
      (*decoys)->publish({std::string(kLanServiceType), "no fp", 4201, {{"name", wanted}}}));
  ASSERT_TRUE((*decoys)->publish(
      {std::string(kLanServiceType), "upper", 4202, {{"fp", "1A2B 3C4D 5E6F 7081"}}}));
  auto seen = watch(1);
  ASSERT_TRUE(seen);
  // Node 1 must have heard both decoys before the search starts. Otherwise a search that found
  // nothing might only have been too early to see them, not have refused them.
  ASSERT_TRUE(await_resolved(*seen, "no fp")) << seen_;
  ASSERT_TRUE(await_resolved(*seen, "upper")) << seen_;

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(find_peer_any(responders(1), looking_for, 2s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s) << "not before the limit";

  // The decoys are still published, on ports 4201 and 4202, so port 4203 in the answer shows that
  // the exact advert was taken. The match is the second entry of looking_for, which shows that the
  // search goes past an entry nobody advertises.
  auto advert = LanAdvert::start(responders(0), wanted, 4203);
  ASSERT_TRUE(advert) << advert.error();
  const auto found = find_peer_any(responders(1), looking_for, kHeardMs);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.to_string(), node(0).ip() + ":4203");
  EXPECT_EQ(found->second, wanted);
  (*decoys)->shutdown();
}

// The receiver on node 0, the sender on node 1, each walking the application's own ladder.
TEST_F(LanRungLab, TwoDevicesOnOneLinkMeetOnTheLanRungAndMoveChunks) {
  const DeviceKeypair receiver = new_device();
  const DeviceKeypair sender = new_device();
  auto receiving_in = inputs(0, receiver);
  // Both sides get the long limit, so that a slow announcement does not send either of them on to
  // the next rung before they have met.
  receiving_in.lan.receive_wait = kHeardMs;
  auto sending_in = inputs(1, sender);
  sending_in.lan.find_limit = kHeardMs;
  const auto receive = make_receive_ladder(std::move(receiving_in));
  const auto send = make_send_ladder(std::move(sending_in));

  const std::string id = "0123456789abcdef0123456789abcdef";
  const ReceivePlan receive_plan{id, {sender.public_bytes()}, std::make_shared<std::string>()};
  const SendPlan send_plan{id,
                           {LanCandidate{receiver.fingerprint(), receiver.public_bytes()}},
                           std::make_shared<std::string>()};
  constexpr int kChunks = 3;
  constexpr std::size_t kChunkBytes = 300'000;
  // Each side waits for the other, so the receiver needs a thread of its own. The future is
  // declared after the ladder and the plan that the lambda refers to, and its destructor waits for
  // the thread, so neither can go away under it.
  auto received = std::async(std::launch::async, [&] {
    return tolvarine_test::in_netns(node(0).netns(), [&]() -> Result<void> {
      TVR_TRY(auto transport, receive(receive_plan));
      return tolvarine_test::get_test_chunks(*transport, kChunks, kChunkBytes);
    });
  });
  const auto sent = tolvarine_test::in_netns(node(1).netns(), [&]() -> Result<void> {
    TVR_TRY(auto transport, send(send_plan));
    return tolvarine_test::put_test_chunks(*transport, kChunks, kChunkBytes);
  });
  // The receiver is joined before any assertion. The outer value and the result inside it are then
  // checked separately: first that the call in the namespace gave a result, then that the step
  // itself succeeded.
  const auto got = received.get();
  ASSERT_TRUE(sent && got);
  ASSERT_TRUE(*sent) << sent->error();
  ASSERT_TRUE(*got) << got->error();
  // The ladder writes the name of the rung it took through the shared string of the plan. The
  // labels are lower case on both sides, while the send log line below says "Lan".
  EXPECT_EQ(*send_plan.rung_label, "lan");
  EXPECT_EQ(*receive_plan.rung_label, "lan");
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "filesend send rung: Lan"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "filesend receive rung: lan"), 1);
  EXPECT_EQ(service_->requests, 0) << "nothing past the LAN rung was tried";
}

// The device on the link advertises its own fingerprint; the candidate names it by another
// text (the directory's, say), so the search must not take it.
TEST_F(LanRungLab, ASendFindingNoCandidateOnTheLinkFallsToTheNextRung) {
  const DeviceKeypair receiver = new_device();
  const DeviceKeypair sender = new_device();
  auto advert = LanAdvert::start(responders(0), receiver.fingerprint(), 4301);
  ASSERT_TRUE(advert) << advert.error();
  auto seen = watch(1);
  ASSERT_TRUE(seen);
  // Node 1 must know the advert already, so that the miss below can only come from the fingerprint
  // text and not from a late announcement.
  ASSERT_TRUE(await_resolved(*seen, advert->instance())) << seen_;
  // The public key is the receiver's real one and only the text differs, so this also shows that
  // the key alone does not make a match.
  const std::vector<LanCandidate> candidates = {
      LanCandidate{"0000 0000 0000 0000", receiver.public_bytes()}};

  const auto started = std::chrono::steady_clock::now();
  filesend::LanSettings settings;
  settings.find_limit = 1s;
  // The connector is tried by itself first, because the ladder hides its error. It is given no
  // counters, so this attempt adds nothing to the fallbacks counted below.
  LanSendConnector lan(candidates, private_of(sender), responders(1), settings);
  const auto alone = tolvarine_test::in_netns(node(1).netns(), [&] { return lan.connect(); });
  ASSERT_TRUE(alone);
  ASSERT_FALSE(*alone);
  EXPECT_EQ(alone->error().code(), tolvarine_core::error::Case::Transport);
  EXPECT_EQ(alone->error().text(), "no lan peer");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);

  auto sending_in = inputs(1, sender);
  sending_in.lan.find_limit = 1s;
  const auto send = make_send_ladder(std::move(sending_in));
  const SendPlan plan{"0123456789abcdef0123456789abcdef", candidates,
                      std::make_shared<std::string>()};
  const auto sent = tolvarine_test::in_netns(node(1).netns(), [&] { return send(plan); });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(*sent) << sent->error();
  EXPECT_EQ(*plan.rung_label, "relay");
  // LAN to punch, punch to helper and helper to relay make 3. The relay step succeeds although the
  // service refuses every request, so choosing it does not depend on an answer.
  EXPECT_EQ(counters_.value(tolvarine_core::relstats::Counter::xfer_rung_fallbacks), 3u)
      << "the LAN rung, then the hole punch and the helper failed";
  EXPECT_GE(service_->requests, 2) << "the hole punch and the helper asked the service";
  const auto lines = log_lines();
  // The failed rungs show in the counter only; the send ladder logs just the rung it ends on,
  // unlike the receive ladder, which also logs the punch and helper failures.
  EXPECT_EQ(lines, std::vector<std::string>{"filesend send rung: Relay"});
}

// Without a direct peer to look for, neither step opens a listener or asks the LAN; a receive
// whose advert cannot start does not wait for a sender nobody can find.
TEST_F(LanRungLab, WithoutAWayToBeFoundTheStepsGoOnAtOnce) {
  const DeviceKeypair me = new_device();
  const DeviceKeypair peer = new_device();
  int made = 0;
  const ResponderFactory no_daemon = [&made]() -> Result<std::shared_ptr<mdns::Responder>> {
    ++made;
    return tolvarine_core::fail(tolvarine_core::error::Case::Platform,
                                "mDNS is not available: Daemon not running");
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* what;
    std::vector<tolvarine_core::vault::PublicBytes> allowed;
    std::vector<std::string> log;  // the start of each line
    int responders, requests;
  };
  // With nobody allowed, the receive skips the LAN, the punch and the helper, hence no responder
  // and no request. With one allowed sender the factory is asked once and fails, then the punch
  // and the helper cost 2 requests between them.
  const Case cases[] = {
      {"no allowed sender", {}, {"filesend receive rung: relay"}, 0, 0},
      {"an advert that cannot start",
       {peer.public_bytes()},
       {"filesend receive punch failed, falling to relay: ",
        "filesend receive helper failed, falling to relay: ", "filesend receive rung: relay"},
       1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture lives for the whole test, so the counts and the log are cleared for each case;
    // otherwise the exact numbers would include the case before.
    made = 0;
    service_->requests = 0;
    log_.clear();
    auto in = inputs(0, me);
    in.responders = no_daemon;
    in.lan.receive_wait = kHeardMs;
    const auto receive = make_receive_ladder(std::move(in));
    const ReceivePlan plan{id, c.allowed, std::make_shared<std::string>()};
    const auto started = std::chrono::steady_clock::now();
    const auto got = tolvarine_test::in_netns(node(0).netns(), [&] { return receive(plan); });
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error();
    // Halving whole seconds gives 22 s. That is well below the 45 s receive_wait set above, so a
    // step that waited out its limit would fail here even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kHeard / 2) << "no wait for a sender";
    EXPECT_EQ(*plan.rung_label, "relay");
    EXPECT_EQ(made, c.responders);
    EXPECT_EQ(service_->requests, c.requests);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), c.log.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.log[i])) << lines[i];
    }
  }

  made = 0;
  service_->requests = 0;
  log_.clear();
  auto in = inputs(1, me);
  in.responders = no_daemon;
  const auto send = make_send_ladder(std::move(in));
  // An empty candidate list is the sending side's form of having no direct peer. The factory would
  // fail if asked, so made staying 0 shows that the ladder never tried it.
  const SendPlan plan{id, {}, std::make_shared<std::string>()};
  const auto sent = tolvarine_test::in_netns(node(1).netns(), [&] { return send(plan); });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(*sent) << sent->error();
  EXPECT_EQ(*plan.rung_label, "relay");
  EXPECT_EQ(made, 0);
  EXPECT_EQ(service_->requests, 0) << "no hole punch, no helper";
  EXPECT_EQ(log_lines(), std::vector<std::string>{"filesend send rung: Relay"});
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
