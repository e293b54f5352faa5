// The running mesh between devices in one process, over loopback TCP: what it delivers, and
// what it does with input no device of ours would send. Each bad input must leave a line in the
// log and the mesh still serving its trusted peers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lan/clip_exchange.hpp"
#include "lan/records.hpp"
#include "mesh/engine.hpp"
#include "mesh/pull.hpp"
#include "mesh/relay_test_support.hpp"
#include "support/fake_clock.hpp"
#include "support/mesh_devices.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "sync/engine.hpp"
#include "sync/engine_test_support.hpp"

namespace tolvarine_core::mesh::testing {
namespace {

using namespace std::chrono_literals;
using Calls = RecordingHooks::Calls;
using relstats::Counter;
using tolvarine_test::wait_until;

constexpr const char* kA = "0000000a";
constexpr const char* kB = "0000000b";
constexpr const char* kC = "0000000c";  // played by the test itself
constexpr const char* kX = "0000000e";  // known to A by an address that is not its own

// Short enough that waiting it out many times is cheap; the tests wait for states, not for it.
constexpr std::chrono::milliseconds kShortPreAuth{300};

bool has_clip(const Calls& calls, const std::string& name) {
  return std::any_of(calls.clips.begin(), calls.clips.end(),
                     [&](const RecordingHooks::ClipCall& clip) { return clip.name == name; });
}

// `from` still gets a clip through to `to`: the mesh is serving its trusted peers.
::testing::AssertionResult delivers(Device& from, Device& to, std::uint64_t n) {
  introduce(from, to);
  const std::string name = clip_name(from.id, n);
  from.mesh->broadcast(name, lan::Bytes{7, 7, static_cast<std::uint8_t>(n)});
  if (to.hooks->wait_for([&](const Calls& calls) { return has_clip(calls, name); })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << name << " never arrived\n"
                                       << logs_of(from) << logs_of(to);
}

bool settled(const Device& d) {
  return wait_until([&] { return d.mesh->inbound_in_flight() == 0; });
}

TEST(MeshEngine, BroadcastReachesEachTrustedPeerOnceAndIsMarkedDelivered) {
  auto a = start_device("0000000a", {"0000000b", "0000000c"});
  auto b = start_device("0000000b", {"0000000a", "0000000c"});
  auto c = start_device("0000000c", {"0000000a", "0000000b"});
  introduce(*a, *b);
  introduce(*a, *c);
  const std::string name = clip_name("0000000a", 1);
  a->mesh->broadcast(name, lan::Bytes{1, 2, 3});
  for (Device* d : {b.get(), c.get()}) {
    SCOPED_TRACE(d->id);
    ASSERT_TRUE(d->hooks->wait_for([](const Calls& calls) { return !calls.clips.empty(); }))
        << logs_of(*a) << logs_of(*d);
  }
  ASSERT_TRUE(a->hooks->wait_for([&](const Calls&) {
    return a->mesh->state().delivered_to(name, "0000000b") &&
           a->mesh->state().delivered_to(name, "0000000c");
  }));
  for (Device* d : {b.get(), c.get()}) {
    const Calls calls = d->hooks->calls();
    ASSERT_EQ(calls.clips.size(), 1U) << d->id;
    EXPECT_EQ(calls.clips[0].name, name);
    EXPECT_EQ(calls.clips[0].bytes, (lan::Bytes{1, 2, 3}));
  }
  EXPECT_EQ(a->mesh->state().pending_count("0000000b"), 0U);
}

// ---- Before authentication ----

// The first `keep` bytes of a real Hello frame.
lan::Bytes hello_frame_start(std::size_t keep) {
  const auto text =
      lan::Hello{lan::kLanProtocolVersion, kA, "Device a", std::string(24, 'A')}.encode();
  EXPECT_TRUE(text);
  const std::string payload = text.value_or(std::string());
  const auto n = static_cast<std::uint32_t>(payload.size());
  lan::Bytes frame(4 + payload.size());
  for (int i = 0; i < 4; ++i)
    frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  frame.resize(std::min(keep, frame.size()));
  return frame;
}

TEST(MeshEngine, ConnectionsStalledBeforeTheHandshakeLoseTheirSlotAtThePreAuthTimeout) {
  auto b = start_device(kB, {kA}, [](MeshConfig& c) {
    quiet(c);
    c.timeouts.pre_auth = kShortPreAuth;
  });
  auto a = start_device(kA, {kB}, quiet);
  struct Case {
    const char* what;
    lan::Bytes sent;
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"half a frame length", {0, 0}},
      {"a Hello cut short", hello_frame_start(20)},
  };
  constexpr std::size_t kPerAddress = 3;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const lan::IpAddr source = loopback_host(static_cast<std::uint8_t>(30 + i));
    std::vector<lan::TcpStream> clients;
    for (std::size_t k = 0; k < kPerAddress; ++k) {
      clients.push_back(connect_from(source, b->address()));
      if (!cases[i].sent.empty()) {
        ASSERT_TRUE(clients.back().write_all(cases[i].sent));
      }
    }
    // The clients stay open: only the engine can have ended these.
    for (const lan::TcpStream& client : clients) EXPECT_EQ(next_from_server(client), "closed");
    ASSERT_TRUE(settled(*b)) << b->mesh->inbound_in_flight() << " still in flight";
    // One line per address, however many of its connections failed.
    EXPECT_EQ(count_logs(b->hooks->logs(), "lan: incoming handshake failed: "), i + 1)
        << logs_of(*b);
  }
  EXPECT_TRUE(delivers(*a, *b, 1));
}

// Sends one more byte of a first frame every `pace` until the engine closes the connection or
// the test ends: a peer that is never silent for a whole read timeout, yet never finishes.
class Trickle {
 public:
  Trickle(lan::TcpStream stream, std::chrono::milliseconds pace)
      : stream_(std::move(stream)), thread_([this, pace] { run(pace); }) {}
  Trickle(const Trickle&) = delete;
  Trickle& operator=(const Trickle&) = delete;
  ~Trickle() {
    stopping_ = true;
    ::shutdown(stream_.fd(), SHUT_RDWR);
    thread_.join();
  }
  bool cut() const { return cut_; }

