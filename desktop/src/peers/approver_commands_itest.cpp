// The approver's commands against real parts: parked requests on real loopback connections, a
// set-up device with its vault in a shared folder and its keys in a private keyring, and a
// joiner that is the core pairing side on loopback (its listener for the dial-out path, its
// dial to this device's port for the accept path). Waits are for states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "keys/vault_shadow.hpp"
#include "pairing/connections.hpp"
#include "peers/approver_commands.hpp"
#include "peers/approver_itest_support.hpp"
#include "peers/pairing_slots.hpp"
#include "support/desktop/app_device.hpp"
#include "support/desktop/keys.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "vault/vault.hpp"

namespace tolvarine_desktop::peers {
namespace {

namespace base = tolvarine_core::base;
namespace core_pairing = tolvarine_core::pairing;
using namespace std::chrono_literals;
namespace lan = tolvarine_core::lan;
using tolvarine_test::wait_until;

// Written out here because the header exports only the three messages for requests that are gone,
// expired or silent. A change to the wording in the commands must be repeated here, or the last
// part of the wrong-code accept test fails.
constexpr std::string_view kNeverAskedAgainForTest =
    "That device typed a wrong code and did not try again while the code lasted. Pick it again "
    "to show a new code.";

// The outcome when the fifth wrong code burns the code during an accept. It is kept apart from the
// text above, so the tests can tell a code used up by wrong tries from one that ran out while
// waiting.
constexpr std::string_view kTooManyWrongCodesForTest =
    "Too many wrong codes were typed on that device. Pick it again to show a new code.";

// Gives each row's request id, or its source word when it has none. A "found" or "via" row that
// slips into the list therefore shows up in the comparison as an extra entry instead of being
// skipped.
std::vector<std::string> ids_of(const std::vector<LanJoinerInfo>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.request_id.value_or(r.source));
  return out;
}

// ---- the queue, the sightings and the codes, on a state without a vault ----

class ApproverQueue : public ::testing::Test {
 protected:
  app::AppState& state() { return bare_.state(); }
  tolvarine_test::FakeClock& clock() { return bare_.clock(); }

  // Declared before the state, so it is built first and destroyed last, and lines logged while the
  // state shuts down still land in the capture.
  tolvarine_test::LogCapture log_;
  itest::BareState bare_;
};

// Timeline on the fake clock: req-1-1 is parked at 0 s and req-2-1 at 1 s. The first poll drops
// req-2-1 at age 0 because its joiner has gone. req-1-1 is still listed at 1 + 178 = 179 s and
// dropped at 180 s, so the limit itself already counts as expired.
TEST_F(ApproverQueue, TheSweepDropsClosedRequestsAtOnceAndTheRestAt180Seconds) {
  // The returned value is the joiner's end of the connection. It has to stay in a variable for the
  // whole test, since destroying it closes the socket and the sweep would then treat the request
  // as stale.
  auto young = itest::park_request(state(), "req-1-1", "Phone\n\u202eX", "ab12 cd34 ef56 7890");
  clock().advance(1s);
  {
    auto gone = itest::park_request(state(), "req-2-1", "Tab\x1b[2Jlet", "1111 2222 3333 4444");
  }  // its joiner closed the connection

  const auto rows =
      lan_approve_browse_poll(state().sync, state().clock(), state().lan, state().pairing_slots);
  ASSERT_EQ(rows.size(), 1u);
  LanJoinerInfo want;
  want.hosts = {"127.0.0.1"};
  // An asked row has no listener to dial, as it is answered on the connection it came in on, so
  // its port stays 0.
  want.port = 0;
  want.name = "Phone\n\u202eX";  // rows carry the name as received
  want.pv = 5;
  want.source = "asked";
  want.request_id = "req-1-1";
  want.fingerprint = "ab12 cd34 ef56 7890";
  EXPECT_EQ(rows.front(), want);
  // Only the escape byte is removed from the logged name. The "[2J" after it is ordinary text and
  // stays, but without the escape a terminal no longer acts on it.
  EXPECT_EQ(log_.count("pair: request from Tab[2Jlet went stale; dropped"), 1u);

  clock().advance(178s);  // 179 s old
  EXPECT_EQ(ids_of(lan_approve_browse_poll(state().sync, state().clock(), state().lan,
                                           state().pairing_slots)),
            std::vector<std::string>{"req-1-1"});
  clock().advance(1s);
  EXPECT_TRUE(
      lan_approve_browse_poll(state().sync, state().clock(), state().lan, state().pairing_slots)
          .empty());
  EXPECT_EQ(log_.count("pair: request from PhoneX expired; dropped"), 1u);
  // Expiry must also close this device's end, otherwise the joiner would go on waiting for an
  // answer to a request that is no longer in the queue.
  EXPECT_TRUE(itest::closed_by_peer(young));
  // Still one in total: the request that ran out of time was logged as expired and not as stale
  // too, so the two reasons for a drop stay distinct in the log.
  EXPECT_EQ(log_.count("went stale"), 1u);
}

// Ages decide the notice: at 30 s the first request (30 s old) is offered ahead of the second (0
// s). At 60 s the first has reached the limit and the second (30 s) takes its place. At 90 s the
// second is 60 s old as well and nothing is offered.
TEST_F(ApproverQueue, TheNoticeOffersARequestInItsFirstMinuteOnlyAndNeverWhileTheScreenIsOpen) {
  EXPECT_FALSE(lan_pair_request_notice(state().clock(), state().lan));
  auto first = itest::park_request(state(), "req-1-1", "  Old phone ", "aaaa");
  clock().advance(30s);
  // The name is nothing but control characters and a space, so no text is left after cleaning and
  // the label falls back to "New device".
  auto second = itest::park_request(state(), "req-2-1", "\x01\x02 ", "bbbb");
  EXPECT_EQ(lan_pair_request_notice(state().clock(), state().lan),
            (PairRequestNoticeDto{"req-1-1", "Old phone"}));

  clock().advance(30s);  // the first is 60 s old
  EXPECT_EQ(lan_pair_request_notice(state().clock(), state().lan),
            (PairRequestNoticeDto{"req-2-1", "New device"}));
  // Sets the flag that marks the add-device screen as open directly, so no browser has to be
  // started. While it is set the notice stays silent, whatever is in the queue.
  state().lan.approving()->store(true);
  EXPECT_FALSE(lan_pair_request_notice(state().clock(), state().lan));
  lan_approve_browse_stop(state().lan);
  EXPECT_FALSE(state().lan.approving()->load());
  // Hiding the notice does not use the request up: once the screen is closed, the same request is
  // offered again as long as it is under a minute old.
  EXPECT_EQ(lan_pair_request_notice(state().clock(), state().lan)->id, "req-2-1");

  clock().advance(30s);
  EXPECT_FALSE(lan_pair_request_notice(state().clock(), state().lan));
  // No longer offered, still listed until the sweep's 180 s.
  EXPECT_EQ(ids_of(lan_approve_browse_poll(state().sync, state().clock(), state().lan,
                                           state().pairing_slots)),
            (std::vector<std::string>{"req-1-1", "req-2-1"}));
}

TEST_F(ApproverQueue, StartingTheBrowseAnswersTheBrowsersErrorAndKeepsTheScreenOpen) {
  // Replaces the factory the browser gets its mDNS responder from, so that starting fails in the
  // same way on each machine, with or without working multicast. It has to be set before the
  // browse starts.
  slots_of(state()).responders = []() -> tolvarine_core::Result<std::shared_ptr<mdns::Responder>> {
    return tolvarine_core::fail(tolvarine_core::Error::message("mDNS is not available: test"));
  };
  const auto started = lan_approve_browse_start(state().lan, state().pairing_slots);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().context, "lan_pair_browse");
  EXPECT_NE(started.error().message.find("mDNS is not available"), std::string::npos);
  // The flag stays set after the error because the screen is still useful: requests and sightings
  // do not need mDNS. The poll that follows must cope with there being no browser and answer an
  // empty list.
  EXPECT_TRUE(state().lan.approving()->load());
  EXPECT_TRUE(
      lan_approve_browse_poll(state().sync, state().clock(), state().lan, state().pairing_slots)
          .empty());
  lan_approve_browse_stop(state().lan);
  EXPECT_FALSE(state().lan.approving()->load());
}

