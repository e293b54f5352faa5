// Both routes of a pairing over loopback TCP, each device with its own registry as in two
// processes: the approver dialing a joiner's listener, and the joiner dialing an approver whose
// parked request is answered. Waits are for states; none of it depends on the machine's speed.
#include "pairing/connections.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lan/frame.hpp"
#include "support/wait.hpp"

namespace tolvarine_core::pairing {
namespace {

using std::chrono::milliseconds;
using tolvarine_test::wait_until;

// The fill byte tells the two devices apart in a failed comparison: 0xa1 is the approver's, 0xb2
// the joiner's.
PublicKey key_filled(std::uint8_t b) {
  PublicKey k{};
  k.fill(b);
  return k;
}

// Built from a fixed byte, so the key made on the dialing thread equals one made later in the test
// body and the delivered key can be compared with a fresh call.
crypto::Key test_vault_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x5c);
  return crypto::Key(bytes);
}

// Both mesh ids are lower-case, which is what versions 4 and up need. Rows that want version 3
// swap in an upper-case id, which does not count as usable.
const OwnIdentity kApprover{key_filled(0xa1), "Desk", "a1a1a1a1"};
const OwnIdentity kJoiner{key_filled(0xb2), "Laptop", "b2b2b2b2"};
constexpr const char* kVaultId = "vault-42";