 private:
  void run(std::chrono::milliseconds pace) {
    const int fd = stream_.fd();
    // 4,000 bytes: within the first frame's cap, and many more paces than any wait below.
    const std::uint8_t length[] = {0, 0, 0x0f, 0xa0};
    if (::send(fd, length, sizeof length, MSG_NOSIGNAL) != sizeof length) return;
    for (int sent = 0; sent < 4'000; ++sent) {
      pollfd p{fd, POLLIN, 0};
      // The pace is the peer's, not a wait of the test: the engine closing ends it at once.
      const bool closed = ::poll(&p, 1, static_cast<int>(pace.count())) != 0 ||
                          ::send(fd, " ", 1, MSG_NOSIGNAL) != 1;
      if (closed) {
        cut_ = !stopping_;
        return;
      }
    }
  }
  lan::TcpStream stream_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_{false};
  std::thread thread_;  // last: starts once the rest is built
};

// The pre-auth timeout bounds the whole first exchange, not each read.
TEST(MeshEngine, HelloTrickledFasterThanThePreAuthTimeoutIsStillCutAtIt) {
  auto b = start_device(kB, {kA}, [](MeshConfig& c) {
    quiet(c);
    c.timeouts.pre_auth = kShortPreAuth;
  });
  auto a = start_device(kA, {kB}, quiet);
  {
    Trickle trickle(connect_from(loopback_host(40), b->address()), kShortPreAuth / 3);
    EXPECT_TRUE(wait_until([&] { return trickle.cut(); }))
        << "a Hello that never completes still holds its slot, long past the "
        << kShortPreAuth.count() << " ms pre-auth timeout (" << b->mesh->inbound_in_flight()
        << " in flight)";
  }
  ASSERT_TRUE(settled(*b));
  EXPECT_TRUE(has_log(b->hooks->calls(), "lan: incoming handshake failed: ")) << logs_of(*b);
  EXPECT_TRUE(delivers(*a, *b, 1));
}

// ---- Inbound slots ----

// B, with connections that send nothing held for as long as a test runs (so that only a
// refusal closes one), and A, a trusted peer that B first hears of when it delivers.
class MeshEngineSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    b_ = start_device(kB, {kA}, [](MeshConfig& c) {
      quiet(c);
      c.timeouts.pre_auth = 10min;
    });
    a_ = start_device(kA, {kB}, quiet);
  }
  // `n` more connections from 127.0.0.`host`, each with its handler running.
  void hold(std::uint8_t host, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      held_.push_back(connect_from(loopback_host(host), b_->address()));
    }
    ASSERT_TRUE(held_only());
  }
  // Ends the oldest held connection and waits until its slot is free.
  void release_one() {
    held_.erase(held_.begin());
    ASSERT_TRUE(held_only());
  }
  // Once the trusted peer's connections are done, the held ones are all B serves.
  ::testing::AssertionResult held_only() {
    if (wait_until([&] { return b_->mesh->inbound_in_flight() == held_.size(); })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << b_->mesh->inbound_in_flight() << " in flight, " << held_.size() << " held\n"
           << logs_of(*b_);
  }

  std::unique_ptr<Device> b_;
  std::unique_ptr<Device> a_;
  std::vector<lan::TcpStream> held_;
};