// The newline in the first name would let a joiner begin a log line of its own. The expected log
// text has it removed, so the forged "error:" stays in the middle of this device's line.
TEST_F(ApproverQueue, DismissingClosesTheRequestWithoutAReplyAndAnUnknownIdIsIgnored) {
  auto joiner = itest::park_request(state(), "req-1-1", "Evil\nerror: forged", "aaaa");
  auto other = itest::park_request(state(), "req-2-1", "Phone", "bbbb");
  lan_pair_request_dismiss(state().lan, "req-1-1");
  EXPECT_EQ(itest::queued_ids(state()), std::vector<std::string>{"req-2-1"});
  // Bounds the read below: if the dismissal left the connection open, the test would fail after
  // ten seconds instead of hanging.
  ASSERT_TRUE(joiner.set_read_timeout(10s));
  std::array<std::uint8_t, 1> byte{};
  // A successful read of 0 bytes is the end of the stream. Had a reply frame been sent first, this
  // one-byte read would have returned 1.
  const auto got = joiner.read_some(byte);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 0u) << "no reply frame, only the close";
  EXPECT_EQ(log_.count("pair: request refused by this device from Evilerror: forged"), 1u);

  const auto mark = log_.mark();
  // Dismissing an id that is not queued must leave the other request alone and log nothing, since
  // the request may have been taken or swept between the user seeing it and clicking.
  lan_pair_request_dismiss(state().lan, "req-9-9");
  EXPECT_EQ(itest::queued_ids(state()), std::vector<std::string>{"req-2-1"});
  EXPECT_EQ(log_.since(mark), "");
}

