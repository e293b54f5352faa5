/*
 * Drives DesktopHooks without an engine: each call that a mesh would make is made directly, and
 * the test then reads what came out on the channels, in the pairing queue, in the sightings, in
 * the peer book or in the log. The fixture fills one set of parts and builds the hooks from it on
 * the first call to hooks(), so a test that needs other parts must change them before that. The
 * queue and the sightings are shared with the hooks and are read under their own locks. Time comes
 * from a fake clock that moves only when a test advances it.
 */
#include "peers/desktop_hooks.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/strict_json.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::peers {
namespace {

namespace lan = tolvarine_core::lan;
using namespace std::chrono_literals;

// One end of a connected pair as the hooks get it, and the other end, which plays the joiner.
struct Connection {
  // Owns its descriptor and passes it on when moved into the hooks; `theirs` is a bare number that
  // the fixture has to close.
  lan::TcpStream ours;
  int theirs = -1;
};
// A local socket pair needs no network and no listener, yet closing one end is seen at the other,
// which the stale-request and closed-request tests rely on.
Connection connection() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return Connection{lan::TcpStream(fds[0]), fds[1]};
}

// Requests made here differ in their name alone, so the tests tell them apart by it.
lan::PairRequest request_from(std::string name) {
  return lan::PairRequest::make(5, std::move(name), "", "fp");
}

class DesktopHooksTest : public ::testing::Test {
 protected:
  // Keeps the receiving ends and hands the senders to the parts, so what the hooks send can be
  // read here without a sync thread. Tests may still replace or reset parts, as the hooks do not
  // exist yet.
  DesktopHooksTest() {
    auto control = tolvarine_core::base::channel<sync_loop::Control>();
    auto modes = tolvarine_core::base::channel<app::ModeApply>();
    control_rx_.emplace(std::move(control.receiver));
    modes_rx_.emplace(std::move(modes.receiver));
    parts_.control = control.sender;
    parts_.mode_apply = modes.sender;
    parts_.mode_ts = [] { return 77; };
    parts_.approving = approving_;
    parts_.pending_pairs = pending_;
    parts_.joiner_sightings = sightings_;
    parts_.clock = &clock_;
  }
  // Runs before the members are destroyed, so the joiners' ends close while the hooks may still
  // hold theirs. An entry set to -1 was closed by its test, and close() merely refuses it.
  ~DesktopHooksTest() override {
    for (int fd : joiners_) ::close(fd);
  }

  // Builds the hooks once, moving parts_ into them; a change to parts_ after the first call no
  // longer reaches them.
  DesktopHooks& hooks() {
    if (!hooks_) hooks_.emplace(std::move(parts_));
    return *hooks_;
  }
  // Parks a request from `name`; returns the joiner's end.
  int park(const std::string& name) {
    Connection c = connection();
    // Noted before the request is handed over, so the end is closed at teardown whatever the hooks
    // do with theirs.
    joiners_.push_back(c.theirs);
    hooks().on_pair_request(std::move(c.ours), request_from(name),
                            *lan::IpAddr::parse("192.168.1.7"));
    return c.theirs;
  }
  // The queue in its order, oldest first, as "name id": a request from A parked first reads "A
  // req-0-" and the clock's milliseconds.
  std::vector<std::string> parked() {
    std::lock_guard lock(pending_->mu);
    std::vector<std::string> out;
    for (const auto& e : pending_->entries) out.push_back(e.request.joiner_name + " " + e.id);
    return out;
  }

  tolvarine_test::LogCapture log_;
  // The hooks get a pointer to this clock. Members go in reverse order, so declaring it ahead of
  // hooks_ keeps it alive until they are gone.
  tolvarine_test::FakeClock clock_;
  std::shared_ptr<std::atomic<bool>> approving_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<app::PendingPairs> pending_ = std::make_shared<app::PendingPairs>();
  std::shared_ptr<app::JoinerSightings> sightings_ = std::make_shared<app::JoinerSightings>();
  std::optional<tolvarine_core::base::Receiver<sync_loop::Control>> control_rx_;
  std::optional<tolvarine_core::base::Receiver<app::ModeApply>> modes_rx_;
  DesktopHooksParts parts_;
  std::optional<DesktopHooks> hooks_;
  std::vector<int> joiners_;
};