TEST_F(MeshEngineSlots, ConnectionBeyondTheThirtySecondIsClosedUnreadUntilASlotFrees) {
  // A's address has authenticated, so its connections may take the slots strangers cannot.
  ASSERT_TRUE(delivers(*a_, *b_, 1));
  ASSERT_TRUE(held_only());
  hold(1, kInboundPerAddressMax);
  for (std::uint8_t host = 10; host < 13; ++host) hold(host, kInboundPerAddressMax);
  ASSERT_EQ(b_->mesh->inbound_in_flight(), kInboundMax);

  const lan::TcpStream extra = connect_from(loopback_host(14), b_->address());
  EXPECT_EQ(next_from_server(extra), "closed");
  EXPECT_EQ(b_->mesh->inbound_in_flight(), kInboundMax);

  release_one();  // one of A's address
  EXPECT_TRUE(delivers(*a_, *b_, 2));
}

// 32 connections that never finish a handshake, from 4 addresses: what one host keeps up for
// ever by reconnecting as each times out. A device that has authenticated before still gets in.
TEST_F(MeshEngineSlots, StrangersLeaveSlotsForAddressesThatAuthenticatedBefore) {
  ASSERT_TRUE(delivers(*a_, *b_, 1));
  ASSERT_TRUE(held_only());
  for (std::uint8_t host = 10; host < 14; ++host) {
    for (std::size_t i = 0; i < kInboundPerAddressMax; ++i) {
      held_.push_back(connect_from(loopback_host(host), b_->address()));
    }
  }
  // Accepted in arrival order: the whole flood is judged before A's next connection.
  EXPECT_TRUE(delivers(*a_, *b_, 2));
  constexpr std::size_t kStrangersMax = kInboundMax - kInboundKept;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(next_from_server(held_[i], 0ms), i < kStrangersMax ? "open" : "closed");
  }
  EXPECT_TRUE(wait_until([&] { return b_->mesh->inbound_in_flight() == kStrangersMax; }))
      << b_->mesh->inbound_in_flight() << " in flight";
}

TEST_F(MeshEngineSlots, ConnectionBeyondOneAddressShareIsClosedWhileOtherAddressesAreServed) {
  hold(20, kInboundPerAddressMax);
  const std::string line = "lan: 127.0.0.20 already holds 8 connections; closing another";
  for (int extra = 0; extra < 2; ++extra) {
    SCOPED_TRACE(extra);
    const lan::TcpStream refused = connect_from(loopback_host(20), b_->address());
    EXPECT_EQ(next_from_server(refused), "closed");
    ASSERT_TRUE(b_->hooks->wait_for([&](const Calls& calls) { return has_log(calls, line); }))
        << logs_of(*b_);
  }
  // Said once: a flood from one address must not fill the log.
  EXPECT_EQ(count_logs(b_->hooks->logs(), "already holds"), 1U) << logs_of(*b_);
  EXPECT_EQ(b_->mesh->inbound_in_flight(), kInboundPerAddressMax);

  hold(21, 1);
  EXPECT_TRUE(delivers(*a_, *b_, 1));
  // The address has its share back once one of its connections ends.
  release_one();
  hold(20, 1);
}

// ---- Identity ----