// Five sightings go in and three come out as rows: one is 60 s old and is forgotten, and one
// belongs to the device that also asked. With the asked row that makes four. The map keeps four
// entries, because a duplicate is left out of the rows but not erased.
TEST_F(ApproverQueue, ThePollMergesRequestsWithSightingsAndForgetsSightingsAMinuteOld) {
  auto mesh = std::make_shared<itest::SharingMesh>();
  mesh->add_peer("b2b2b2b2", "Desk", true, true);
  mesh->add_peer("d4d4d4d4", " \t", true, true);
  state().sync.set_mesh(mesh);
  // Stores a sighting stamped with the fake clock's present time, so a sighting's age at the poll
  // is set by where the call stands relative to the clock's advance. The lock ends with the
  // lambda, leaving it free for the poll.
  const auto sight = [&](std::string fingerprint, std::string name, std::string seen_by) {
    lan::JoinerSeen s{name, fingerprint, {*lan::IpAddr::parse("10.0.0.7")}, 5000, 4, seen_by, 1};
    auto& map = *state().lan.joiner_sightings();
    std::lock_guard lock(map.mu);
    map.by_fingerprint[fingerprint] = {std::move(s), state().clock().monotonic()};
  };
  sight("0000111122223333", "Old laptop", "b2b2b2b2");
  clock().advance(60s);
  // Upper case and spaces do not matter for matching: this fingerprint and the sighting's
  // "ab12cd34ef567890" both become "fp:ab12cd34ef567890". The asked row comes first in the merge,
  // so it is the one kept.
  auto asked = itest::park_request(state(), "req-1-1", "Phone", "AB12 CD34 EF56 7890");
  sight("ab12cd34ef567890", "Phone seen", "b2b2b2b2");  // the device that asked
  sight("ffff0000ffff0000", "Laptop", "b2b2b2b2");
  sight("eeee0000eeee0000", "Tablet", "c3c3c3c3");  // a peer the mesh does not list
  sight("dddd0000dddd0000", "Watch", "d4d4d4d4");   // a peer with a blank name

  auto rows =
      lan_approve_browse_poll(state().sync, state().clock(), state().lan, state().pairing_slots);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].source, "asked");
  EXPECT_EQ(rows[0].name, "Phone");
  rows.erase(rows.begin());
  // Sorted by name so that the checks do not depend on the order the sightings map yields. The
  // asked row is taken off first because its leading position is itself part of what is tested.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  LanJoinerInfo laptop;
  laptop.hosts = {"10.0.0.7"};
  laptop.port = 5000;
  laptop.name = "Laptop";
  laptop.pv = 4;
  laptop.source = "via";
  laptop.fingerprint = "ffff0000ffff0000";
  laptop.via = "Desk";
  EXPECT_EQ(rows[0], laptop);
  // The row's "via" is meant to name the peer that saw the joiner. When the mesh does not list
  // that peer, or its name is blank as in the next check, the peer's id is used instead.
  EXPECT_EQ(rows[1].via, "c3c3c3c3");
  EXPECT_EQ(rows[2].via, "d4d4d4d4");
  auto& map = *state().lan.joiner_sightings();
  // Taken only after the poll has returned, as the poll locks the same map itself and holding the
  // lock across it could deadlock.
  std::lock_guard lock(map.mu);
  EXPECT_EQ(map.by_fingerprint.count("0000111122223333"), 0u);
  EXPECT_EQ(map.by_fingerprint.size(), 4u);
}

// A live code with no whole second left is different from a dead one. At 179.5 s the status is
// still present and reads 0 seconds, while at 180.001 s there is no status at all. Callers must
// test for the missing value, not for zero.
TEST_F(ApproverQueue, ACodeReportsItsLifeAndTriesUntilItIsCancelledOrExpires) {
  const auto code = lan_pair_code_create(state().pairing);
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(code->id.size(), 36u);
  ASSERT_EQ(code->code.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    // The shape is four digits, a dash at index 4, and four digits. The cast is needed because
    // isdigit is undefined for a negative char.
    EXPECT_TRUE(i == 4 ? code->code[i] == '-'
                       : std::isdigit(static_cast<unsigned char>(code->code[i])))
        << code->code;
  }
  // This code is made before any device is known, so it carries no fingerprint. A code made by
  // accepting a request does carry one.
  EXPECT_FALSE(code->fingerprint);
  EXPECT_EQ(lan_pair_code_status(state().pairing, code->id), (LanPairCodeStatusDto{5, 179}));
  clock().advance(179s + 500ms);
  EXPECT_EQ(lan_pair_code_status(state().pairing, code->id), (LanPairCodeStatusDto{5, 0}));
  clock().advance(501ms);  // its 180 s have passed
  EXPECT_FALSE(lan_pair_code_status(state().pairing, code->id));

  const auto other = lan_pair_code_create(state().pairing);
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, code->id);
  lan_pair_code_cancel(state().pairing, other->id);
  EXPECT_FALSE(lan_pair_code_status(state().pairing, other->id));
  // Cancelling twice, or cancelling an id that was not issued, has no effect, so a screen may
  // cancel on closing without knowing whether the code is still alive.
  lan_pair_code_cancel(state().pairing, other->id);
  lan_pair_code_cancel(state().pairing, "never-issued");
  EXPECT_FALSE(lan_pair_code_status(state().pairing, "never-issued"));
}