// A character that is replaced becomes one question mark however many bytes it has: U+202E takes
// three in UTF-8 and leaves one. Bytes that are not UTF-8 are replaced singly, so \xff\xfe leaves
// two. Accents, dashes and emoji pass unchanged.
TEST(SafeLogText, HidesWhatCouldForgeOrReorderALine) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"lan: discovered peer 0a1b2c3d (Desk)", "lan: discovered peer 0a1b2c3d (Desk)"},
      {"name\nerror: forged", "name?error: forged"},
      {"tab\there\x7f", "tab?here?"},
      {"right\u202eto left", "right?to left"},
      {"isolate\u2066x\u2069", "isolate?x?"},
      {"bad \xff\xfe bytes", "bad ?? bytes"},
      {"Bücher – Café 😀", "Bücher – Café 😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_log_text(c.in), c.out) << c.in;
}

// The switch travels as the mesh's record, with no copy of its own on the desktop's side.
static_assert(std::is_same_v<app::ModeEvent, lan::ModeEvent>);

// Clips and marker changes share the control channel and must come out in the order they went in;
// mode switches have a channel of their own.
TEST_F(DesktopHooksTest, ArrivalsGoToTheirThreads) {
  const auto bytes = std::make_shared<const lan::Bytes>(lan::Bytes{1, 2, 3});
  hooks().on_clip("clip.tvr", bytes);
  hooks().on_markers({lan::MarkerEvent{"clip.tvr", "pin", 9}});
  hooks().on_mode("0a1b2c3d", "Desk", lan::ModeEvent{"webdav", 1234, "c2VhbGVk"});
  // The value comes from the mode_ts callback in the parts; the switch delivered just above,
  // stamped 1234, does not change it.
  EXPECT_EQ(hooks().applied_mode_ts(), 77u);

  // try_recv does not wait, so the message must be in the channel by the time the hook has
  // returned.
  auto clip = control_rx_->try_recv();
  ASSERT_TRUE(clip);
  const auto* lan_clip = std::get_if<sync_loop::control::LanClip>(&*clip);
  ASSERT_NE(lan_clip, nullptr);
  EXPECT_EQ(lan_clip->name, "clip.tvr");
  // The mesh's cached buffer itself: a large clip is not copied at the door.
  EXPECT_EQ(lan_clip->bytes, bytes);
  auto markers = control_rx_->try_recv();
  ASSERT_TRUE(markers);
  const auto* lan_markers = std::get_if<sync_loop::control::LanMarkers>(&*markers);
  ASSERT_NE(lan_markers, nullptr);
  EXPECT_EQ(lan_markers->events, (std::vector<sync_loop::MarkerEvent>{{"clip.tvr", "pin", 9}}));
  auto mode = modes_rx_->try_recv();
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->device_id, "0a1b2c3d");
  EXPECT_EQ(mode->event, (lan::ModeEvent{"webdav", 1234, "c2VhbGVk"}));

  // A sync thread that has gone drops what comes later; nothing throws.
  control_rx_.reset();
  modes_rx_.reset();
  hooks().on_clip("late.tvr", bytes);
  hooks().on_mode("0a1b2c3d", "Desk", lan::ModeEvent{"folder", 1235, std::nullopt});
}