TEST(MeshEngine, AddressAnsweringAsAnotherDeviceMovesToItsRecordAndServesItThere) {
  auto b = start_device(kB, {kA}, quiet);
  auto a = start_device(kA, {kB, kX}, quiet);
  // Discovery tells A that X listens where B does.
  a->mesh->add_peer(kX, "Device X", {loopback()}, b->mesh->port());
  const std::string name = clip_name(kA, 1);
  a->mesh->broadcast(name, lan::Bytes{1, 2, 3});

  const lan::SocketAddr where = b->address();
  const std::string line =
      where.to_string() + " answers as " + kB + ", not " + kX + "; address moved";
  ASSERT_TRUE(a->hooks->wait_for([&](const Calls& calls) {
    return has_log(calls, line) && !calls.moved.empty();
  })) << logs_of(*a)
      << logs_of(*b);
  // The flush on X's arrival may race the broadcast to it: each dial moves the same address.
  for (const RecordingHooks::AddressCall& moved : a->hooks->calls().moved) {
    EXPECT_EQ(moved, (RecordingHooks::AddressCall{kX, "", where}));
  }

  const auto b_record = a->mesh->state().peer(kB);
  ASSERT_TRUE(b_record);
  EXPECT_NE(std::find(b_record->seeds.begin(), b_record->seeds.end(), where),
            b_record->seeds.end());
  const auto views = a->mesh->view();
  const auto x_view =
      std::find_if(views.begin(), views.end(), [](const PeerView& v) { return v.device_id == kX; });
  ASSERT_NE(x_view, views.end());
  EXPECT_EQ(x_view->identity_confirmed, "no");
  EXPECT_FALSE(x_view->online);
  EXPECT_TRUE(x_view->addresses.empty());
  EXPECT_TRUE(b->hooks->calls().clips.empty()) << "B took a clip meant for X";

  // The moved address is B's now: B is owed the clip, and the next sweep takes it there.
  a->mesh->sync_now();
  ASSERT_TRUE(b->hooks->wait_for([&](const Calls& got) { return has_clip(got, name); }))
      << logs_of(*a) << logs_of(*b);
  EXPECT_TRUE(
      a->hooks->wait_for([&](const Calls&) { return a->mesh->state().delivered_to(name, kB); }));
}

// A host on the path without the key can only hand a dial back to the device that made it.
// That proves nothing about the device dialed and must teach the mesh nothing: no record of
// this device, no address moved, nothing the peer book would forget.
TEST(MeshEngine, ADialRelayedBackToThisDeviceIsAPlainFailure) {
  auto a = start_device(kA, {kB}, quiet);
  const LoopbackRelay relay(loopback_host(50), a->address());
  const lan::SocketAddr where = relay.address();
  a->mesh->add_seeded_peer(kB, "Device B", {where});  // where B was last reached

  a->mesh->broadcast(clip_name(kA, 1), lan::Bytes{1, 2, 3});
  const std::string push_failed = std::string("lan: push to ") + kB + " at " + where.to_string();
  ASSERT_TRUE(a->hooks->wait_for([&](const Calls& calls) { return has_log(calls, push_failed); }))
      << logs_of(*a);
  // A typed address leads back the same way.
  a->mesh->add_manual_peer(where);
  ASSERT_TRUE(a->hooks->wait_for([&](const Calls& calls) {
    return has_log(calls, "manual peer probe " + where.to_string()) ||
           has_log(calls, "verified at " + where.to_string());
  })) << logs_of(*a);
  EXPECT_GE(relay.forwarded(), 2u);

  EXPECT_FALSE(a->mesh->state().peer(kA)) << "a record of this device itself\n" << logs_of(*a);
  for (const PeerView& row : a->mesh->view()) EXPECT_NE(row.device_id, kA);
  const auto b = a->mesh->state().peer(kB);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->addr_conflict);
  EXPECT_EQ(b->seeds, std::vector<lan::SocketAddr>{where});
  EXPECT_TRUE(a->hooks->calls().moved.empty());
  EXPECT_FALSE(has_log(a->hooks->calls(), "address moved")) << logs_of(*a);
}

// An advert is anyone's word. One under B's id that points at a host which takes connections
// and never answers must not stand before the address where B proved itself.
TEST(MeshEngine, AnAdvertUnderAPeersIdIsNotDialedBeforeTheAddressThePeerProved) {
  auto b = start_device(kB, {kA}, quiet);
  auto a = start_device(kA, {kB}, quiet);
  ASSERT_TRUE(delivers(*a, *b, 1));
  // The flush on B's arrival may deliver first: wait for the push that proves B's address.
  ASSERT_TRUE(a->hooks->wait_for([](const Calls& calls) { return reached_count(calls, kB) > 0; }))
      << logs_of(*a);
  auto forger = lan::TcpListener::bind(lan::SocketAddr(loopback_host(60), 0));
  ASSERT_TRUE(forger);
  a->mesh->add_peer(kB, "Device B", {loopback_host(60)}, forger->local_addr()->port());

  const std::string name = clip_name(kA, 2);
  a->mesh->broadcast(name, lan::Bytes{2});
  EXPECT_TRUE(b->hooks->wait_for([&](const Calls& calls) { return has_clip(calls, name); }))
      << logs_of(*a) << logs_of(*b);
  auto dialed = forger->accept_within(0ms);
  ASSERT_TRUE(dialed);
  EXPECT_FALSE(*dialed) << "the forger was dialed first";
}