TEST_F(ApproverQueue, AcceptingARequestThatIsGoneOrDeadShowsNoCode) {
  const auto missing = lan_approve_accept(itest::accept_services_of(state()), "req-9-9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kNoLongerWaiting);
  EXPECT_EQ(missing.error().context, "lan_approve_accept_cmd");

  // The joiner hung up and did not dial again; another device's request is not taken instead.
  { auto gone = itest::park_request(state(), "req-1-1", "Phone", "ab12 cd34"); }
  // Its fingerprint differs from the dead request's, which is what keeps it from being accepted in
  // its place. It must still be queued afterwards.
  auto other = itest::park_request(state(), "req-2-1", "Tablet", "ffff 0000");
  const auto stale = lan_approve_accept(itest::accept_services_of(state()), "req-1-1");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, kRequestExpired);
  EXPECT_EQ(log_.count("pair: request from Phone went stale"), 1u);
  EXPECT_EQ(itest::queued_ids(state()), std::vector<std::string>{"req-2-1"});
  // The accept slot is guarded by this lock. A refused accept must leave the slot empty, or later
  // accepts would find a finished attempt in the way.
  std::lock_guard lock(slots_of(state()).accept_mu);
  EXPECT_FALSE(slots_of(state()).accept);
}

// ---- completing a pairing on a set-up device ----

// The new device as the core runs it, listening for this device to dial.
struct ListeningJoiner {
  ListeningJoiner(std::uint8_t seed, std::string name, std::string mesh_id)
      : identity(keys::testing::identity_of(seed)),
        self{identity.public_bytes(), std::move(name), std::move(mesh_id)} {
    listen();
  }
  // Can be called again to listen for another pairing after one has completed. The port is
  // replaced each time, so read it after this call. If the start fails the port is 0 and the
  // expectation has already marked the test as failed.
  void listen() {
    auto started = core_pairing::start_join_listener(registry, self);
    EXPECT_TRUE(started) << started.error();
    port = started ? started->port : 0;
  }
  // Waits until this device's dial has produced a pending join on the joiner's side and returns
  // its id, which confirm_join needs. If none arrives in time the test is marked failed and the id
  // is empty.
  std::string wait_offer() {
    std::string id;
    EXPECT_TRUE(wait_until([&] {
      const auto rows = registry.poll_join_pending();
      if (rows.empty()) return false;
      id = rows.front().id;
      return true;
    }));
    return id;
  }

  core_pairing::Registry registry;
  // Must stay declared before `self`: members are initialised in declaration order, and `self` is
  // built from this key pair's public bytes.
  tolvarine_core::vault::DeviceKeypair identity;
  core_pairing::OwnIdentity self;
  std::uint16_t port = 0;
};

// The new device dialling this device's port, as the core's joiner does.
struct DialingJoiner {
  DialingJoiner(std::uint8_t seed, std::string name, std::string mesh_id)
      : identity(keys::testing::identity_of(seed)),
        self{identity.public_bytes(), std::move(name), std::move(mesh_id)} {}
  // A dial still waiting (a test that failed early) ends at once.
  ~DialingJoiner() { handle.abandon(); }
  // Runs the dial on its own thread because it blocks until a code is typed and the exchange ends.
  // The request is copied into the thread since it is local here. The joiner itself is captured by
  // pointer, so it must stay where it is while the dial runs.
  void dial(std::uint16_t port, const std::string& fingerprint) {
    const auto request = lan::PairRequest::make(5, self.name, self.mesh_id, fingerprint);
    outcome = std::async(std::launch::async, [this, port, request] {
      return core_pairing::joiner_dial_cancelable({*lan::IpAddr::parse("127.0.0.1")}, port, request,
                                                  code.receiver, self, handle);
    });
  }
  // Plays the user typing on the new device: the text goes through the channel that the dial
  // thread reads the code from.
  void type(const std::string& typed) {
    ASSERT_EQ(code.sender.send(base::SecretBytes(typed)), base::SendStatus::Sent);
  }

  tolvarine_core::vault::DeviceKeypair identity;
  core_pairing::OwnIdentity self;
  base::Channel<base::SecretBytes> code = base::channel<base::SecretBytes>();
  core_pairing::JoinerDialHandle handle;
  // Declared last so that it is destroyed first. A future from std::async waits for its thread in
  // its destructor, and that thread still uses the channel, the handle and `self`. The
  // destructor's abandon has run by then, so the wait is short.
  std::future<tolvarine_core::Result<core_pairing::JoinOutcome>> outcome;
};

// This device's LAN port as far as pairing goes: each request read and parked as the mesh does.
class ApproverPort {
 public:
  std::uint16_t port() const { return port_; }
  // Blocks until a joiner connects, so the joiner's dial has to be started first. The request is
  // read here and the open connection moves into the queue with it, leaving the joiner waiting on
  // the other end. A failed assertion leaves only this helper, not the calling test.
  void park_next(app::AppState& state, const std::string& id) {
    auto conn = listener_.accept();
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->set_read_timeout(10s));
    auto frame = lan::read_frame_within(*conn, lan::kPreAuthCap);
    ASSERT_TRUE(frame) << frame.error();
    auto request = lan::PairRequest::parse(
        std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
    ASSERT_TRUE(request) << request.error();
    itest::park(state, id, std::move(*request), std::move(*conn));
  }

 private:
  // Port 0 lets the system choose a free port, so parallel test runs do not collide. The member
  // must stay above `port_`, whose initialiser asks this listener for its address.
  lan::TcpListener listener_ = std::move(*lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0)));
  std::uint16_t port_ = listener_.local_addr()->port();
};

