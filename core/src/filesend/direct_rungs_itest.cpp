// The direct rungs between two devices of the stand-in service on loopback: the LAN rung and its
// receiver (a stranger first, a wrong key, nobody there), the hole punch and the helper with
// the helper behaving and not, and the helper's datagrams from the wrong source or of the
// wrong size.
#include <gtest/gtest.h>

#include <future>

#include "filesend/direct_rungs.hpp"
#include "filesend/helper_datagram.hpp"
#include "support/link_board.hpp"
#include "support/rung_devices.hpp"

namespace tolvarine_core::filesend {
namespace {

using error::Case;
using lan::SocketAddr;
using lan::UdpSocket;
using tolvarine_test::AccountStandin;
using tolvarine_test::BoardDiscovery;
using tolvarine_test::HelperMode;
using tolvarine_test::LinkBoard;
using tolvarine_test::RungDevice;
using namespace std::chrono_literals;

// The putting and the getting helper are both given this size, so the two ends agree on it. Four
// chunks put 1,200,000 through the punched link.
constexpr std::size_t kChunk = 300'000;

// Gives each test its own service with two linked devices, ann as the sender and ben as the
// receiver, and one transfer already accepted between them.
class DirectRungs : public ::testing::Test {
 protected:
  // The order matters: the client needs the service's address, the devices need the client, and
  // the transfer needs both devices. A failed assertion here keeps the test body from running, so
  // no test starts with an empty token or transfer id.
  void SetUp() override {
    client_ = account::ApiClient::open(svc_.base_url()).value();
    ann_ = tolvarine_test::link_rung_device(svc_, *client_, "ann@example.org", true);
    ben_ = tolvarine_test::link_rung_device(svc_, *client_, "ben@example.org", true);
    ASSERT_FALSE(ann_.token.empty());
    ASSERT_FALSE(ben_.token.empty());
    transfer_ = tolvarine_test::accepted_transfer(*client_, ann_, ben_);
    ASSERT_EQ(transfer_.size(), 32u);
  }

  // Settings for one end. Both ends carry the same transfer id, but each signals with its own
  // token and holds its own private key.
  LadderCommon common(const RungDevice& d) {
    LadderCommon c(SharedSignaling(ApiSignaling(*client_, d.token)));
    c.transfer_id = transfer_;
    c.relay_base = svc_.base_url();
    c.relay_token = d.token;
    c.local_private = d.secret;
    // Without this the hole punch would offer the detected primary address. Pinning loopback keeps
    // the candidates of both ends on this machine.
    c.punch.local_ips = std::vector<lan::IpAddr>{*lan::IpAddr::parse("127.0.0.1")};
    return c;
  }
  // Every discovery made here shares the one board, which is keyed by public key: an address put
  // under `peer.pub` is what `me` finds.
  std::shared_ptr<BoardDiscovery> on_board(const RungDevice& me, const RungDevice& peer) {
    return std::make_shared<BoardDiscovery>(board_, "127.0.0.1", me.pub, peer.pub);
  }