// ---- Pairing requests ----

TEST(MeshEngine, PairingRequestsAreRefusedWithoutAReplyWhileClosedAndBeyondSixAMinutePerAddress) {
  tolvarine_test::FakeClock clock;
  auto b = start_device(kB, {kA}, quiet, DeviceOptions{0x42, &clock, {}});
  auto a = start_device(kA, {kB}, quiet);
  const lan::IpAddr flooder = loopback_host(50);
  const std::string too_many =
      "pair: request from " + flooder.to_string() + " refused: too many requests";

  auto request = [&](const lan::IpAddr& from, const std::string& joiner) {
    lan::TcpStream stream = connect_from(from, b->address());
    {
      lan::FrameChannel channel(stream);
      EXPECT_TRUE(lan::write_json(channel, lan::PairRequest::make(1, joiner, "", "f1f2")));
    }
    return stream;
  };
  auto refused = [&](const lan::IpAddr& from) -> ::testing::AssertionResult {
    const lan::TcpStream stream = request(from, "Refused");
    const std::string seen = next_from_server(stream);
    if (seen != "closed") return ::testing::AssertionFailure() << "the client saw " << seen;
    if (!settled(*b)) return ::testing::AssertionFailure() << "the handler never ended";
    return ::testing::AssertionSuccess();
  };
  auto admitted = [&](const lan::IpAddr& from) -> ::testing::AssertionResult {
    const std::size_t before = b->hooks->calls().pair_requests.size();
    const lan::TcpStream stream = request(from, "Admitted");
    if (!b->hooks->wait_for(
            [&](const Calls& calls) { return calls.pair_requests.size() == before + 1; })) {
      return ::testing::AssertionFailure() << "never handed over\n" << logs_of(*b);
    }
    (void)b->hooks->take_pair_streams();
    // The next request must not find this one's hand-over still running.
    if (!settled(*b)) return ::testing::AssertionFailure() << "the handler never ended";
    return ::testing::AssertionSuccess();
  };

  // While the user is not approving: refused, nothing written back.
  ASSERT_TRUE(refused(flooder));
  EXPECT_TRUE(has_log(b->hooks->calls(), "pair: request refused: not accepting requests right now"))
      << logs_of(*b);
  EXPECT_TRUE(b->hooks->calls().pair_requests.empty());

  // Admitted: handed over on its open connection, which the pairing side answers on.
  b->hooks->set_pair_requests_open(true);
  lan::TcpStream joiner = request(flooder, "Phone");
  ASSERT_TRUE(b->hooks->wait_for([](const Calls& calls) { return !calls.pair_requests.empty(); }))
      << logs_of(*b);
  const Calls handed = b->hooks->calls();
  EXPECT_EQ(handed.pair_requests[0].request.joiner_name, "Phone");
  EXPECT_EQ(handed.pair_requests[0].peer_ip, flooder);
  std::vector<lan::TcpStream> streams = b->hooks->take_pair_streams();
  ASSERT_EQ(streams.size(), 1U);
  {
    lan::FrameChannel reply(streams[0]);
    ASSERT_TRUE(lan::write_json(reply, lan::PairRequestReply{true}));
  }
  {
    (void)joiner.set_read_timeout(10s);
    lan::FrameChannel channel(joiner);
    const auto answer = lan::read_json<lan::PairRequestReply>(channel);
    ASSERT_TRUE(answer) << answer.error().user_message();
    EXPECT_TRUE(answer->accepted);
  }
  ASSERT_TRUE(settled(*b));

  // The closed one counted too: four more fill the address's six for this minute.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(admitted(flooder)) << i;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(refused(flooder)) << i;
  EXPECT_EQ(count_logs(b->hooks->logs(), too_many), 1U) << logs_of(*b);
  EXPECT_EQ(b->hooks->calls().pair_requests.size(), 5U);
  // Another address has six of its own.
  ASSERT_TRUE(admitted(loopback_host(51)));

  // A minute on, the address may ask six times again, and its seventh is said again.
  clock.advance(61s);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(admitted(flooder)) << i;
  ASSERT_TRUE(refused(flooder));
  EXPECT_EQ(count_logs(b->hooks->logs(), too_many), 2U) << logs_of(*b);

  EXPECT_EQ(b->counters.value(Counter::pair_requests_received), 12U);
  EXPECT_EQ(b->counters.value(Counter::pair_requests_refused), 4U);
  EXPECT_TRUE(delivers(*a, *b, 1));
}