// The result points into `v`, so the caller must keep the vault in a variable while using the
// entry. Passing a temporary is fine only where the result is just compared with null in the same
// expression. Devices are matched by public key, not by name.
const tolvarine_core::vault::TrustedDevice* entry_of(
    const tolvarine_core::vault::VaultFileV3& v, const tolvarine_core::vault::DeviceKeypair& d) {
  for (const auto& e : v.trusted_devices) {
    if (e.device_pub == d.public_base64()) return &e;
  }
  return nullptr;
}

class ApproverPairing : public ::testing::Test {
 protected:
  app::AppState& state() { return device_.state(); }

  // Both ends of one dial-out: what this device's command answered and what the joiner got from
  // typing the code.
  struct Attempt {
    command::CmdResult<std::string> answer;
    tolvarine_core::Result<core_pairing::JoinOutcome> joined;
  };
  // One dial-out to `joiner`, whose user types `typed`.
  Attempt attempt(ListeningJoiner& joiner, const std::string& code_id, const std::string& typed,
                  std::optional<std::uint32_t> pv = 5,
                  std::optional<std::string> name = "Phone\u202e ") {
    // The delivery blocks until the user on the other device has answered, so it runs on a second
    // thread while this one plays that user. Taking its answer before returning means the
    // references it captured are still valid and its writes are done when the caller looks at the
    // vault.
    auto answer = std::async(std::launch::async, [&, pv, name] {
      return lan_approve_deliver(itest::deliver_services_of(state()),
                                 DeliverArgs{code_id, {"127.0.0.1"}, joiner.port, pv, name});
    });
    const std::string offer = joiner.wait_offer();
    auto joined = joiner.registry.confirm_join(offer, typed);
    return Attempt{answer.get(), std::move(joined)};
  }
  std::vector<settings::TrustedDevice> trusted() { return state().config.copy().trusted_devices; }

  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir root_;
  tolvarine_test::LogCapture log_;
  // Declared last because it is built on the shared folder, and so that it is destroyed first,
  // while the folder, the home and the log capture still exist.
  sync_control::itest::Device device_{root_.path()};
};

TEST_F(ApproverPairing, ADeliveredJoinerHoldsTheVaultIsListedInItAndIsTrustedWhenItSentAMeshId) {
  struct Row {
    std::uint8_t seed;
    std::string mesh_id;  // the joiner's
    std::optional<std::uint32_t> pv;
    bool mesh_ids;  // versions 4 and 5 exchange them
  };
  // The second joiner names no pairing version and has no mesh id. It still gets the vault key and
  // a vault entry, but there is nothing to grant trust to. The order matters: the second row
  // expects the one trusted device that the first row left behind.
  const Row rows[] = {{7, "b2b2b2b2", 5, true}, {8, "", std::nullopt, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mesh_id);
    ListeningJoiner joiner(row.seed, "Phone\u202e ", row.mesh_id);
    const auto code = lan_pair_code_create(state().pairing);
    ASSERT_TRUE(code);
    // Both rows share one capture, so the checks below read only what was logged after this point.
    const auto mark = log_.mark();
    auto got = attempt(joiner, code->id, code->code, row.pv);
    ASSERT_TRUE(got.answer) << got.answer.error().message;
    ASSERT_TRUE(got.joined) << got.joined.error();
    EXPECT_EQ(*got.answer, "Phone");
    EXPECT_TRUE(got.joined->vault_key == device_.key());
    EXPECT_EQ(got.joined->vault_id, tolvarine_core::vault::vault_id_from_key(device_.key()));
    EXPECT_EQ(got.joined->approver_name, "device 0");  // this device's entry in the vault
    EXPECT_EQ(got.joined->approver_mesh_id.has_value(), row.mesh_ids);

    const auto vault = keys::testing::read_vault_file(root_.path());
    const auto* listed = entry_of(vault, joiner.identity);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->name, "Phone");
    // The last-good copy kept in this device's own files must list the joiner too, not just the
    // vault in the shared folder.
    const auto shadow = keys::vault_shadow::load(state().paths());
    ASSERT_TRUE(shadow);
    EXPECT_TRUE(entry_of(*shadow, joiner.identity));
    EXPECT_FALSE(lan_pair_code_status(state().pairing, code->id)) << "burned by the delivery";

    const std::string log = log_.since(mark);
    EXPECT_NE(log.find("pair: dialing joiner Phone at 127.0.0.1:" + std::to_string(joiner.port)),
              std::string::npos);
    EXPECT_NE(log.find("paired a new device into the v3 vault (LAN pairing)"), std::string::npos);
    if (row.mesh_ids) {
      EXPECT_EQ(trusted(), (std::vector<settings::TrustedDevice>{{"b2b2b2b2", "Phone"}}));
      EXPECT_NE(log.find("paired device b2b2b2b2 granted LAN mesh trust"), std::string::npos);
    } else {
      EXPECT_NE(log.find("no mesh id, LAN trust must still be granted by hand"), std::string::npos);
      EXPECT_EQ(trusted().size(), 1u) << "nothing added";
    }
  }
}