// The number in an id is how many requests were already waiting when it joined: A finds none and
// gets 0, D finds three and gets 3. E and F also get 3, because each joins after one entry has
// been removed. The clock stands still, so the milliseconds are the same in every id.
TEST_F(DesktopHooksTest, PairingQueueKeepsFourLiveRequests) {
  approving_->store(true);
  for (const char* name : {"A", "B", "C", "D"}) park(name);
  const auto ms = std::to_string(clock_.now_ms());
  EXPECT_EQ(parked(), (std::vector<std::string>{"A req-0-" + ms, "B req-1-" + ms, "C req-2-" + ms,
                                                "D req-3-" + ms}));
  park("E");
  // The fifth request is taken and the oldest gives way, so the newest joiner is not the one
  // turned down.
  EXPECT_EQ(log_.count("pair: too many pending requests; dropped the oldest, from A"), 1u);
  EXPECT_EQ(parked().back(), "E req-3-" + ms);
  EXPECT_EQ(parked().size(), 4u);
  // Approving: no "parked" lines.
  EXPECT_EQ(log_.count("pair: request parked from"), 0u);

  // B's joiner gave up: the next request finds the entry stale first.
  ::close(joiners_[1]);
  // The next socket pair may reuse this descriptor number, and the destructor would then close it
  // twice.
  joiners_[1] = -1;
  park("F");
  // The queue is B, C, D, E at this point, so B is also the oldest and would be the one to go for
  // lack of room. The log line is what shows that the stale check came first and made the room.
  EXPECT_EQ(log_.count("pair: request from B went stale; dropped"), 1u);
  EXPECT_EQ(parked(), (std::vector<std::string>{"C req-2-" + ms, "D req-3-" + ms, "E req-3-" + ms,
                                                "F req-3-" + ms}));
}

// Walks the gate through its states: open while nothing waits, shut by one waiting request, open
// again in the approval view although that request still waits, and open outside it once the queue
// is empty.
TEST_F(DesktopHooksTest, OutsideTheApprovalViewOneRequestWaitsAtATime) {
  EXPECT_TRUE(hooks().pair_requests_open());
  park("Laptop");
  EXPECT_EQ(log_.count("pair: request parked from Laptop"), 1u);
  EXPECT_FALSE(hooks().pair_requests_open());
  approving_->store(true);
  EXPECT_TRUE(hooks().pair_requests_open());
  approving_->store(false);
  {
    // Empties the queue directly, standing in for whatever takes a request out; the inner block
    // releases the lock before the hooks are asked again.
    std::lock_guard lock(pending_->mu);
    pending_->entries.clear();
  }
  EXPECT_TRUE(hooks().pair_requests_open());
}

TEST_F(DesktopHooksTest, WithoutThePairingSideRequestsAreClosedAndSightingsDropped) {
  // Must come before the first hooks() call, which moves the parts away.
  parts_.pending_pairs.reset();
  parts_.joiner_sightings.reset();
  Connection c = connection();
  joiners_.push_back(c.theirs);
  EXPECT_FALSE(hooks().pair_requests_open());
  hooks().on_pair_request(std::move(c.ours), request_from("X"), *lan::IpAddr::parse("10.0.0.2"));
  char byte = 0;
  // A return of 0 is end of stream. The socket blocks, so a connection left open would hang the
  // test here instead of failing it.
  EXPECT_EQ(::recv(c.theirs, &byte, 1, 0), 0);  // closed on our side
  // Nothing to check afterwards: the call only has to return with no place to put the sighting.
  hooks().on_joiner_seen(lan::JoinerSeen{"X", "fp", {}, 1, 5, "Desk", 1});
}

// At 32 fingerprints a new one is turned away, while one already known is still updated, as fp3 is
// with its new name. The sighting turned away is not logged either.
TEST_F(DesktopHooksTest, SightingsAreCappedAndAgeOut) {
  const auto seen = [](const std::string& fp, const std::string& name) {
    return lan::JoinerSeen{name, fp, {}, 41952, 5, "Desk", 1};
  };
  for (int i = 0; i < 32; ++i) hooks().on_joiner_seen(seen("fp" + std::to_string(i), "N"));
  hooks().on_joiner_seen(seen("new", "Newcomer"));
  hooks().on_joiner_seen(seen("fp3", "Renamed"));
  {
    // The block lets go of the lock before the hooks are called again below.
    std::lock_guard lock(sightings_->mu);
    EXPECT_EQ(sightings_->by_fingerprint.size(), 32u);
    EXPECT_FALSE(sightings_->by_fingerprint.contains("new"));
    EXPECT_EQ(sightings_->by_fingerprint.at("fp3").sighting.name, "Renamed");
  }
  EXPECT_EQ(log_.count("pair: joiner Newcomer"), 0u);
  EXPECT_EQ(log_.count("pair: joiner Renamed seen by Desk"), 1u);

  // A full minute is enough for all 32 entries to expire. They make way when the next sighting
  // arrives, which leaves that one alone in the map.
  clock_.advance(60s);
  hooks().on_joiner_seen(seen("new", "Newcomer"));
  std::lock_guard lock(sightings_->mu);
  EXPECT_EQ(sightings_->by_fingerprint.size(), 1u);
}