// ---- Clip names ----

TEST(MeshEngine, PushedClipWithAMalformedNameIsRefusedAtReceiptAndNeverOfferedAgain) {
  auto b = start_device(kB, {kA, kC}, quiet);
  auto a = start_device(kA, {kB}, quiet);
  const std::string shape = clip_name(kC, 1);
  struct Case {
    std::uint32_t version;
    std::string name;
  };
  const std::vector<Case> cases = {
      {lan::kLanProtocolVersion, "not-a-clip"},
      {lan::kLanProtocolVersion, "../" + shape},
      {lan::kLanProtocolVersion, "1700000000001-0000000C-00ab.tvr"},
      {lan::kLanProtocolVersion, "0" + shape},
      {lan::kLanProtocolVersion, shape + ".del"},
      {lan::kLanProtocolVersion, shape + "\nlan: received clip forged"},
      // Acknowledged on receipt at this version: the name is checked before the Ack.
      {9, "not-a-clip"},
      // No Intent: the connection is the push.
      {1, "not-a-clip"},
  };
  const std::string refusal = std::string("lan: refused a clip with a malformed name from ") + kC;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("v" + std::to_string(c.version) + " " + c.name);
    auto raw = dial_as(*b, kC, c.version);
    ASSERT_TRUE(raw);
    if (c.version >= lan::kIntentFrom) {
      ASSERT_TRUE(lan::write_intent(*raw->channel, "push"));
    }
    EXPECT_FALSE(lan::send_clip(*raw->channel, c.name, lan::Bytes{1, 2, 3}))
        << "the clip was acknowledged";
    ASSERT_TRUE(b->hooks->wait_for([&](const Calls& calls) {
      return count_logs(calls.logs, refusal) == i + 1;
    })) << logs_of(*b);
    EXPECT_EQ(b->mesh->state().get_bytes(c.name), nullptr);
  }
  const Calls calls = b->hooks->calls();
  EXPECT_TRUE(calls.clips.empty());
  EXPECT_TRUE(b->mesh->state().have_names().empty());
  EXPECT_EQ(count_logs(calls.logs, "forged"), 0U) << logs_of(*b);

  // A good clip still gets in, and a catch-up from B offers that one alone.
  ASSERT_TRUE(delivers(*a, *b, 1));
  auto raw = dial_as(*b, kC);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(lan::write_intent(*raw->channel, "sync"));
  const auto offered = lan::pull_sync(*raw->channel, {});
  ASSERT_TRUE(offered) << offered.error().user_message();
  std::vector<std::string> names;
  for (const lan::NamedClip& clip : *offered) names.push_back(clip.name);
  EXPECT_EQ(names, std::vector<std::string>{clip_name(kA, 1)});
}

// ---- With the sync engine behind the mesh ----

// B's application side: every clip from the mesh goes to its sync engine.
class IngestingHooks final : public ForwardingHooks {
 public:
  IngestingHooks(std::shared_ptr<RecordingHooks> to, engine::SyncEngine& engine)
      : ForwardingHooks(std::move(to)), engine_(engine) {}