// True once the peer has closed (or reset) the connection.
bool closed_by_peer(lan::TcpStream& s) {
  if (!s.set_read_timeout(milliseconds{10'000})) return false;
  std::array<std::uint8_t, 1> byte{};
  const auto got = s.read_some(byte);
  return !got || *got == 0;
}

// Probes for IPv6 by binding a throwaway listener to a free port on ::1. On a host without IPv6
// loopback the bind fails and the result is empty, so the caller skips its IPv6 check and the test
// does not fail. The port passed in is not touched by the probe.
std::optional<lan::SocketAddr> v6_loopback(std::uint16_t port) {
  if (!lan::TcpListener::bind(lan::SocketAddr(*lan::IpAddr::parse("::1"), 0))) return std::nullopt;
  return lan::SocketAddr(*lan::IpAddr::parse("::1"), port);
}

std::string code_text(const PairingCodeView& view) {
  return std::string(view.code.view());
}

// The one pending offer of a joiner, once it is there.
std::string wait_for_offer(Registry& joiner) {
  // Filled by the polling lambda. If the wait runs out, the expectation is recorded as failed but
  // the test goes on with an empty id, because EXPECT does not return.
  std::string id;
  EXPECT_TRUE(wait_until([&] {
    const auto rows = joiner.poll_join_pending();
    if (rows.empty()) return false;
    id = rows.front().id;
    return true;
  }));
  return id;
}

// An approver dialing the joiner's listener on its own thread, as the desktop runs it.
std::future<Result<ApproveOutcome>> dial_joiner(Registry& approver, const std::string& code_id,
                                                std::uint16_t port,
                                                std::optional<std::uint32_t> announced,
                                                const OwnIdentity& self = kApprover) {
  // Needs a thread of its own because approve_deliver blocks until the joiner's user has typed a
  // code. The registry is captured by reference and must outlive the future; the rest is copied,
  // so callers may pass temporaries. A future from std::async waits in its destructor, so a test
  // that leaves early through ASSERT still joins the dial before an approver declared earlier is
  // destroyed.
  return std::async(std::launch::async, [&approver, code_id, port, announced, self] {
    const crypto::Key key = test_vault_key();
    return approve_deliver(approver, code_id, {"127.0.0.1"}, port, self, announced,
                           VaultCredentials{kVaultId, key});
  });
}

// For one row the dial runs on its thread, the joiner shows an offer, confirm_join sends the typed
// code, and both sides then report their outcome. The mesh_ids column says whether each side
// learned the other's mesh id, which depends on the version spoken and not just on the one
// announced: announced 5 with the unusable id A1A1A1A1 is spoken as 3.
TEST(PairingByListener, TheApproverDialsAndTheTypedCodeDeliversTheVaultAtEveryVersion) {
  struct Row {
    std::optional<std::uint32_t> announced;  // the "pv" of the joiner's advert
    std::string approver_mesh;
    std::string joiner_mesh;
    bool mesh_ids;  // version 4 or 5 spoken
  };
  const Row rows[] = {
      {6, "a1a1a1a1", "b2b2b2b2", true},  {5, "a1a1a1a1", "b2b2b2b2", true},
      {4, "a1a1a1a1", "b2b2b2b2", true},  {3, "a1a1a1a1", "b2b2b2b2", false},
      {std::nullopt, "a1a1a1a1", "b2b2b2b2", false},
      {5, "A1A1A1A1", "b2b2b2b2", false},  // no usable id of its own: the approver speaks 3
      {3, "a1a1a1a1", "B2B2B2B2", false},  // the joiner's listener then takes only 3
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "pv " << row.announced.value_or(0) << " "
                                      << row.approver_mesh << "/" << row.joiner_mesh);
    // New registries for each row, since a row ends with its code used up and its listener
    // stopped.
    Registry joiner;
    Registry approver;
    const OwnIdentity joiner_self{kJoiner.public_key, kJoiner.name, row.joiner_mesh};
    const OwnIdentity approver_self{kApprover.public_key, kApprover.name, row.approver_mesh};
    auto listening = start_join_listener(joiner, joiner_self);
    ASSERT_TRUE(listening) << listening.error();
    const auto code = approver.create_pairing_code();
    ASSERT_TRUE(code) << code.error();
    auto approved = dial_joiner(approver, code->id, listening->port, row.announced, approver_self);

    // The offer must be confirmed before approved.get() is called below: until the joiner replies,
    // the approver's dial has nothing to return, and waiting for it first would hold up the thread
    // that has to type the code.
    const std::string offer = wait_for_offer(joiner);
    // The name comes from the approver's hello, so it is on show before any code has been checked.
    ASSERT_EQ(joiner.poll_join_pending().front().approver_name, "Desk");
    auto joined = joiner.confirm_join(offer, code_text(*code));
    ASSERT_TRUE(joined) << joined.error();
    auto delivered = approved.get();
    ASSERT_TRUE(delivered) << delivered.error();

    EXPECT_EQ(joined->vault_id, kVaultId);
    EXPECT_TRUE(joined->vault_key == test_vault_key());
    EXPECT_EQ(joined->approver_key, kApprover.public_key);
    EXPECT_EQ(delivered->joiner_key, kJoiner.public_key);
    EXPECT_EQ(delivered->joiner_name, "Laptop");
    // Below version 4 no mesh ids are exchanged, and both sides report an empty optional, not an
    // empty string.
    EXPECT_EQ(joined->approver_mesh_id.has_value(), row.mesh_ids);
    EXPECT_EQ(delivered->joiner_mesh_id.has_value(), row.mesh_ids);
    // The code is burnt, and the joiner's listener stopped.
    EXPECT_FALSE(approver.pairing_code_status(code->id));
    // A code that has delivered is gone from the registry, so claiming it answers as for an
    // unknown id. A code burnt by wrong tries answers PairingBurned instead, as the next test
    // shows.
    const auto again = approver.claim_code(code->id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().user_message(), "entry not found: pairing code");
    // Polled, because the listener may still be closing when confirm_join returns.
    EXPECT_TRUE(wait_until([&] {
      return !lan::TcpStream::connect(lan::SocketAddr::loopback_v4(listening->port),
                                      milliseconds{1000});
    }));
  }
}

TEST(PairingByListener, WrongCodesCountDownThenTheRightOneWorksAndTheFifthBurns) {
  Registry joiner;
  Registry approver;
  auto listening = start_join_listener(joiner, kJoiner);
  ASSERT_TRUE(listening);
  auto code = approver.create_pairing_code();
  ASSERT_TRUE(code);
  // One full round: dial, offer, typed code, both results. It captures code and listening by
  // reference, so after they are reassigned further down the same lambda works on the second code
  // and the new port. Both sides must agree on success or failure.
  const auto attempt = [&](const std::string& typed) {
    auto approved = dial_joiner(approver, code->id, listening->port, 5);
    const std::string offer = wait_for_offer(joiner);
    auto joined = joiner.confirm_join(offer, typed);
    auto result = approved.get();
    EXPECT_EQ(bool(joined), bool(result));
    return result;
  };
  // A code has five tries: the first wrong one leaves 4, the fourth leaves 1. The listener stays
  // up through all of these failures, so the same port is dialed again for each new attempt.
  for (const std::uint32_t left : {4u, 3u, 2u, 1u}) {
    const auto result = attempt("0000-0000");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Case::PairingCodeMismatch);
    EXPECT_EQ(result.error().attempts_left(), left);
    EXPECT_EQ(approver.pairing_code_status(code->id)->attempts_left, left);
  }
  // The fifth and last try is the right code and still succeeds; attempts are used up by wrong
  // codes alone.
  const auto right = attempt(code_text(*code));
  ASSERT_TRUE(right) << right.error();

  // A fresh code and five wrong tries: burnt, and stays burnt for the right one.
  auto second = approver.create_pairing_code();
  ASSERT_TRUE(second);
  // The successful join above stopped the first listener, so the second half needs a new one on a
  // new port.
  listening = start_join_listener(joiner, kJoiner);
  ASSERT_TRUE(listening);
  code = std::move(second);
  // Four wrong tries take the new code from 5 attempts to 1 and report a plain mismatch. The next
  // one takes the last attempt and gets the message to start again.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(attempt("9999-9999").error().code(), Case::PairingCodeMismatch);
  const auto burnt = attempt("9999-9999");
  ASSERT_FALSE(burnt);
  EXPECT_EQ(burnt.error().user_message(),
            "too many wrong codes -- start pairing again on both devices");
  const auto after = approver.claim_code(code->id);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), Case::PairingBurned);
}