// Each code has five tries. The first wrong one leaves 4 and the right code then still works. A
// new code takes four wrong tries tagged "pairing_retry:" and the fifth turns the tag into
// "pairing_dead:", which tells the screen to stop offering the same code.
TEST_F(ApproverPairing, AWrongCodeMayBeDeliveredAgainAndTheFifthWrongOneKillsTheCode) {
  ListeningJoiner joiner(7, "Phone", "b2b2b2b2");
  auto code = lan_pair_code_create(state().pairing);
  ASSERT_TRUE(code);
  const auto wrong = attempt(joiner, code->id, "0000-0000");
  ASSERT_FALSE(wrong.answer);
  EXPECT_EQ(wrong.answer.error().message,
            "pairing_retry:that code is not right -- 4 attempts left before this pairing "
            "restarts");
  EXPECT_EQ(wrong.answer.error().context, "lan_approve_deliver_cmd");
  EXPECT_EQ(wrong.answer.error().detail, "");
  EXPECT_EQ(lan_pair_code_status(state().pairing, code->id)->attempts_left, 4u);
  const auto right = attempt(joiner, code->id, code->code);
  ASSERT_TRUE(right.answer) << right.answer.error().message;

  // The pairing above succeeded, so the joiner starts listening afresh, on a port that may differ,
  // before a second code is tried.
  joiner.listen();
  code = lan_pair_code_create(state().pairing);
  ASSERT_TRUE(code);
  for (int i = 0; i < 4; ++i) {
    const auto again = attempt(joiner, code->id, "9999-9999");
    ASSERT_FALSE(again.answer);
    EXPECT_EQ(again.answer.error().message.rfind("pairing_retry:", 0), 0u);
  }
  const auto fifth = attempt(joiner, code->id, "9999-9999");
  ASSERT_FALSE(fifth.answer);
  EXPECT_EQ(fifth.answer.error().message,
            "pairing_dead:too many wrong codes -- start pairing again on both devices");
  EXPECT_FALSE(fifth.answer.error().retryable);
  // A dead code is refused before anything is dialled.
  const auto after =
      lan_approve_deliver(itest::deliver_services_of(state()),
                          DeliverArgs{code->id, {"127.0.0.1"}, joiner.port, 5, std::nullopt});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message.rfind("pairing_dead:", 0), 0u);
  // 1 wrong try on the first code, 4 + 1 on the second, and the delivery refused without dialling
  // make 7.
  EXPECT_EQ(log_.count("lan pairing: a code attempt was refused"), 7u);
}

// A joiner that goes away partway: after the approver's first record, or right after its own
// reply (whether or not the key reached it). None of them is added or trusted, and the user
// reads what happened in words, not the system's text for a closed socket.
TEST_F(ApproverPairing, AJoinerGonePartwayIsNotAddedAndTheUserIsToldInWords) {
  struct Row {
    const char* what;
    bool replies;
    std::string said;
  };
  const Row rows[] = {
      {"gone before its reply", false,
       "The connection to that device ended before the pairing finished. Ask it to try again."},
      {"gone right after its reply", true,
       "That device did not confirm that it has the key, so it was not added. Ask it to try "
       "again."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A bare listener stands in for the joiner so that the test can stop the exchange at an exact
    // step, which the complete core joiner would carry on past.
    auto listener = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
    ASSERT_TRUE(listener);
    const auto code = lan_pair_code_create(state().pairing);
    ASSERT_TRUE(code);
    auto answer = std::async(std::launch::async, [&] {
      return lan_approve_deliver(itest::deliver_services_of(state()),
                                 DeliverArgs{code->id,
                                             {"127.0.0.1"},
                                             listener->local_addr()->port(),
                                             core_pairing::kMaxPairVersion,
                                             "Phone"});
    });
    const auto identity = keys::testing::identity_of(7);
    const core_pairing::OwnIdentity self{identity.public_bytes(), "Phone", "b2b2b2b2"};
    {
      // The block decides when the connection closes: at its end, either straight after the
      // approver's first record was read or once the reply has been written.
      auto conn = listener->accept();
      ASSERT_TRUE(conn) << conn.error();
      ASSERT_TRUE(conn->set_write_timeout(5s));
      const auto invite = core_pairing::joiner_read_hello(*conn, core_pairing::kMaxPairVersion, {});
      ASSERT_TRUE(invite) << invite.error();
      if (row.replies) {
        // Begins with the right code, so the failure that follows comes from the missing
        // confirmation and not from a wrong code.
        auto begun = core_pairing::joiner_begin(*invite, code->code, self);
        ASSERT_TRUE(begun);
        ASSERT_TRUE(core_pairing::write_pairing_record(*conn, begun->reply));
      }
    }  // closed
    const auto got = answer.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, row.said);
    EXPECT_TRUE(trusted().empty());
    // In the second row the key may already have been sent, yet the joiner must not be listed: it
    // is added only after it has confirmed that it holds the key.
    EXPECT_FALSE(entry_of(keys::testing::read_vault_file(root_.path()), identity));
    EXPECT_TRUE(lan_pair_code_status(state().pairing, code->id)) << "the code lives on";
  }
}