  // Members are destroyed in reverse order, so the service goes last, after the client and the
  // devices that refer to it.
  AccountStandin svc_;
  std::optional<account::ApiClient> client_;
  RungDevice ann_, ben_;
  std::string transfer_;
  std::shared_ptr<LinkBoard> board_ = std::make_shared<LinkBoard>();
};

TEST_F(DirectRungs, TheLanReceiverDropsStrangersAndTakesTheSender) {
  // Port 0 lets the system choose a free port, so the real address has to be read back before it
  // goes on the board.
  auto listener = lan::TcpListener::bind(SocketAddr::loopback_v4(0));
  ASSERT_TRUE(listener);
  const SocketAddr at = *listener->local_addr();
  board_->put(ben_.pub, at);
  const std::vector<noise::PublicKey> allowed = {ann_.pub};
  // The lambda borrows the listener and the allowed keys. The future is declared after them and
  // its destructor waits for the thread, so even an early return from a failed assertion cannot
  // leave the receiver with dangling references.
  auto receiving = std::async(std::launch::async,
                              [&] { return lan_receive(*listener, ben_.secret, allowed, 30s); });

  // Someone who knows the receiver's public key but is not an allowed sender gets through
  // the handshake and is then dropped; the receiver goes on waiting.
  const RungDevice stranger =
      tolvarine_test::link_rung_device(svc_, *client_, "eve@example.org", true);
  // A plain stream instead of a `LanConnector`, so the test keeps hold of the connection and can
  // watch how it ends.
  auto intruder = lan::TcpStream::connect(at, 3s);
  ASSERT_TRUE(intruder);
  ASSERT_TRUE(intruder->set_read_timeout(20s));
  // The handshake must succeed here: it proves only that the caller holds its own key, and the
  // check against the allowed keys comes after it.
  ASSERT_TRUE(noise::initiator_auth(*intruder, stranger.secret, ben_.pub));
  std::array<std::uint8_t, 1> byte{};
  const auto dropped = intruder->read_exact(byte);
  ASSERT_FALSE(dropped);
  // An end of file means the receiver closed the connection. Had it merely stayed silent, the 20 s
  // read timeout would give a different error.
  EXPECT_TRUE(dropped.error().is_io(error::IoKind::UnexpectedEof)) << dropped.error();

  // A device that connects and says nothing does not keep the sender waiting behind it.
  auto silent = lan::TcpStream::connect(at, 3s);
  ASSERT_TRUE(silent);
  LanSettings impatient;
  impatient.handshake_read_limit = 2s;  // less than the receiver gives the silent one
  LanConnector sender(on_board(ann_, ben_), {ann_.secret, ben_.pub}, impatient);
  // If the receiver sat out the silent connection first, this handshake would reach its 2 s read
  // limit and the connect would fail.
  auto out = sender.connect();
  ASSERT_TRUE(out) << out.error();
  auto in = receiving.get();
  ASSERT_TRUE(in) << in.error();
  // Putting gets its own thread so that the other end can read meanwhile. On a single thread, a
  // put that waits for its reader would never return.
  auto sending = std::async(std::launch::async,
                            [&] { return tolvarine_test::put_test_chunks(**out, 3, kChunk); });
  EXPECT_TRUE(tolvarine_test::get_test_chunks(**in, 3, kChunk));
  EXPECT_TRUE(sending.get());
}

TEST_F(DirectRungs, AWrongResponderKeyFailsTheLanRungAndTheLadderGoesOn) {
  auto listener = lan::TcpListener::bind(SocketAddr::loopback_v4(0));
  ASSERT_TRUE(listener);
  board_->put(ben_.pub, *listener->local_addr());
  // The device on the board answers with ben's key, the sender expects another one.
  const RungDevice other =
      tolvarine_test::link_rung_device(svc_, *client_, "ben@example.org", false);
  // The accept result has two layers: an error, or a value that may hold no connection. The
  // responder's own outcome is dropped because the test judges the sender's.
  auto serving = std::async(std::launch::async, [&] {
    auto conn = listener->accept_within(30s);
    if (conn && *conn) (void)noise::responder_auth(**conn, ben_.secret);
  });
  auto discovery = std::make_shared<BoardDiscovery>(board_, "127.0.0.1", ann_.pub, ben_.pub);
  LanConnector wrong(discovery, {ann_.secret, other.pub});
  const auto refused = wrong.connect();
  ASSERT_FALSE(refused);
  // The device was found and answered, so the handshake's error has to come through and not "no
  // lan peer".
  EXPECT_EQ(refused.error().code(), Case::AuthFailed) << refused.error();
  serving.get();

  relstats::Counters counters;
  std::vector<std::unique_ptr<Connector>> rungs;
  LanSettings quick;
  quick.find_limit = 1ms;  // nobody advertises now: "no lan peer"
  rungs.push_back(
      std::make_unique<LanConnector>(discovery, RungKeys{ann_.secret, other.pub}, quick));
  rungs.push_back(std::make_unique<RelayConnector>(svc_.base_url(), ann_.token, transfer_));
  // The listener is still bound but nobody accepts on it any more. An address left on the board
  // would still connect through the backlog and then wait for a handshake that never comes.
  board_->remove(ben_.pub);
  auto up = establish(std::move(rungs), counters);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->kind, RungKind::Relay);
  // The LAN rung fails and counts one fallback, then the relay comes up and counts one relay link.
  EXPECT_EQ(counters.value(relstats::Counter::xfer_rung_fallbacks), 1u);
  EXPECT_EQ(counters.value(relstats::Counter::xfer_rung_relay), 1u);

  // The key is the right one this time, so the failure can only come from nobody being found.
  LanConnector nobody(discovery, {ann_.secret, ben_.pub}, quick);
  const auto missing = nobody.connect();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Case::Transport);
  EXPECT_NE(missing.error().text().find("no lan peer"), std::string::npos) << missing.error();
}