TEST_F(DesktopHooksTest, PeerBookHearsOnlyStorableAddressesWithTheirSource) {
  tolvarine_test::TempDir dir;
  auto book = std::make_shared<LiveBook>(dir.path() / "peers.json", clock_);
  parts_.peer_book = book;
  parts_.manual_addrs = {*lan::SocketAddr::parse("192.168.1.50:41952")};
  // A loopback address means nothing to a later dial of the peer, so not even an empty record for
  // the device is made.
  hooks().on_address_reached("0a1b2c3d", "Desk", *lan::SocketAddr::parse("127.0.0.1:41952"));
  EXPECT_TRUE(book->snapshot().peers.empty());
  hooks().on_address_reached("0a1b2c3d", "Desk", *lan::SocketAddr::parse("192.168.1.50:41952"));
  hooks().on_address_reached("0a1b2c3d", "Desk", *lan::SocketAddr::parse("10.0.0.9:41952"));
  const auto record = book->snapshot().peers.at("0a1b2c3d");
  ASSERT_EQ(record.addresses.size(), 2u);
  // The value returned for a missing address is only a filler; ADD_FAILURE has failed the test by
  // then.
  const auto source_of = [&](const std::string& addr) {
    for (const auto& a : record.addresses) {
      if (a.addr == addr) return a.source;
    }
    ADD_FAILURE() << addr;
    return Source::Mdns;
  };
  EXPECT_EQ(source_of("192.168.1.50:41952"), Source::Manual);
  EXPECT_EQ(source_of("10.0.0.9:41952"), Source::Mdns);
  // Takes the address away from the device and leaves the manual one.
  hooks().on_address_moved("0a1b2c3d", *lan::SocketAddr::parse("10.0.0.9:41952"));
  EXPECT_EQ(book->snapshot().peers.at("0a1b2c3d").addresses.size(), 1u);
}

TEST_F(DesktopHooksTest, TheVaultKeyIsAlwaysThereWithoutTheEngine) {
  std::array<std::uint8_t, 32> raw{};
  // Marks the key, so the check below shows that it is the one from the parts.
  raw[0] = 7;
  parts_.vault_key.emplace(raw);
  const auto key = hooks().vault_key_bytes();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bytes()[0], 7);
  // No engine: nothing of this device's own is offered.
  EXPECT_FALSE(hooks().own_clip_bytes("1700000000000-0a1b2c3d-00ab.tvr"));
  EXPECT_TRUE(hooks().own_names_for({}).empty());
  // No value at all, which a caller can tell from the vector of an engine that has stored nothing.
  EXPECT_FALSE(hooks().own_version_vector());
}

// Large LAN file offers are spooled where the file transfers keep their spool; without that
// folder they are taken in memory.
TEST_F(DesktopHooksTest, TheSpoolFolderIsTheFileTransfersOwn) {
  tolvarine_test::TempDir dir;
  int asked = 0;
  // Captures locals by reference, so the hooks may call it only while the test body runs, although
  // they themselves live until the fixture is torn down.
  parts_.spool_dir = [&]() -> std::optional<std::filesystem::path> {
    ++asked;
    return dir.path() / "spool";
  };
  EXPECT_EQ(hooks().spool_dir(), dir.path() / "spool");
  EXPECT_EQ(hooks().spool_dir(), dir.path() / "spool");
  EXPECT_EQ(asked, 2) << "asked afresh for each offer";
}

TEST_F(DesktopHooksTest, WithoutASpoolFolderOffersAreTakenInMemory) {
  // The fixture sets no spool_dir callback, and an unset one counts as having no folder.
  EXPECT_EQ(hooks().spool_dir(), std::nullopt);
}

}  // namespace
}  // namespace tolvarine_desktop::peers