TEST_F(ApproverPairing, NoAddressFailsWithoutATagAndABlankNameIsLoggedAsTheNewDevice) {
  const auto code = lan_pair_code_create(state().pairing);
  ASSERT_TRUE(code);
  const auto got = lan_approve_deliver(itest::deliver_services_of(state()),
                                       DeliverArgs{code->id, {}, 41000, 5, " \t"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.find("pairing_"), std::string::npos) << got.error().message;
  EXPECT_EQ(log_.count("pair: dialing joiner the new device at ?:41000"), 1u);
  EXPECT_TRUE(lan_pair_code_status(state().pairing, code->id)) << "the code lives on";
}

TEST_F(ApproverPairing, AnAcceptedJoinerIsShownACodeAndIsAddedAndTrustedOnceCollected) {
  ApproverPort port;
  DialingJoiner joiner(9, "Tablet", "c3c3c3c3");
  joiner.dial(port.port(), "ab12 cd34 ef56 7890");
  // Comes after the dial, since it waits for that connection, and before the accept, which needs
  // the request in the queue.
  port.park_next(state(), "req-1-100");

  const auto shown = lan_approve_accept(itest::accept_services_of(state()), "req-1-100");
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->fingerprint, "ab12 cd34 ef56 7890");
  EXPECT_EQ(log_.count("pair: showing code for Tablet"), 1u);
  // Accepting takes the request out of the queue, so it can no longer be listed, dismissed or
  // accepted a second time.
  EXPECT_TRUE(itest::queued_ids(state()).empty());
  // Nothing to collect until the joiner's user types the code; another id is not this accept.
  EXPECT_FALSE(
      lan_approve_accept_poll(state().config, state().sync, state().pairing_slots, shown->id));
  EXPECT_FALSE(
      lan_approve_accept_poll(state().config, state().sync, state().pairing_slots, "another-code"));

  joiner.type(shown->code);
  const auto joined = joiner.outcome.get();
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_TRUE(joined->vault_key == device_.key());
  EXPECT_EQ(joined->approver_mesh_id, state().config.copy().device_id);
  std::optional<LanAcceptDoneDto> done;
  // The joiner having its result does not mean the accept thread has ended, so the poll is
  // repeated until it has an outcome to give.
  ASSERT_TRUE(wait_until([&] {
    done = lan_approve_accept_poll(state().config, state().sync, state().pairing_slots, shown->id);
    return done.has_value();
  }));
  EXPECT_EQ(*done, (LanAcceptDoneDto{true, "Tablet", ""}));
  EXPECT_FALSE(
      lan_approve_accept_poll(state().config, state().sync, state().pairing_slots, shown->id))
      << "collected once";
  // Checked only after the outcome was collected: the accept thread has no access to the settings,
  // and trust is granted by the poll that hands the outcome over.
  EXPECT_EQ(trusted(), (std::vector<settings::TrustedDevice>{{"c3c3c3c3", "Tablet"}}));
  const auto vault = keys::testing::read_vault_file(root_.path());
  const auto* listed = entry_of(vault, joiner.identity);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->name, "Tablet");
}

// A wrong code on the accept path costs a try but not the code: the joiner's page asks again
// at once, and that request is answered with the same code. A joiner that never asks again
// ends the accept once the code is gone, with nothing granted.
TEST_F(ApproverPairing, AWrongCodeOnAnAcceptKeepsTheCodeForTheSameDevicesNextRequest) {
  const std::string fingerprint = "ab12 cd34 ef56 7890";
  ApproverPort port;
  // Held by pointer because one DialingJoiner serves a single dial. When the device asks again, a
  // new one with the same seed and fingerprint takes its place.
  auto joiner = std::make_unique<DialingJoiner>(9, "Tablet", "c3c3c3c3");
  joiner->dial(port.port(), fingerprint);
  port.park_next(state(), "req-1-100");
  const auto shown = lan_approve_accept(itest::accept_services_of(state()), "req-1-100");
  ASSERT_TRUE(shown) << shown.error().message;
  joiner->type("0000-0000");
  EXPECT_FALSE(joiner->outcome.get());
  // The joiner can learn of its failure before this device has finished counting it, so the test
  // waits for the log line before it reads the tries left.
  ASSERT_TRUE(wait_until([&] { return log_.count("typed a wrong code; waiting") == 1; }));
  EXPECT_EQ(lan_pair_code_status(state().pairing, shown->id)->attempts_left, 4u);
  EXPECT_FALSE(
      lan_approve_accept_poll(state().config, state().sync, state().pairing_slots, shown->id))
      << "not over yet";
  EXPECT_TRUE(trusted().empty());

  // A request from another device is not taken for it.
  auto stranger = itest::park_request(state(), "req-2-100", "Tablet", "ffff 0000 ffff 0000");
  joiner = std::make_unique<DialingJoiner>(9, "Tablet", "c3c3c3c3");
  joiner->dial(port.port(), fingerprint);
  port.park_next(state(), "req-3-100");
  joiner->type(shown->code);
  const auto joined = joiner->outcome.get();
  ASSERT_TRUE(joined) << joined.error();
  std::optional<LanAcceptDoneDto> done;
  ASSERT_TRUE(wait_until([&] {
    done = lan_approve_accept_poll(state().config, state().sync, state().pairing_slots, shown->id);
    return done.has_value();
  }));
  EXPECT_EQ(*done, (LanAcceptDoneDto{true, "Tablet", ""}));
  EXPECT_EQ(trusted(), (std::vector<settings::TrustedDevice>{{"c3c3c3c3", "Tablet"}}));
  EXPECT_EQ(itest::queued_ids(state()), std::vector<std::string>{"req-2-100"});

  // Five wrong codes from one device, asking again after each: the fifth burns the code.
  const std::string phone_fp = "4444 5555 6666 7777";
  std::optional<LanPairCodeDto> burnt;
  // Only the first round accepts. In later rounds the accept that is already waiting picks up each
  // new request by its fingerprint and keeps the same code, so the wrong tries add up to five.
  for (int i = 0; i < 5; ++i) {
    DialingJoiner phone(11, "Phone", "e5e5e5e5");
    phone.dial(port.port(), phone_fp);
    port.park_next(state(), "req-5-" + std::to_string(i));
    if (i == 0) {
      const auto code = lan_approve_accept(itest::accept_services_of(state()), "req-5-0");
      ASSERT_TRUE(code) << code.error().message;
      burnt = *code;
    }
    phone.type("0000-0000");
    EXPECT_FALSE(phone.outcome.get());
  }
  ASSERT_TRUE(wait_until([&] {
    done = lan_approve_accept_poll(state().config, state().sync, state().pairing_slots, burnt->id);
    return done.has_value();
  }));
  EXPECT_EQ(*done, (LanAcceptDoneDto{false, "", std::string(kTooManyWrongCodesForTest)}));

  // Another wrong code, and the device never asks again: cancelling the code ends it.
  DialingJoiner other(10, "Phone", "d4d4d4d4");
  other.dial(port.port(), "1234 5678 9abc def0");
  port.park_next(state(), "req-4-100");
  const auto second = lan_approve_accept(itest::accept_services_of(state()), "req-4-100");
  ASSERT_TRUE(second) << second.error().message;
  other.type("0000-0000");
  EXPECT_FALSE(other.outcome.get());
  // One from the tablet, four from the phone and one from this device make 6. The phone's fifth
  // wrong code burned the code, so there was nothing left to wait for and that line was not
  // logged.
  ASSERT_TRUE(wait_until([&] { return log_.count("typed a wrong code; waiting") == 6; }));
  // Ends the code now instead of letting its life run out. The waiting accept notices that the
  // code is gone and finishes with its own message.
  lan_pair_code_cancel(state().pairing, second->id);
  ASSERT_TRUE(wait_until([&] {
    done = lan_approve_accept_poll(state().config, state().sync, state().pairing_slots, second->id);
    return done.has_value();
  }));
  EXPECT_FALSE(done->ok);
  EXPECT_EQ(done->error, std::string(kNeverAskedAgainForTest));
  EXPECT_FALSE(entry_of(keys::testing::read_vault_file(root_.path()), other.identity));
}