// Both ends of one rung at once: the sender's connector and the receiver's, each on its thread.
struct BothEnds {
  // Both ends start as errors, so one that never ran reads as a failure and not as a link.
  Result<std::unique_ptr<Transport>> out = fail(Case::Transport, "not run");
  Result<std::unique_ptr<Transport>> in = fail(Case::Transport, "not run");
};

// The ends wait for each other, so the receiver's connects on a second thread while the sender's
// runs on this one. Each connector is a temporary that dies when `connect` returns, so the
// transports handed back have to outlive their connectors.
template <class Make>
BothEnds run_both(Make make_sender, Make make_receiver) {
  auto receiving = std::async(std::launch::async, [&] { return make_receiver()->connect(); });
  BothEnds ends;
  ends.out = make_sender()->connect();
  ends.in = receiving.get();
  return ends;
}

TEST_F(DirectRungs, PunchAndHelperRungsLinkTheTwoDevices) {
  relstats::Counters counters;
  // Starting from an impossibly high value shows that the link wrote the counter: left alone,
  // 999,999 would fail the check for less than 1,000 below.
  counters.set(relstats::Counter::quic_rtt_ms_last, 999'999);
  auto sender = common(ann_);
  auto receiver = common(ben_);
  sender.punch.quic.counters = &counters;
  using Make = std::function<std::unique_ptr<Connector>()>;
  // The type is named because the two lambdas have different types, from which the single template
  // parameter could not be deduced.
  auto punched = run_both<Make>(
      [&] {
        return std::make_unique<PunchConnector>(
            transfer_, sender.signaling, RungKeys{ann_.secret, ben_.pub}, false, sender.punch);
      },
      [&] {
        // Exactly one end is the responder, and each names the other's public key as its peer.
        return std::make_unique<PunchConnector>(
            transfer_, receiver.signaling, RungKeys{ben_.secret, ann_.pub}, true, receiver.punch);
      });
  ASSERT_TRUE(punched.out) << punched.out.error();
  ASSERT_TRUE(punched.in) << punched.in.error();
  auto sending = std::async(std::launch::async, [&] {
    return tolvarine_test::put_test_chunks(**punched.out, 4, kChunk);
  });
  EXPECT_TRUE(tolvarine_test::get_test_chunks(**punched.in, 4, kChunk));
  ASSERT_TRUE(sending.get());
  EXPECT_LT(counters.value(relstats::Counter::quic_rtt_ms_last), 1'000u)
      << "a completed link sets its round trip";

  // Neither end states a role here, since the helper's ticket assigns it. The punched transports
  // are still open, so the helper rung must come up beside them.
  auto helped = run_both<Make>(
      [&] {
        return std::make_unique<HelperConnector>(transfer_, sender.signaling,
                                                 RungKeys{ann_.secret, ben_.pub}, sender.helper);
      },
      [&] {
        return std::make_unique<HelperConnector>(transfer_, receiver.signaling,
                                                 RungKeys{ben_.secret, ann_.pub}, receiver.helper);
      });
  ASSERT_TRUE(helped.out) << helped.out.error();
  ASSERT_TRUE(helped.in) << helped.in.error();
  auto again = std::async(std::launch::async,
                          [&] { return tolvarine_test::put_test_chunks(**helped.out, 2, kChunk); });
  EXPECT_TRUE(tolvarine_test::get_test_chunks(**helped.in, 2, kChunk));
  EXPECT_TRUE(again.get());
}

TEST_F(DirectRungs, RungsWhoseHelpOrPeerNeverComesFailWithTheirOwnErrors) {
  auto sender = common(ann_);
  // Every row runs into a limit, so the limits are cut to keep the test short. The register
  // interval shrinks too, so that several datagrams still fit into the 600 ms wait.
  sender.punch.candidate_wait = 300ms;
  sender.helper.reflection_wait = 600ms;
  sender.helper.register_interval = 100ms;
  struct Row {
    const char* what;
    std::function<void()> arrange;
    bool helper;
    const char* error;
  };
  // A helper mode stays set on the service after its row, so each helper row sets its own. The
  // first row does not use the helper.
  const Row rows[] = {
      {"the peer sends no candidates", [] {}, false, "no peer candidates before timeout"},
      {"the helper never answers", [&] { svc_.set_helper_mode(HelperMode::NoAnswer); }, true,
       "no peer reflection before timeout"},
      {"the helper answers one byte too long", [&] { svc_.set_helper_mode(HelperMode::Malformed); },
       true, "no peer reflection before timeout"},
  };
  for (const Row& row : rows) {
    row.arrange();
    std::unique_ptr<Connector> rung;
    if (row.helper) {
      rung = std::make_unique<HelperConnector>(transfer_, sender.signaling,
                                               RungKeys{ann_.secret, ben_.pub}, sender.helper);
      // The receiver registers too, so only the helper's answer is missing.
      auto receiver = common(ben_);
      // The same short limits, so the receiver's end gives up about when the sender's does.
      receiver.helper = sender.helper;
      auto other = std::async(std::launch::async, [&] {
        return HelperConnector(transfer_, receiver.signaling, RungKeys{ben_.secret, ann_.pub},
                               receiver.helper)
            .connect();
      });
      const auto failed = rung->connect();
      ASSERT_FALSE(failed) << row.what;
      // Only part of the text is compared, because the rung puts its own prefix before it, as in
      // "helper: no peer reflection before timeout".
      EXPECT_NE(failed.error().text().find(row.error), std::string::npos)
          << row.what << ": " << failed.error();
      EXPECT_FALSE(other.get()) << row.what;
    } else {
      // No connector is made for ben, so nobody ever sends the candidates this one waits for.
      rung = std::make_unique<PunchConnector>(transfer_, sender.signaling,
                                              RungKeys{ann_.secret, ben_.pub}, false, sender.punch);
      const auto failed = rung->connect();
      ASSERT_FALSE(failed) << row.what;
      EXPECT_NE(failed.error().text().find(row.error), std::string::npos)
          << row.what << ": " << failed.error();
    }
  }
}

// `await_peer` is static and needs only a socket and an address, so three loopback sockets do and
// the fixture is not used.
TEST(HelperReflection, OnlyAWellFormedDatagramFromTheHelperNamesThePeer) {
  auto socket = UdpSocket::bind(SocketAddr::loopback_v4(0));
  auto helper = UdpSocket::bind(SocketAddr::loopback_v4(0));
  auto stranger = UdpSocket::bind(SocketAddr::loopback_v4(0));
  ASSERT_TRUE(socket && helper && stranger);
  const SocketAddr me = *socket->local_addr();
  const SocketAddr helper_at = *helper->local_addr();
  const std::vector<std::uint8_t> peer_is = {'T', 'V', 'R', 'H', 1, 2, 0, 192, 0, 2, 7, 0x1f, 0x90};
  // Checks the sample against the parser first, so a later failure points to the waiting loop and
  // not to a bad sample.
  ASSERT_EQ(parse_peer(peer_is), SocketAddr::parse("192.0.2.7:8080"));
  std::vector<std::uint8_t> too_long = peer_is;
  too_long.push_back(0);
  std::vector<std::uint8_t> from_stranger = peer_is;
  // A different address from the helper's answer, so that taking the stranger's datagram would
  // show in the result.
  from_stranger[10] = 9;  // 192.0.2.9

  // What reaches the socket before the real answer: the same answer from another address, a
  // 14-byte datagram from the helper. Both are ignored; the answer after them counts.
  ASSERT_TRUE(stranger->send_to(from_stranger, me));
  ASSERT_TRUE(helper->send_to(too_long, me));
  // All three datagrams are sent before the wait begins, so the two to be ignored are already
  // queued ahead of the good one.
  ASSERT_TRUE(helper->send_to(peer_is, me));
  HelperSettings settings;
  settings.reflection_wait = 30s;
  // Zeros will do, since nothing in this test reads what the helper's socket receives.
  const std::vector<std::uint8_t> reg(kRegisterLen, 0);
  const auto peer = HelperConnector::await_peer(*socket, helper_at, reg, settings);
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(*peer, *SocketAddr::parse("192.0.2.7:8080"));

  // Nothing but junk: the wait ends with the rung's error after its limit.
  ASSERT_TRUE(stranger->send_to(peer_is, me));
  ASSERT_TRUE(helper->send_to(too_long, me));
  settings.reflection_wait = 300ms;
  const auto none = HelperConnector::await_peer(*socket, helper_at, reg, settings);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("no peer reflection"), std::string::npos) << none.error();
}

}  // namespace
}  // namespace tolvarine_core::filesend