TEST(PairingByListener, OneAttemptPerCodeAndNoDeliveryOnceTheCodeIsCancelled) {
  Registry joiner;
  Registry approver;
  auto listening = start_join_listener(joiner, kJoiner);
  ASSERT_TRUE(listening);
  const auto code = approver.create_pairing_code();
  ASSERT_TRUE(code);
  auto first = dial_joiner(approver, code->id, listening->port, 5);
  // An offer on the joiner means the first dial has sent its hello, so by now it holds the code.
  // Without this wait the second attempt could get there first.
  const std::string offer = wait_for_offer(joiner);

  // The first attempt holds the code while the user types.
  const crypto::Key key = test_vault_key();
  // Called on the test's own thread, because it must come back with the refusal at once and not
  // wait for anybody to type.
  const auto second = approve_deliver(approver, code->id, {"127.0.0.1"}, listening->port,
                                      kApprover, 5, VaultCredentials{kVaultId, key});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().user_message(),
            "lan protocol error: a pairing attempt is already running for this code");

  // The user cancels the code on the approver before the joiner's reply arrives.
  approver.cancel_pairing_code(code->id);
  // The typed code is right, yet the joiner gets no vault: the approver looks the code up again
  // after the reply and finds it cancelled, so nothing is sent.
  auto joined = joiner.confirm_join(offer, code_text(*code));
  EXPECT_FALSE(joined);
  const auto refused = first.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().user_message(), "entry not found: pairing code");
}