TEST_F(ApproverPairing, AStaleRequestGivesWayToTheSameDevicesNewerOne) {
  const std::string fingerprint = "ab12 cd34 ef56 7890";
  { auto gone = itest::park_request(state(), "req-1-1", "Tablet", fingerprint); }
  auto stranger = itest::park_request(state(), "req-2-1", "Tablet", "ffff 0000 ffff 0000");
  ApproverPort port;
  DialingJoiner joiner(9, "Tablet", "c3c3c3c3");
  joiner.dial(port.port(), fingerprint);
  port.park_next(state(), "req-3-1");

  // Passes the id of the request whose joiner has hung up, as a screen drawn before the device
  // asked again would. The accept looks for a newer request with the same fingerprint and uses
  // that one.
  const auto shown = lan_approve_accept(itest::accept_services_of(state()), "req-1-1");
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->fingerprint, fingerprint);
  // Both of the tablet's requests have left the queue, the dead one and the one taken in its
  // place. The stranger with the same name stays.
  EXPECT_EQ(itest::queued_ids(state()), std::vector<std::string>{"req-2-1"});
  EXPECT_EQ(log_.count("pair: request from Tablet went stale"), 1u);
  EXPECT_EQ(log_.count("pair: Tablet had asked again; accepting that request instead"), 1u);
  joiner.type(shown->code);
  ASSERT_TRUE(joiner.outcome.get());
  std::optional<LanAcceptDoneDto> done;
  ASSERT_TRUE(wait_until([&] {
    done = lan_approve_accept_poll(state().config, state().sync, state().pairing_slots, shown->id);
    return done.has_value();
  }));
  EXPECT_TRUE(done->ok);
}

TEST_F(ApproverPairing, AVaultThatCannotBeOpenedShowsNoCodeAndTheLogSaysWhy) {
  // With the vault file gone the accept must fail before a code appears, so the user is not asked
  // to type a code for a pairing that could not hand over a key.
  std::filesystem::remove(root_.path() / "vault.json");
  ApproverPort port;
  DialingJoiner joiner(9, "Tablet", "c3c3c3c3");
  joiner.dial(port.port(), "ab12 cd34 ef56 7890");
  port.park_next(state(), "req-1-100");

  const auto shown = lan_approve_accept(itest::accept_services_of(state()), "req-1-100");
  ASSERT_FALSE(shown);
  // The user gets the general advice to start again from the new device, and the actual cause goes
  // to the log only.
  EXPECT_EQ(shown.error().message, kRequestExpired);
  EXPECT_EQ(log_.count("error: pair accept for Tablet: "), 1u);
  // No code is typed in this test, so the joiner's dial returns here only because the refused
  // accept closed its connection.
  EXPECT_FALSE(joiner.outcome.get()) << "the joiner's connection was closed";
  std::lock_guard lock(slots_of(state()).accept_mu);
  EXPECT_FALSE(slots_of(state()).accept);
}

}  // namespace
}  // namespace tolvarine_desktop::peers