  void on_clip(std::string name, SharedBytes bytes) override {
    auto ingested = engine_.ingest(name, *bytes);
    std::string outcome;
    if (!ingested) {
      outcome = "error: " + ingested.error().user_message();
    } else if (!*ingested) {
      outcome = "not delivered";
    } else {
      outcome = (*ingested)->name + ": " + engine::test_support::text_of((*ingested)->payload);
    }
    {
      std::lock_guard lock(mu_);
      outcomes_.push_back(std::move(outcome));
    }
    ForwardingHooks::on_clip(std::move(name), std::move(bytes));
  }
  std::vector<std::string> outcomes() const {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

 private:
  engine::SyncEngine& engine_;
  mutable std::mutex mu_;
  std::vector<std::string> outcomes_;
};

TEST(MeshEngine, ClipCapturedByOneSyncEngineIsIngestedByAnotherOverTheMeshAlone) {
  namespace ts = engine::test_support;
  tolvarine_test::TempDir tmp;
  // One vault; each device has a medium folder of its own, so only the mesh joins them.
  ts::Device sync_a(tmp / "medium-a", tmp / "data-a", ts::kA);
  ts::Device sync_b(tmp / "medium-b", tmp / "data-b", ts::kB);
  constexpr std::uint8_t kVaultKeyFill = 1;  // the vault key of ts::keys_at(0)
  std::shared_ptr<IngestingHooks> ingesting;
  DeviceOptions b_options{kVaultKeyFill, nullptr, [&](std::shared_ptr<RecordingHooks> to) {
                            ingesting =
                                std::make_shared<IngestingHooks>(std::move(to), *sync_b.engine);
                            return ingesting;
                          }};
  auto b = start_device(ts::kB, {ts::kA}, quiet, b_options);
  auto a = start_device(ts::kA, {ts::kB}, quiet, DeviceOptions{kVaultKeyFill, nullptr, {}});

  auto out =
      sync_a.engine->capture_impl("text/plain", ts::bytes_of("over the mesh"), ts::kT, false);
  ASSERT_TRUE(out) << out.error().user_message();
  const auto* captured = std::get_if<engine::Captured>(&*out);
  ASSERT_NE(captured, nullptr) << std::get<engine::Skipped>(*out).debug_text();
  // What the sync loop does with a capture: its own medium, then the mesh.
  ASSERT_TRUE(sync_a.backend->put(captured->name, captured->bytes));
  introduce(*a, *b);
  a->mesh->broadcast(captured->name, lan::Bytes(captured->bytes.begin(), captured->bytes.end()));

  ASSERT_TRUE(b->hooks->wait_for([](const Calls& calls) { return !calls.clips.empty(); }))
      << logs_of(*a) << logs_of(*b);
  EXPECT_EQ(ingesting->outcomes(), std::vector<std::string>{captured->name + ": over the mesh"});
  EXPECT_EQ(sync_b.inspect().stored_bytes(captured->name), captured->bytes);
  EXPECT_TRUE(sync_b.engine->knows_clip(captured->name));
  // B's engine wrote it to B's medium, and does not deliver it again from there.
  const auto on_b_medium = sync_b.backend->get(captured->name);
  ASSERT_TRUE(on_b_medium) << on_b_medium.error().user_message();
  EXPECT_EQ(*on_b_medium, captured->bytes);
  EXPECT_TRUE(sync_b.poll().clips.empty());
}

}  // namespace
}  // namespace tolvarine_core::mesh::testing

namespace tolvarine_core::mesh::testing {
namespace {

// Peers are asked in the order of the peer table (by id here); at most three of them.
TEST(MeshEngine, AClipIsFetchedByNameFromTheFirstThreePeersThatHoldIt) {
  const std::vector<std::string> ids{"0000000b", "0000000c", "0000000d", "0000000e"};
  auto a = start_device("0000000a", ids, quiet);
  std::vector<std::unique_ptr<Device>> peers;
  for (const std::string& id : ids) {
    peers.push_back(start_device(id, {"0000000a"}, quiet));
    introduce(*a, *peers.back());
  }
  const struct {
    std::size_t holder;
    bool found;
  } cases[] = {{2, true}, {3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ids[c.holder]);
    const std::string name = clip_name(ids[c.holder], c.holder);
    peers[c.holder]->hooks->set_own_clip(name, lan::Bytes{7, 7});
    const auto fetched = a->mesh->fetch_clip_from_any_peer(name);
    EXPECT_EQ(fetched.has_value(), c.found) << logs_of(*a);
    if (fetched) {
      EXPECT_EQ(*fetched, (lan::Bytes{7, 7}));
    }
  }
  EXPECT_FALSE(a->mesh->fetch_clip_from_any_peer(clip_name("0000000b", 99)));
}

}  // namespace
}  // namespace tolvarine_core::mesh::testing