// A joiner that sends its reply and hangs up, before or without reading the delivery: from
// version 6 the approver waits for its receipt and has no new device; version 5, as it always
// was, counts the pairing done once the delivery is written.
TEST(PairingByListener, AJoinerGoneRightAfterItsReplyIsNoNewDeviceFromVersionSix) {
  // One row for each side of the version boundary: with 6 the approver must see a receipt, with 5
  // it reports success after its write.
  struct Row {
    std::uint32_t announced;
    bool delivered;
  };
  for (const Row row : {Row{6, false}, Row{5, true}}) {
    SCOPED_TRACE(row.announced);
    Registry approver;
    // A bare listener takes the place of a joiner's registry, so that the test can play the joiner
    // step by step and stop in the middle of the exchange.
    auto listener = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
    ASSERT_TRUE(listener);
    const auto code = approver.create_pairing_code();
    ASSERT_TRUE(code);
    auto approved = dial_joiner(approver, code->id, listener->local_addr()->port(), row.announced);
    auto conn = listener->accept();
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->set_write_timeout(milliseconds{5'000}));
    const auto invite = joiner_read_hello(*conn, kMaxPairVersion, FrameWait{});
    ASSERT_TRUE(invite) << invite.error();
    // The approver's own mesh id is usable here, so it speaks exactly the version that was
    // announced.
    ASSERT_EQ(invite->version, row.announced);
    auto begun = joiner_begin(*invite, code_text(*code), kJoiner);
    ASSERT_TRUE(begun);
    ASSERT_TRUE(write_pairing_record(*conn, begun->reply));
    // Ends the connection with the right reply sent and the delivery unread. The approver's write
    // of the delivery can still succeed, since TCP accepts bytes locally before it learns that the
    // peer has gone; that is why a finished write alone proves nothing about the joiner.
    conn->shutdown();

    const auto result = approved.get();
    EXPECT_EQ(bool(result), row.delivered);
    // The version 5 dial succeeded, so it has no error to look at and its code is used up.
    if (row.delivered) continue;
    EXPECT_EQ(result.error().user_message(),
              "lan protocol error: the new device did not confirm the pairing");
    // Not a wrong code, and the code is not used up.
    EXPECT_EQ(approver.pairing_code_status(code->id)->attempts_left, 5u);
  }
}

TEST(PairingByListener, ConnectionsBeyondTheLimitsAreClosed) {
  Registry joiner;
  auto listening = start_join_listener(joiner, kJoiner);
  ASSERT_TRUE(listening);
  const auto to = lan::SocketAddr::loopback_v4(listening->port);

  // Sixteen connections that have sent nothing yet are being read; the seventeenth is closed.
  std::vector<lan::TcpStream> silent;
  // The streams are kept in the vector because dropping one would close it and free its place
  // under the limit.
  for (int i = 0; i < 16; ++i) {
    auto s = lan::TcpStream::connect(to, milliseconds{2000});
    ASSERT_TRUE(s);
    silent.push_back(std::move(*s));
  }
  auto extra = lan::TcpStream::connect(to, milliseconds{2000});
  ASSERT_TRUE(extra);
  EXPECT_TRUE(closed_by_peer(*extra));

  // A frame over the cap: closed unread, nothing stored.
  const std::array<std::uint8_t, 4> huge{0x00, 0x00, 0x10, 0x01};  // 4,097 bytes
  // The length prefix alone is sent. The joiner has to refuse on the announced size, without
  // waiting for a body.
  ASSERT_TRUE(silent[0].write_all(huge));
  EXPECT_TRUE(closed_by_peer(silent[0]));

  // Eight offers are held; the ninth approver is closed after its `HelloA`.
  std::vector<lan::TcpStream> offers;
  for (int i = 1; i <= 9; ++i) {
    // The code does not matter here: a hello does not reveal whether it is right, and the offer is
    // stored before anyone types on the joiner.
    auto begun = approver_begin(5, "1234-5678", kApprover);
    ASSERT_TRUE(begun);
    ASSERT_TRUE(write_pairing_record(silent[static_cast<std::size_t>(i)], begun->hello));
    // Waiting for the count after each hello fixes the order. The connections are read side by
    // side, so without the wait a different one than silent[9] could turn out to be the ninth and
    // be closed.
    if (i <= 8) {
      ASSERT_TRUE(wait_until([&] { return joiner.offer_count() == static_cast<std::size_t>(i); }));
    }
  }
  EXPECT_TRUE(closed_by_peer(silent[9]));
  EXPECT_EQ(joiner.poll_join_pending().size(), 8u);
  // Newest first.
  const auto rows = joiner.poll_join_pending();
  // Rejecting takes away just the one offer with this id, so eight become seven.
  joiner.reject_join(rows.front().id);
  EXPECT_EQ(joiner.offer_count(), 7u);
}

TEST(PairingByListener, ARestartClosesTheOldPortAndDropsItsOffers) {
  Registry joiner;
  auto first = start_join_listener(joiner, kJoiner);
  ASSERT_TRUE(first);
  auto s = lan::TcpStream::connect(lan::SocketAddr::loopback_v4(first->port), milliseconds{2000});
  ASSERT_TRUE(s);
  auto begun = approver_begin(5, "1234-5678", kApprover);
  ASSERT_TRUE(write_pairing_record(*s, begun->hello));
  // The restart has to find an offer to drop, so the hello must have been read first.
  ASSERT_TRUE(wait_until([&] { return joiner.offer_count() == 1; }));

  // Starting again on the same registry replaces the running listener. The checks below cover what
  // has to go with it: the stored offer, the open connection behind it and the old port.
  auto second = start_join_listener(joiner, kJoiner);
  ASSERT_TRUE(second);
  EXPECT_EQ(joiner.offer_count(), 0u);
  EXPECT_TRUE(closed_by_peer(*s));
  EXPECT_TRUE(wait_until([&] {
    return !lan::TcpStream::connect(lan::SocketAddr::loopback_v4(first->port), milliseconds{1000});
  }));
  if (const auto v6 = v6_loopback(second->port)) {
    EXPECT_TRUE(lan::TcpStream::connect(*v6, milliseconds{2000})) << "the listener takes IPv6 too";
  }
  // An upper-case own mesh id listens for version 3 only.
  const OwnIdentity upper{kJoiner.public_key, kJoiner.name, "B2B2B2B2"};
  // The highest version is fixed when the listener starts, from the joiner's own mesh id: 3
  // without a usable one, 6 with it.
  EXPECT_EQ(start_join_listener(joiner, upper)->highest_version, 3u);
  EXPECT_EQ(start_join_listener(joiner, kJoiner)->highest_version, 6u);
}

// ---- the joiner dials ----

// The approver's LAN port as far as pairing sees it: the request read and parked.
struct ParkedRequest {
  // Owns the open connection while the approver's user decides. Dropping it closes the joiner's
  // dial, so it has to outlive the accept that answers on it.
  lan::TcpStream connection;
  lan::PairRequest request;
};

class ApproverPort {
 public:
  std::uint16_t port() const { return port_; }
  // Blocks until a joiner has dialed and sent its request, then hands over the connection
  // unanswered. What follows on it is up to the test: a refusal, an accept or silence.
  ParkedRequest take() {
    auto conn = listener_.accept();
    EXPECT_TRUE(conn) << conn.error();
    EXPECT_TRUE(conn->set_read_timeout(milliseconds{120'000}));
    EXPECT_TRUE(conn->set_write_timeout(milliseconds{5'000}));
    auto frame = lan::read_frame_within(*conn, lan::kPreAuthCap);
    EXPECT_TRUE(frame) << frame.error();
    auto request = lan::PairRequest::parse(
        std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
    EXPECT_TRUE(request) << request.error();
    return ParkedRequest{std::move(*conn), *request};
  }

 private:
  // Declared before port_ because members are initialised in this order and port_ asks the bound
  // listener for its number. Port 0 lets the system pick a free one.
  lan::TcpListener listener_ = std::move(*lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0)));
  std::uint16_t port_ = listener_.local_addr()->port();
};

// The joiner's side of a request: the channel the code is typed into, the handle that abandons the
// dial, and the result. The running task uses this object through a pointer, so a Dial must stay
// where it is once start has been called.
struct Dial {
  base::Channel<base::SecretBytes> code = base::channel<base::SecretBytes>();
  JoinerDialHandle handle;
  // Last on purpose: members are destroyed in reverse order, and this future's destructor waits
  // for the task, which still uses code and handle.
  std::future<Result<JoinOutcome>> outcome;

  void start(std::uint16_t port, std::uint32_t pv, const OwnIdentity& self = kJoiner,
             DialTimings timings = {}) {
    const auto request = lan::PairRequest::make(pv, self.name, self.mesh_id, "ab12 cd34 ef56 7890");
    // Captures this for the channel and the handle, and copies of everything else, since the
    // arguments are gone once start returns.
    outcome = std::async(std::launch::async, [this, port, request, self, timings] {
      return joiner_dial_cancelable({*lan::IpAddr::parse("127.0.0.1")}, port, request,
                                    code.receiver, self, handle, timings);
    });
  }
  void type(std::string_view typed) {
    ASSERT_EQ(code.sender.send(base::SecretBytes(typed)), base::SendStatus::Sent);
  }
};

ApproverContext context_for(const std::string& code_id, const OwnIdentity& self = kApprover) {
  return ApproverContext{code_id, self, kVaultId, test_vault_key()};
}

TEST(PairingByRequest, TheJoinerDialsAndTheApproverAnswersItsParkedRequestAtEveryVersion) {
  struct Row {
    std::uint32_t pv;
    std::string approver_mesh;
    std::string joiner_mesh;
    bool mesh_ids;
  };
  const Row rows[] = {{6, "a1a1a1a1", "b2b2b2b2", true},
                      {5, "a1a1a1a1", "b2b2b2b2", true},
                      {4, "a1a1a1a1", "b2b2b2b2", true},
                      {3, "a1a1a1a1", "B2B2B2B2", false},
                      {5, "A1A1A1A1", "b2b2b2b2", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "pv " << row.pv << " " << row.approver_mesh << "/"
                                      << row.joiner_mesh);
    Registry approver;
    ApproverPort port;
    const OwnIdentity joiner_self{kJoiner.public_key, kJoiner.name, row.joiner_mesh};
    Dial dial;
    dial.start(port.port(), row.pv, joiner_self);
    // The joiner is now waiting for an answer. The code is created after the request has arrived,
    // as on a device whose user has just agreed.
    ParkedRequest parked = port.take();
    EXPECT_EQ(parked.request.pv, row.pv);

    const auto code = approver.create_pairing_code();
    ASSERT_TRUE(code);
    // Atomic because the accept's thread sets it while the test thread polls it.
    std::atomic<bool> watched{false};
    const OwnIdentity approver_self{kApprover.public_key, kApprover.name, row.approver_mesh};
    auto accepted = std::async(std::launch::async, [&] {
      return approver_accept_watched(approver, parked.connection, parked.request,
                                     context_for(code->id, approver_self), [&] {
                                       // Tells the test that the accept is under way. The empty
                                       // result means success and lets the accept go on.
                                       watched = true;
                                       return Result<void>{};
                                     });
    });
    ASSERT_TRUE(wait_until([&] { return watched.load(); }));
    dial.type(code_text(*code));
    auto joined = dial.outcome.get();
    ASSERT_TRUE(joined) << joined.error();
    auto delivered = accepted.get();
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(joined->vault_id, kVaultId);
    EXPECT_EQ(joined->approver_name, "Desk");
    EXPECT_EQ(joined->approver_mesh_id.has_value(), row.mesh_ids);
    EXPECT_EQ(delivered->joiner_mesh_id.has_value(), row.mesh_ids);
    EXPECT_FALSE(approver.pairing_code_status(code->id)) << "burnt after the delivery";
  }
}

TEST(PairingByRequest, ADialEndsOnARefusalAnAbandonOrACodeNeverTyped) {
  // Shared by the three cases. Each Dial is local to its block and finished by the end of it, so
  // the next take() gets the next case's connection.
  ApproverPort port;
  {
    Dial dial;
    dial.start(port.port(), 5);
    ParkedRequest parked = port.take();
    // The refusal is written straight to the connection; no approver registry and no code take
    // part.
    ASSERT_TRUE(write_pairing_record(parked.connection, lan::PairRequestReply{false}));
    const auto refused = dial.outcome.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().user_message(),
              "lan protocol error: the other device refused the pairing request");
  }
  {
    // Abandoned while the approver's user decides: ends at once, not after 180 s.
    Dial dial;
    dial.start(port.port(), 5);
    ParkedRequest parked = port.take();
    // Called from the test thread while the dial's own thread waits for the approver's answer,
    // which is not going to come.
    dial.handle.abandon();
    EXPECT_FALSE(dial.outcome.get());
    dial.handle.abandon();  // after the end: nothing
  }
  {
    Registry approver;
    Dial dial;
    DialTimings timings;
    // Shortens just the wait for typing; the other timings keep their defaults. Nothing is typed
    // in this block, so the dial must end by this limit.
    timings.code_typed = milliseconds{200};
    dial.start(port.port(), 5, kJoiner, timings);
    ParkedRequest parked = port.take();
    const auto code = approver.create_pairing_code();
    auto accepted = std::async(std::launch::async, [&] {
      return approver_accept_watched(approver, parked.connection, parked.request,
                                     context_for(code->id), {});
    });
    const auto timed_out = dial.outcome.get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().user_message(),
              "lan protocol error: timed out waiting for the pairing code to be typed");
    // The approver was waiting for the joiner's reply. With the dial over it gets none and its
    // accept fails too.
    EXPECT_FALSE(accepted.get());
    // Not a wrong code: the code is still there for another try.
    EXPECT_EQ(approver.pairing_code_status(code->id)->attempts_left, 5u);
  }
}

TEST(PairingByRequest, AWrongCodeTypedOnTheJoinerCountsOnTheApprover) {
  Registry approver;
  ApproverPort port;
  Dial dial;
  dial.start(port.port(), 5);
  ParkedRequest parked = port.take();
  const auto code = approver.create_pairing_code();
  // The empty braces pass no callback; the accept works without one.
  auto accepted = std::async(std::launch::async, [&] {
    return approver_accept_watched(approver, parked.connection, parked.request,
                                   context_for(code->id), {});
  });
  dial.type("1111-2222");
  auto result = accepted.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().user_message(),
            "that code is not right -- 4 attempts left before this pairing restarts");
  // The failed accept leaves the connection open, because it belongs to parked. Shutting it down
  // ends the joiner's wait for a delivery, which would otherwise run to its timeout.
  parked.connection.shutdown();
  EXPECT_FALSE(dial.outcome.get()) << "the joiner receives nothing";
}

// The joiner's dial at version 6 whose connection ends right after its reply: no receipt, so
// the approver hands over no new device.
TEST(PairingByRequest, NoReceiptAfterTheDeliveryEndsTheAcceptWithoutANewDevice) {
  Registry approver;
  ApproverPort port;
  // Connects before take() is called. The kernel completes the connection from the listener's
  // backlog, so one thread can play the joiner and fetch the request afterwards.
  auto joiner_conn = lan::TcpStream::connect(lan::SocketAddr::loopback_v4(port.port()),
                                             milliseconds{5'000});
  ASSERT_TRUE(joiner_conn);
  ASSERT_TRUE(joiner_conn->set_write_timeout(milliseconds{5'000}));
  ASSERT_TRUE(write_pairing_record(
      *joiner_conn, lan::PairRequest::make(6, kJoiner.name, kJoiner.mesh_id, "ab12 cd34")));
  ParkedRequest parked = port.take();
  const auto code = approver.create_pairing_code();
  ASSERT_TRUE(code);
  auto accepted = std::async(std::launch::async, [&] {
    return approver_accept_watched(approver, parked.connection, parked.request,
                                   context_for(code->id), {});
  });
  // On this route the approver's answer to the request comes first and its hello second, over the
  // same connection; reading them in the other order would fail to parse.
  const auto reply = read_pairing_record<lan::PairRequestReply>(*joiner_conn, FrameWait{});
  ASSERT_TRUE(reply && reply->accepted);
  const auto invite = joiner_read_hello(*joiner_conn, kMaxPairVersion, FrameWait{});
  ASSERT_TRUE(invite) << invite.error();
  EXPECT_EQ(invite->version, 6u);
  auto begun = joiner_begin(*invite, code_text(*code), kJoiner);
  ASSERT_TRUE(begun);
  ASSERT_TRUE(write_pairing_record(*joiner_conn, begun->reply));
  // Hangs up without reading the delivery, so no receipt can come back.
  joiner_conn->shutdown();
  const auto result = accepted.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().user_message(),
            "lan protocol error: the new device did not confirm the pairing");
}

// ---- the dialer ----

TEST(PairingDial, RacesIpv4FirstAndDialsEachAddressOnce) {
  // One live address among dead ones; every address shares the port, as hosts of one advert.
  auto live = lan::TcpListener::bind(lan::SocketAddr(*lan::IpAddr::parse("127.0.0.5"), 0));
  ASSERT_TRUE(live);
  const std::uint16_t port = live->local_addr()->port();
  struct Row {
    const char* what;
    std::vector<std::string> hosts;
    bool connects;
    std::vector<std::string> tried;  // in the order the batches start (a batch in any order)
  };
  const Row rows[] = {
      {"a live IPv4 address in the first batch; the IPv6 one is never dialled",
       {"::1", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.5", "127.0.0.4"},
       true,
       {"127.0.0.2", "127.0.0.3", "127.0.0.5", "127.0.0.4"}},
      {"every address dead: each once, IPv6 in the second batch",
       {"::1", "127.0.0.2", "127.0.0.3", "::1", "127.0.0.4", "127.0.0.6"},
       false,
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.6", "::1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::mutex mu;
    std::vector<std::string> tried;
    // The observer is called from the dials of a batch, which race each other, so the list needs
    // the lock.
    const auto got = connect_with_timeout(row.hosts, port, {}, [&](const lan::SocketAddr& a) {
      std::lock_guard lock(mu);
      tried.push_back(a.ip().to_string());
    });
    EXPECT_EQ(bool(got), row.connects);
    std::lock_guard lock(mu);
    // Compared as multisets: the order inside a batch is free, but an address dialed twice still
    // shows as a difference.
    std::multiset<std::string> tried_set(tried.begin(), tried.end());
    std::multiset<std::string> want_set(row.tried.begin(), row.tried.end());
    EXPECT_EQ(tried_set, want_set);
    if (!row.tried.empty() && row.tried.back() == "::1") {
      EXPECT_EQ(tried.back(), "::1") << "IPv6 only after every IPv4 address";
    }
  }
  // With no hosts there is nothing to dial, and the call fails with a message of its own.
  EXPECT_EQ(connect_with_timeout({}, port).error().user_message(), "io error: no address for peer");
}

TEST(PairingDial, VersionToSpeakAndAdvertLabel) {
  struct Row {
    std::string own;
    std::optional<std::uint32_t> announced;
    std::uint32_t spoken;
  };
  // The version is the lower of the announced one and 6, but at least 3: announced 9 gives 6 and
  // announced 1 gives 3. Without an announcement, or with an own mesh id that is upper-case or
  // empty, it is 3.
  const Row rows[] = {{"a1a1a1a1", 1, 3}, {"a1a1a1a1", 3, 3}, {"a1a1a1a1", 4, 4},
                      {"a1a1a1a1", 5, 5}, {"a1a1a1a1", 6, 6}, {"a1a1a1a1", 9, 6}, {"a1a1a1a1", std::nullopt, 3},
                      {"A1A1A1A1", 5, 3}, {"", 4, 3}};
  for (const Row& row : rows) {
    EXPECT_EQ(version_to_speak(row.own, row.announced), row.spoken)
        << row.own << " " << row.announced.value_or(0);
  }
  // Spaces are removed from the label; a tab is not a space here and stays.
  EXPECT_EQ(pair_advert_label("ab12 cd34 ef56 7890"), "ab12cd34ef567890");
  EXPECT_EQ(pair_advert_label("ab12\tcd34"), "ab12\tcd34");
}

// ---- frames ----

TEST(PairingFrames, AFrameOverTheCapOrTrickledPastItsWaitIsRefused) {
  auto listener = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
  ASSERT_TRUE(listener);
  const auto to = lan::SocketAddr::loopback_v4(listener->local_addr()->port());
  struct Row {
    const char* what;
    // Plays the sending side on its own thread while the test reads. The flag tells an endless
    // sender to stop.
    std::function<void(lan::TcpStream&, const std::atomic<bool>&)> peer;
    std::string error;
  };
  const Row rows[] = {
      {"over the cap",
       [](lan::TcpStream& s, const std::atomic<bool>&) {
         // Big-endian length: 0x10 times 256 plus 1 is 4,097. No body follows, so the refusal can
         // come from the prefix alone.
         const std::array<std::uint8_t, 4> len{0, 0, 0x10, 0x01};
         ASSERT_TRUE(s.write_all(len));
       },
       "lan protocol error: oversized pre-auth frame"},
      {"a byte now and then",
       [](lan::TcpStream& s, const std::atomic<bool>& done) {
         // Promises 50 bytes and sends one about every 20 ms. The body would take around 1,000 ms,
         // past the 300 ms allowed, although no single gap is long.
         const std::array<std::uint8_t, 4> len{0, 0, 0, 50};
         ASSERT_TRUE(s.write_all(len));
         const std::array<std::uint8_t, 1> b{'x'};
         while (!done && s.write_all(b)) std::this_thread::sleep_for(milliseconds{20});
       },
       "timed out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto peer = lan::TcpStream::connect(to, milliseconds{2000});
    ASSERT_TRUE(peer);
    auto ours = listener->accept();
    ASSERT_TRUE(ours);
    std::atomic<bool> done{false};
    std::thread writer([&] { row.peer(*peer, done); });
    // Up to 5 s for the first byte, then 300 ms for the whole rest of the frame. Bytes that keep
    // coming do not extend the second limit.
    const auto got = read_pairing_frame(*ours, FrameWait{milliseconds{5'000}, milliseconds{300}});
    // Set before the join, or the trickling sender would go on writing. The assertion on the
    // result waits until after the join, because returning with a joinable std::thread ends the
    // process.
    done = true;
    writer.join();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().user_message().find(row.error), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace tolvarine_core::pairing