namespace tolvarine_core::mesh::testing {
namespace {

TEST(MeshEngine, MarkerAndModeEventsReachEveryTrustedPeerAndTheirRepliesComeBack) {
  auto a = start_device("0000000a", {"0000000b"}, quiet);
  auto b = start_device("0000000b", {"0000000a"}, quiet);
  introduce(*a, *b);
  const std::uint64_t now = base::system_clock().now_ms();
  const lan::MarkerEvent known_to_b{clip_name("0000000b", 1), "del", now - 1'000};
  b->mesh->marker_seed({known_to_b});
  // The seed goes through B's own thread: B can only answer with it once it is taken in.
  ASSERT_TRUE(wait_until([&] { return !b->mesh->state().marker_snapshot().empty(); }));
  const lan::MarkerEvent pin{clip_name("0000000a", 2), "pin", now};
  a->mesh->marker_event(pin);
  ASSERT_TRUE(b->hooks->wait_for([](const Calls& c) { return !c.markers.empty(); }))
      << logs_of(*a) << logs_of(*b);
  EXPECT_EQ(b->hooks->calls().markers[0], std::vector<lan::MarkerEvent>{pin});
  // B's reply told A what B knew before: A applies it too.
  ASSERT_TRUE(a->hooks->wait_for([](const Calls& c) { return !c.markers.empty(); })) << logs_of(*a);
  EXPECT_EQ(a->hooks->calls().markers[0], std::vector<lan::MarkerEvent>{known_to_b});

  const lan::ModeEvent mode{"folder", now, std::nullopt};
  a->mesh->mode_event(mode);
  ASSERT_TRUE(b->hooks->wait_for([](const Calls& c) { return !c.modes.empty(); }))
      << logs_of(*a) << logs_of(*b);
  const auto got = b->hooks->calls().modes[0];
  EXPECT_EQ(got.peer_id, "0000000a");
  EXPECT_EQ(got.event, mode);
}

}  // namespace
}  // namespace tolvarine_core::mesh::testing

namespace tolvarine_core::mesh::testing {
namespace {

// Before any handshake a mesh tells the vault id it syncs, and nothing more; one that was given
// none refuses the probe and logs it.
TEST(MeshEngine, AVaultMetadataProbeIsToldTheVaultIdAloneOrRefused) {
  const std::string vault_id = "3f2a7c1e-9b4d-4e8f-a1c2-5d6e7f809a1b";
  auto a = start_device("0000000a", {}, [&](MeshConfig& c) {
    quiet(c);
    c.vault_id = vault_id;
  });
  const auto probed = fetch_vault_meta(MeshTimeouts{}, a->address());
  ASSERT_TRUE(probed) << probed.error() << logs_of(*a);
  join::JoinBundle id_only;
  id_only.vault_id = vault_id;
  EXPECT_EQ(probed->bundle, id_only);

  auto b = start_device("0000000b", {}, quiet);
  EXPECT_FALSE(fetch_vault_meta(MeshTimeouts{}, b->address()));
  ASSERT_TRUE(b->hooks->wait_for([](const Calls& c) {
    return has_log(c, "lan: incoming handshake failed: ");
  })) << logs_of(*b);
  EXPECT_FALSE(has_log(a->hooks->calls(), "lan: incoming handshake failed: ")) << logs_of(*a);
}

// A stranger that answers the probe a byte at a time, each in time for the read timeout, is cut
// off at the probe's pre-auth deadline. Its announced frame would take minutes to arrive.
TEST(MeshEngine, AVaultMetadataProbeAnsweredByTheDropEndsAtItsDeadline) {
  auto listener = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
  ASSERT_TRUE(listener) << listener.error();
  const auto at = listener->local_addr();
  ASSERT_TRUE(at) << at.error();
  std::atomic<int> trickled{0};
  std::atomic<bool> cut_off{false};
  std::thread stranger([&] {
    auto conn = listener->accept_within(20s);
    if (!conn || !*conn) return;
    lan::TcpStream& s = **conn;
    std::uint8_t asked[4 + 22] = {};  // the probe's frame, read so that only a hang-up is left
    if (!s.read_exact(asked)) return;
    const std::uint8_t prefix[4] = {0, 0, 0x10, 0};  // 4,096 bytes to come
    if (!s.write_all(prefix)) return;
    const std::uint8_t brace = '{';
    // One byte per 40 ms, until the prober hangs up (or 4,096 bytes, about 160 s, went by).
    for (int i = 0; i < 4096; ++i) {
      pollfd p{s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 40) > 0 && !s.peer_alive()) {
        cut_off = true;
        return;
      }
      if (!s.write_all(lan::ByteView(&brace, 1))) return;
      ++trickled;
    }
  });
  MeshTimeouts timeouts;
  timeouts.pre_auth = kShortPreAuth;  // io stays 30 s: no single read waits that long
  const auto probed = fetch_vault_meta(timeouts, *at);
  stranger.join();
  ASSERT_FALSE(probed);
  EXPECT_TRUE(probed.error().is_io(error::IoKind::TimedOut)) << probed.error();
  EXPECT_TRUE(cut_off) << "the prober stayed after " << trickled << " bytes";
  EXPECT_GT(trickled.load(), 0) << "nothing was trickled: the deadline was not what ended it";
}

}  // namespace
}  // namespace tolvarine_core::mesh::testing
