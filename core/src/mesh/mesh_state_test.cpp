/*
 * Drives MeshState through its public calls and checks what its tables then answer, with time and
 * jitter under the test's control. The clock moves only when a test advances it, so ages and
 * back-offs can be checked right at their limits. The random source either fails or repeats one
 * byte, which fixes each back-off's length. A typical case registers peers or clips, advances the
 * clock, makes one more call and compares the copies the state hands out. Where a check must start
 * from empty tables or exact counts, the test builds its own state or counters instead of using
 * the fixture's.
 */
#include "mesh/mesh_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lan/wire_checks.hpp"
#include "support/fake_clock.hpp"
#include "support/recording_hooks.hpp"

namespace tolvarine_core::mesh {
namespace {

using namespace std::chrono_literals;
using relstats::Counter;

// Lets the rows be written in the unit of the byte limit: 48 * kMiB is 50,331,648, exactly
// kRecentMaxBytes.
constexpr std::uint64_t kMiB = 1'048'576;

// Every fill gives `byte` repeated, or fails while `byte` is empty: the jitter is then exact.
class FixedRandom final : public base::RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override {
    if (!byte) return fail(Case::Random, "no entropy");
    std::fill(out.begin(), out.end(), *byte);
    return {};
  }
  std::optional<std::uint8_t> byte;
};

// Unwraps the parse result without looking at it, so only well-formed address literals belong in
// the tests.
lan::IpAddr ip(std::string_view text) {
  return lan::IpAddr::parse(text).value();
}
lan::SocketAddr sock(std::string_view text) {
  return lan::SocketAddr::parse(text).value();
}
// Each call allocates a new buffer. Shared pointers compare by address, not by content, so an
// equality check against a kept pointer shows that the very same buffer came back, not an equal
// copy.
SharedBytes bytes_of(std::uint64_t n, std::uint8_t fill = 0x5a) {
  return std::make_shared<const lan::Bytes>(n, fill);
}
// Keeps the order of the addresses and renders port and IPv6 scope too, so comparing the texts
// also checks dial order and tells two ports or scopes of one IP apart.
std::vector<std::string> texts(const std::vector<lan::SocketAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}
// Drops the bytes but keeps the order of `pending_for`, so comparisons with it check arrival order
// as well as membership.
std::vector<std::string> pending_names(const MeshState& state, std::string_view device) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : state.pending_for(device)) out.push_back(name);
  return out;
}

// GoogleTest builds a new fixture for each test, so no clip, peer or back-off carries over from
// one to the next. The suite names further down are aliases of this class and differ only in how
// the tests are grouped.
class MeshStateTest : public ::testing::Test {
 protected:
  // Time left of the peer's dial back-off.
  std::chrono::nanoseconds backoff_left(std::string_view id) const {
    // Zero when the peer has no back-off entry. An entry outlives its back-off, so the result can
    // also be zero or negative for a peer that may be dialed again.
    const auto health = state_.dial_health(id);
    return health ? health->next_allowed - clock_.monotonic() : 0ns;
  }
  void advance_past_backoff(std::string_view id) { clock_.advance(backoff_left(id)); }

  tolvarine_test::FakeClock clock_;
  FixedRandom random_;  // fails until a test sets a byte: back-offs are then their full step
  // States built locally inside a test usually share these counters, so a test that needs exact
  // totals for each row brings its own.
  relstats::Counters counters_;
  // Holds references to the three members above, so it must stay declared after them: members are
  // built in order and destroyed in reverse. The two trusted ids have no record yet, but `view`
  // already gives each a row, which the row counts in the tests include.
  MeshState state_{clock_, random_, counters_, {"trusted1", "trusted2"}};
  testing::RecordingHooks hooks_;
};

// ---- Recent-clip cache ----

using MeshStateRecent = MeshStateTest;

// Covers the count limit: eviction goes by arrival, and the delivered table must follow the cache,
// or a clip cached again under its old name would wrongly pass for delivered.
TEST_F(MeshStateRecent, The65thClipEvictsTheOldestWithItsDeliveredEntry) {
  // Fills the cache exactly to kRecentMaxClips with clip100 to clip163, so nothing has been
  // evicted yet.
  for (int i = 0; i < 64; ++i)
    state_.remember("clip" + std::to_string(100 + i), bytes_of(10), true);
  state_.mark_delivered("clip100", "trusted1");
  state_.mark_delivered("clip101", "trusted1");
  ASSERT_TRUE(state_.delivered_to("clip100", "trusted1"));

  // The 65th clip pushes out clip100 alone; the delivery noted for clip101 must survive, which
  // shows that eviction clears one name and not the whole table.
  state_.remember("clip999", bytes_of(10), true);
  EXPECT_EQ(state_.have_names().size(), 64u);
  EXPECT_EQ(state_.get_bytes("clip100"), nullptr);
  EXPECT_NE(state_.get_bytes("clip101"), nullptr);
  EXPECT_FALSE(state_.delivered_to("clip100", "trusted1"));
  EXPECT_TRUE(state_.delivered_to("clip101", "trusted1"));

  // Cached anew it is owed again; it pushes out clip101, whose delivery goes with it.
  state_.remember("clip100", bytes_of(10), true);
  EXPECT_FALSE(state_.delivered_to("clip101", "trusted1"));
  EXPECT_EQ(pending_names(state_, "trusted1").back(), "clip100");
  // Held now are clip102 to clip163, which make 62, then clip999 and clip100. All are own clips
  // without a delivery, as the two deliveries noted left with their names.
  EXPECT_EQ(state_.pending_count("trusted1"), 64u);
}

// The byte limit applies only while at least two clips are held, so one clip larger than the whole
// budget can still be cached and handed out.
TEST_F(MeshStateRecent, ByteLimitEvictsFromTheOldestOnceTwoAreHeld) {
  // Worked rows: three clips of 20 MiB make 60, so c0 goes and the remaining 40 fit. With 1 byte,
  // 2 bytes and 60 MiB, dropping c0 is not enough, c1 goes too, and then the big clip stays
  // because it is alone.
  const struct {
    const char* why;
    std::vector<std::uint64_t> sizes;  // remembered in order as c0, c1, ...
    std::vector<std::string> kept;     // have_names, sorted
  } rows[] = {
      {"two of 30 MiB keep the second", {30 * kMiB, 30 * kMiB}, {"c1"}},
      {"a single 60 MiB clip stays", {60 * kMiB}, {"c0"}},
      {"the next clip evicts the big one", {60 * kMiB, 1}, {"c1"}},
      {"a big newcomer evicts the small ones", {1, 2, 60 * kMiB}, {"c2"}},
      {"exactly 48 MiB is within the limit", {24 * kMiB, 24 * kMiB}, {"c0", "c1"}},
      {"one byte above is not", {24 * kMiB, 24 * kMiB + 1}, {"c1"}},
      {"evicts only as many as needed", {20 * kMiB, 20 * kMiB, 20 * kMiB}, {"c1", "c2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // A new state for each row, as clips left from the row before would count towards the limit.
    MeshState state(clock_, random_, counters_, {});
    for (std::size_t i = 0; i < row.sizes.size(); ++i) {
      state.remember("c" + std::to_string(i), bytes_of(row.sizes[i]), true);
    }
    EXPECT_EQ(state.have_names(), row.kept);
  }
}

// Expiry is lazy: reading does not check the age, so a clip past its six hours is still served and
// still pending until another `remember` sweeps it out.
TEST_F(MeshStateRecent, AnExpiredClipStaysUntilTheNextRemember) {
  const struct {
    // The limit is inclusive: at 21,599 s the clip stays, at 21,600 s, exactly kRecentMaxAge, it
    // goes.
    std::chrono::seconds age;
    bool evicted;
  } rows[] = {{21'599s, false}, {21'600s, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.age.count());
    MeshState state(clock_, random_, counters_, {});
    state.remember("old", bytes_of(3), true);
    // Delivered to a third device, so the clip stays pending for trusted1 while the delivered
    // table still has an entry whose removal can be seen.
    state.mark_delivered("old", "someone");
    clock_.advance(row.age);
    // Nothing but a later remember expires clips.
    ASSERT_NE(state.get_bytes("old"), nullptr);
    ASSERT_EQ(state.pending_count("trusted1"), 1u);

    // Not an own clip, so it never counts as pending and the count below speaks for "old" alone.
    state.remember("new", bytes_of(3), false);
    EXPECT_EQ(state.get_bytes("old") == nullptr, row.evicted);
    EXPECT_EQ(state.delivered_to("old", "someone"), !row.evicted);
    EXPECT_EQ(state.pending_count("trusted1"), row.evicted ? 0u : 1u);
  }
}

// A duplicate changes nothing at all: neither the bytes, nor the own flag, nor the arrival time.
TEST_F(MeshStateRecent, AClipIsCachedOnceUntilItExpires) {
  const SharedBytes first = bytes_of(4, 1);
  const SharedBytes second = bytes_of(5, 2);
  EXPECT_TRUE(state_.remember("n", first, false));
  clock_.advance(100s);
  // The duplicate claims to be an own clip. If that flag were taken over, a clip received from
  // another device would become pending and be sent out again; the zero count below rules it out.
  EXPECT_FALSE(state_.remember("n", second, true));
  EXPECT_EQ(state_.get_bytes("n"), first);
  EXPECT_EQ(state_.pending_count("trusted1"), 0u);

  // Its age still counts from the first arrival.
  clock_.advance(kRecentMaxAge - 100s);
  // Exactly six hours after the first arrival. Had the duplicate at 100 s renewed the age, the
  // clip would be 100 s short of expiry and this call would answer false. It also shows that
  // expired clips leave before the name is looked up, so the same call can cache it afresh.
  EXPECT_TRUE(state_.remember("n", second, true));
  EXPECT_EQ(state_.get_bytes("n"), second);
  EXPECT_EQ(pending_names(state_, "trusted1"), std::vector<std::string>{"n"});
}

// The names are chosen so that sorting them would give a different order than arrival does: z-own
// comes first and a-own second.
TEST_F(MeshStateRecent, PendingHoldsOwnUndeliveredClipsInArrivalOrder) {
  state_.remember("z-own", bytes_of(1), true);
  state_.remember("m-received", bytes_of(1), false);
  state_.remember("a-own", bytes_of(1), true);
  state_.remember("q-own", bytes_of(1), true);
  state_.mark_delivered("q-own", "trusted2");
  // A delivery noted for a received clip has no effect on the pending lists, since such a clip is
  // not owed to anyone.
  state_.mark_delivered("m-received", "trusted1");

  EXPECT_EQ(pending_names(state_, "trusted1"),
            (std::vector<std::string>{"z-own", "a-own", "q-own"}));
  // Deliveries count per device: q-own reached trusted2 only, so it is missing here but still
  // listed for trusted1 above.
  EXPECT_EQ(pending_names(state_, "trusted2"), (std::vector<std::string>{"z-own", "a-own"}));
  EXPECT_EQ(state_.pending_count("trusted1"), 3u);
  EXPECT_EQ(state_.pending_count("trusted2"), 2u);

  state_.mark_delivered("a-own", "trusted1");
  EXPECT_EQ(pending_names(state_, "trusted1"), (std::vector<std::string>{"z-own", "q-own"}));
  const auto pending = state_.pending_for("trusted1");
  // The pending list shares the cached buffer, so listing what a device is owed does not duplicate
  // the clip bytes.
  EXPECT_EQ(pending.front().second, state_.get_bytes("z-own"));
}

// Were the early delivery kept, the own clip cached afterwards under that name would count as
// delivered and the device would never be owed it.
TEST_F(MeshStateRecent, DeliveryOfANameNotCachedIsNotRecorded) {
  state_.mark_delivered("later", "trusted1");
  EXPECT_FALSE(state_.delivered_to("later", "trusted1"));

  state_.remember("later", bytes_of(1), true);
  EXPECT_EQ(pending_names(state_, "trusted1"), std::vector<std::string>{"later"});
}

// ---- Markers and mode ----

using MeshStateMarkers = MeshStateTest;

// The first marker wins a tie: "del" at 10 does not replace "pin" at 10, and 9 is too old. Only 11
// replaces it, and the clip still has a single marker.
TEST_F(MeshStateMarkers, OnlyANewerTsReplacesAMarker) {
  state_.remember_marker({"c", "pin", 10});
  state_.remember_marker({"c", "del", 10});
  state_.remember_marker({"c", "unpin", 9});
  EXPECT_EQ(state_.marker_snapshot(), (std::vector<lan::MarkerEvent>{{"c", "pin", 10}}));
  state_.remember_marker({"c", "unpin", 11});
  EXPECT_EQ(state_.marker_snapshot(), (std::vector<lan::MarkerEvent>{{"c", "unpin", 11}}));
}

TEST_F(MeshStateMarkers, KeepsTheNewest4096ByTs) {
  // Names run against ts, so keeping by name order would show.
  for (std::uint64_t i = 0; i < kMaxMarkers; ++i) {
    // Timestamps run from 1,000 to 5,095 while the numbers in the names fall from 100,000, so the
    // table is exactly full and its oldest entry is m100000.
    state_.remember_marker({"m" + std::to_string(100'000 - i), "pin", 1'000 + i});
  }
  // With the table full, a marker older than all those held is itself the one to go, so the oldest
  // kept is still the one at 1,000.
  state_.remember_marker({"too-old", "pin", 999});
  auto snapshot = state_.marker_snapshot();
  ASSERT_EQ(snapshot.size(), kMaxMarkers);
  EXPECT_EQ(snapshot.back(), (lan::MarkerEvent{"m100000", "pin", 1'000}));

  // A newer marker costs the one at 1,000 its place, which leaves m99999 at 1,001 as the oldest.
  state_.remember_marker({"newest", "del", 9'999'999});
  snapshot = state_.marker_snapshot();
  ASSERT_EQ(snapshot.size(), kMaxMarkers);
  EXPECT_EQ(snapshot.front(), (lan::MarkerEvent{"newest", "del", 9'999'999}));
  EXPECT_EQ(snapshot.back(), (lan::MarkerEvent{"m99999", "pin", 1'001}));
  EXPECT_TRUE(std::is_sorted(snapshot.begin(), snapshot.end(),
                             [](const auto& a, const auto& b) { return a.ts > b.ts; }));
}

// The later call wins even though its number, 3, is lower than the 5 already held: unlike markers,
// mode events are kept by the order in which they are remembered.
TEST_F(MeshStateMarkers, ModeKeepsTheLatestEvent) {
  EXPECT_EQ(state_.mode_snapshot(), std::nullopt);
  state_.remember_mode({"folder", 5, std::nullopt});
  state_.remember_mode({"webdav", 3, "https://dav.example/x"});
  EXPECT_EQ(state_.mode_snapshot(), (lan::ModeEvent{"webdav", 3, "https://dav.example/x"}));
}

// ---- Rate limits ----

using MeshStateRateLimits = MeshStateTest;

// The window slides over the admitted requests of one address. One at 0 s and five at 30 s fill
// it, and each request makes room again when it is 60 s old, not at a fixed minute boundary.
TEST_F(MeshStateRateLimits, SixPairRequestsPerAddressInAnySixtySeconds) {
  const lan::IpAddr a = ip("192.168.1.7");
  EXPECT_TRUE(state_.pair_rate_ok(a));  // t = 0
  clock_.advance(30s);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(state_.pair_rate_ok(a));
  EXPECT_FALSE(state_.pair_rate_ok(a));  // the seventh
  // Other addresses have a count of their own, so one busy source cannot use up the allowance of
  // the rest.
  EXPECT_TRUE(state_.pair_rate_ok(ip("192.168.1.8")));
  EXPECT_TRUE(state_.pair_rate_ok(ip("fe80::7")));

  // Refused attempts do not count, so only the admitted ones hold the window.
  clock_.advance(29s);
  // At 59 s the first request still counts. These ten refusals must leave no trace, or the request
  // one second later would be refused as well.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(state_.pair_rate_ok(a));
  clock_.advance(1s);  // the first admitted request is 60 s old
  // The request from 0 s has left and the five from 30 s remain, so exactly one more fits and the
  // next is refused.
  EXPECT_TRUE(state_.pair_rate_ok(a));
  EXPECT_FALSE(state_.pair_rate_ok(a));
  clock_.advance(30s);
  // At 90 s the five from 30 s are gone and only the one admitted at 60 s is left, hence room for
  // five and no more.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(state_.pair_rate_ok(a));
  EXPECT_FALSE(state_.pair_rate_ok(a));
}

TEST_F(MeshStateRateLimits, OnePairRequestHandOverAtATime) {
  EXPECT_TRUE(state_.try_begin_pair_request());
  // A refused attempt must not free the slot held by the first; only `pair_request_done` does
  // that.
  EXPECT_FALSE(state_.try_begin_pair_request());
  state_.pair_request_done();
  EXPECT_TRUE(state_.try_begin_pair_request());
}

TEST_F(MeshStateRateLimits, OneSightingPerOrderedPairInTenSeconds) {
  // The order of the two strings matters: swapping them, or changing just the second, makes a
  // different key with a window of its own.
  EXPECT_TRUE(state_.joiner_seen_rate_ok("peer", "fp"));
  EXPECT_TRUE(state_.joiner_seen_rate_ok("fp", "peer"));
  EXPECT_TRUE(state_.joiner_seen_rate_ok("peer", "fp2"));
  clock_.advance(9s);
  // The refusal at 9 s does not restart the window; otherwise the sighting at 10 s would be
  // refused too.
  EXPECT_FALSE(state_.joiner_seen_rate_ok("peer", "fp"));
  clock_.advance(1s);
  EXPECT_TRUE(state_.joiner_seen_rate_ok("peer", "fp"));
  // The sighting admitted just before opens a new window of ten seconds.
  EXPECT_FALSE(state_.joiner_seen_rate_ok("peer", "fp"));
}

TEST_F(MeshStateRateLimits, PruningKeepsRecentSightings) {
  EXPECT_TRUE(state_.joiner_seen_rate_ok("peer", "recent"));
  // With "recent" this makes 301 entries, above kJoinerSeenPruneAbove, so the table is pruned
  // while every entry is still within its window.
  for (int i = 0; i < 300; ++i) {
    EXPECT_TRUE(state_.joiner_seen_rate_ok("peer", "fp" + std::to_string(i)));
  }
  clock_.advance(5s);
  // Only 5 s have passed, so the entry must still be there to refuse. Pruning that dropped live
  // entries would let the same sighting through twice.
  EXPECT_FALSE(state_.joiner_seen_rate_ok("peer", "recent"));
}

// Each refused push is counted under the running back-off, and the next failure after it hands the
// count back and starts again from zero.
TEST_F(MeshStateRateLimits, SightingBackoffCountsSkipsAndIsNotExtended) {
  EXPECT_TRUE(state_.sighting_push_allowed("p"));
  EXPECT_EQ(state_.note_sighting_push_failure("p"), 0u);  // no entry before
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(state_.sighting_push_allowed("p"));
  EXPECT_TRUE(state_.sighting_push_allowed("other"));

  clock_.advance(59s);
  // A failure while the back-off runs answers null and leaves its end at 60 s. Had it been
  // extended from here, the push at 60 s would still be refused.
  EXPECT_EQ(state_.note_sighting_push_failure("p"), std::nullopt);
  EXPECT_FALSE(state_.sighting_push_allowed("p"));
  clock_.advance(1s);  // 60 s after the first failure, the failing random source gives no jitter
  EXPECT_TRUE(state_.sighting_push_allowed("p"));

  // Three refusals right after the first failure and one at 59 s make four. The allowed check just
  // before does not clear the entry, so the count is still there to be reported.
  EXPECT_EQ(state_.note_sighting_push_failure("p"), 4u);
  clock_.advance(60s);
  EXPECT_EQ(state_.note_sighting_push_failure("p"), 0u);  // the new back-off started at 0
  // Success drops the whole entry, so the next failure starts like a first one and reports no
  // skipped pushes.
  state_.note_sighting_push_success("p");
  EXPECT_TRUE(state_.sighting_push_allowed("p"));
  EXPECT_EQ(state_.note_sighting_push_failure("p"), 0u);
}

TEST_F(MeshStateRateLimits, SightingBackoffIsJitteredDownByAtMostAQuarter) {
  random_.byte = 0xff;  // u just below 1: the shortest back-off
  ASSERT_EQ(state_.note_sighting_push_failure("p"), 0u);
  clock_.advance(44s);
  // A quarter off the full 60 s leaves 45 s, so 44 s must still refuse whatever the jitter.
  EXPECT_FALSE(state_.sighting_push_allowed("p"));
  clock_.advance(1s + 1ms);  // 45 s and the few nanoseconds u falls short of 1
  EXPECT_TRUE(state_.sighting_push_allowed("p"));
}

// ---- Peer table ----

using MeshStatePeers = MeshStateTest;

// The id is checked before the table is touched: one of 65 characters, one with a slash and an
// empty one each fail, make no row and leave the known record equal in every field.
TEST_F(MeshStatePeers, NoteSeenRefusesUnusableIdsAndChangesNothing) {
  state_.add_seeded_peer("known", "Known", {sock("10.0.0.2:41952")});
  const auto before = state_.peer("known");
  for (const std::string& id : {std::string(65, 'a'), std::string("a/b"), std::string()}) {
    SCOPED_TRACE(id);
    const auto r = state_.note_seen(id, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Case::LanProtocol);
    EXPECT_EQ(state_.view().size(), 3u);  // known and the two trusted ids
  }
  EXPECT_EQ(state_.peer("known"), before);
}

TEST_F(MeshStatePeers, NoteSeenMarksOnlineVerifiedAndBoundsTheName) {
  const struct {
    const char* why;
    bool known;
  } rows[] = {{"new record", false}, {"existing record", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    MeshState state(clock_, random_, counters_, {});
    if (row.known) {
      state.add_seeded_peer("dev", "Old", {sock("10.0.0.2:41952")});
      // Sets up a conflict in two steps: "dev" first gains the address as a seed, then loses it to
      // "other", which raises the flag. The assertion only asks that the call succeeded; the
      // answer inside the result may be false, as it is in the first step, where "other" has no
      // record.
      ASSERT_TRUE(state.note_address_belongs_to("other", "dev", sock("10.0.0.9:5000")));
      ASSERT_TRUE(state.note_address_belongs_to("dev", "other", sock("10.0.0.9:5000")));
      ASSERT_TRUE(state.peer("dev")->addr_conflict);
    }
    // For a new record the comparison falls back to an empty Peer, so the checks on seeds and port
    // mean that a handshake alone teaches no address to dial.
    const auto before = state.peer("dev").value_or(Peer{});
    ASSERT_TRUE(state.note_seen("dev", "Lap\ntop " + std::string(80, 'x')));
    const Peer peer = state.peer("dev").value();
    // The line break is dropped and the rest cut to 64 characters: "Laptop " takes 7, which leaves
    // room for 57 of the 80 x.
    EXPECT_EQ(peer.name, "Laptop " + std::string(57, 'x'));
    EXPECT_TRUE(peer.online);
    // A successful handshake settles an earlier address conflict, so the peer can be shown as
    // online again.
    EXPECT_FALSE(peer.addr_conflict);
    EXPECT_EQ(peer.last_seen, clock_.monotonic());
    EXPECT_EQ(peer.verified_at, clock_.monotonic());
    EXPECT_EQ(peer.seeds, before.seeds);
    EXPECT_EQ(peer.port, before.port);
    EXPECT_FALSE(peer.manual);
  }
}

// Adverts are unauthenticated: what a handshake taught stays, and strangers are capped.
TEST_F(MeshStatePeers, AdvertsNeitherRenameVerifiedPeersNorGrowWithoutBound) {
  ASSERT_EQ(state_.add_peer("trusted1", "Desk", {ip("10.0.0.2")}, 41952),
            MeshState::Registered::CameOnline);
  // The handshake makes the name and this address proven; from here on adverts may change only
  // what is dialed after it.
  state_.note_dial_success("trusted1", sock("10.0.0.2:41952"), hooks_);
  EXPECT_EQ(state_.add_peer("trusted1", "Evil twin", {ip("10.9.9.9")}, 4444),
            MeshState::Registered::Updated);
  Peer peer = state_.peer("trusted1").value();
  EXPECT_EQ(peer.name, "Desk");
  // The advertised addresses are replaced as a whole, not merged, while the proven address lives
  // in its own field and still leads the dial order.
  EXPECT_EQ(peer.addrs, std::vector<lan::IpAddr>{ip("10.9.9.9")});
  EXPECT_EQ(peer.proven, sock("10.0.0.2:41952"));
  EXPECT_EQ(texts(peer.dial_targets()).front(), "10.0.0.2:41952");
  // A device never verified takes what its advert says.
  state_.add_peer("stranger", "Phone", {ip("10.0.0.5")}, 41952);
  state_.add_peer("stranger", "Phone 2", {ip("10.0.0.6")}, 41952);
  EXPECT_EQ(state_.peer("stranger")->name, "Phone 2");

  for (int i = 0; i < 200; ++i) {
    // Gives each record its own last-seen instant, so which one has been unseen longest is never a
    // tie.
    clock_.advance(1s);
    EXPECT_NE(state_.add_peer("flood" + std::to_string(i), "x", {ip("10.0.1.1")}, 41952),
              MeshState::Registered::Refused);
  }
  const auto rows = state_.view();
  std::size_t untrusted = 0;
  for (const auto& row : rows) untrusted += row.trusted ? 0 : 1;
  // The stranger and 200 made-up devices make 201 untrusted records, of which flood136 to flood199
  // remain. The row of trusted2, which has no record, is trusted and so not counted.
  EXPECT_EQ(untrusted, kUntrustedPeersMax);
  // Last seen before any of the flood and still held: trusted records do not compete for the
  // capped places.
  EXPECT_TRUE(state_.peer("trusted1"));
  EXPECT_TRUE(state_.peer("flood199"));
  EXPECT_FALSE(state_.peer("stranger"));  // the longest unseen went first
}

TEST_F(MeshStatePeers, AddManualReplacesTheRecord) {
  state_.add_peer("dev", "Discovered", {ip("10.0.0.2"), ip("fd00::2")}, 41952);
  state_.add_seeded_peer("dev", "", {sock("10.0.0.3:41952")});
  state_.add_manual("dev", "Typed\tname", sock("192.168.5.5:6000"));
  const Peer peer = state_.peer("dev").value();
  // The tab stays: unlike `note_seen`, this call stores the name as it is given.
  EXPECT_EQ(peer.name, "Typed\tname");
  EXPECT_EQ(peer.addrs, std::vector<lan::IpAddr>{ip("192.168.5.5")});
  // Nothing of the old record is merged in. The discovered addresses and the seed are gone, so the
  // only dial target is the address just typed.
  EXPECT_TRUE(peer.seeds.empty());
  EXPECT_EQ(peer.port, 6000);
  EXPECT_TRUE(peer.online);
  EXPECT_TRUE(peer.manual);
  EXPECT_EQ(peer.last_ok_ip, ip("192.168.5.5"));
  EXPECT_EQ(peer.verified_at, clock_.monotonic());
  EXPECT_EQ(texts(peer.dial_targets()), std::vector<std::string>{"192.168.5.5:6000"});
}

// The order depends on the record alone, so these cases need neither a state nor a clock.
TEST(MeshStatePeer, DialTargetsOrder) {
  const auto X = ip("fd00::1"), Y = ip("10.0.0.2"), Z = ip("10.0.0.3");
  const struct {
    const char* why;
    Peer peer;
    std::vector<std::string> targets;
  } rows[] = {
      {"nothing known", Peer{}, {}},
      {"port 0 uses only the seeds",
       [&] {
         Peer p;
         // Without a port an IP cannot be dialed, so this address yields no target and only the
         // seed, which carries its own port, is left.
         p.addrs = {Y};
         p.seeds = {sock("10.0.0.9:1")};
         return p;
       }(),
       {"10.0.0.9:1"}},
      {"last good, other IPv4, IPv6, then new seeds",
       [&] {
         Peer p;
         p.addrs = {X, Y, Z};
         p.last_ok_ip = Z;
         p.port = 41952;
         // The first and last seeds repeat targets already listed and are dropped. The second
         // differs only in its scope and the third only in its port, and both count as addresses
         // of their own.
         p.seeds = {sock("10.0.0.2:41952"), sock("[fd00::1%3]:41952"), sock("10.0.0.2:7"),
                    sock("[fd00::1]:41952")};
         return p;
       }(),
       {"10.0.0.3:41952", "10.0.0.2:41952", "[fd00::1]:41952", "[fd00::1%3]:41952", "10.0.0.2:7"}},
      {"a last good IPv6 leads; equal ranks keep their order",
       [&] {
         Peer p;
         p.addrs = {ip("fd00::5"), Z, X, Y};
         // The last good address leads even as IPv6, ahead of all IPv4. After it the two IPv4
         // addresses keep the order in which they were learned, Z before Y.
         p.last_ok_ip = X;
         p.port = 80;
         return p;
       }(),
       {"[fd00::1]:80", "10.0.0.3:80", "10.0.0.2:80", "[fd00::5]:80"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(texts(row.peer.dial_targets()), row.targets);
  }
}

TEST(MeshStatePeer, RememberSeedAddrKeepsTheNewestFourWithoutDuplicates) {
  std::vector<lan::SocketAddr> seeds;
  for (const char* a : {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1", "10.0.0.4:1", "10.0.0.5:1"}) {
    remember_seed_addr(seeds, sock(a));
  }
  EXPECT_EQ(texts(seeds),
            (std::vector<std::string>{"10.0.0.5:1", "10.0.0.4:1", "10.0.0.3:1", "10.0.0.2:1"}));
  // Adding a known seed moves it to the front instead of inserting a second copy, so none of the
  // four is pushed out.
  remember_seed_addr(seeds, sock("10.0.0.3:1"));
  EXPECT_EQ(texts(seeds),
            (std::vector<std::string>{"10.0.0.3:1", "10.0.0.5:1", "10.0.0.4:1", "10.0.0.2:1"}));
  // Another scope is another address.
  std::vector<lan::SocketAddr> v6 = {sock("[fe80::1%2]:1")};
  remember_seed_addr(v6, sock("[fe80::1%3]:1"));
  EXPECT_EQ(v6.size(), 2u);
}

TEST_F(MeshStatePeers, ViewRowsSortedByIdBytes) {
  MeshState state(clock_, random_, counters_, {"ab", "zz"});
  ASSERT_TRUE(state.note_seen("a", "lower"));
  ASSERT_TRUE(state.note_seen("B", "upper"));
  ASSERT_TRUE(state.note_seen("ab", "longer"));
  std::vector<std::string> ids;
  for (const auto& row : state.view()) ids.push_back(row.device_id);
  // Byte order puts the capital B (0x42) before a (0x61), and a prefix before the longer id. The
  // trusted "zz" has no record but is sorted in among the others, not added at a fixed place.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "zz"}));
}

TEST_F(MeshStatePeers, ViewOfATrustedDeviceWithoutRecord) {
  state_.remember("own1", bytes_of(1), true);
  state_.remember("own2", bytes_of(1), true);
  state_.remember("theirs", bytes_of(1), false);
  state_.mark_delivered("own1", "trusted2");
  const auto rows = state_.view();
  ASSERT_EQ(rows.size(), 2u);
  // Two own clips are owed to trusted1 and one to trusted2, which already has own1. The received
  // clip counts for neither.
  EXPECT_EQ(rows[0], (PeerView{"trusted1", "", false, true, 2, std::nullopt, "never", {}}));
  EXPECT_EQ(rows[1], (PeerView{"trusted2", "", false, true, 1, std::nullopt, "never", {}}));

  base::Json json;
  to_json(json, rows[0]);
  // Comparing the exact text pins the order of the keys, and that an unknown last-seen time is
  // written as null rather than left out.
  EXPECT_EQ(json.dump(),
            R"({"device_id":"trusted1","name":"","online":false,"trusted":true,"pending":2,)"
            R"("last_seen_secs":null,"identity_confirmed":"never","addresses":[]})");
}

TEST_F(MeshStatePeers, ViewRowsOfKnownPeers) {
  state_.remember("own", bytes_of(1), true);
  ASSERT_EQ(state_.add_peer("trusted1", "Desk", {ip("10.0.0.2"), ip("fd00::2")}, 41952),
            MeshState::Registered::CameOnline);
  state_.add_peer("stranger", "Phone", {ip("10.0.0.5")}, 41952);
  ASSERT_TRUE(state_.note_seen("stranger", "Phone"));  // so that its goodbye keeps the record
  state_.add_seeded_peer("gone", "Old", {sock("10.0.0.7:41952")});
  clock_.advance(90s);
  // An address of trusted1 answers as trusted2: trusted1 is hidden though still marked online.
  ASSERT_TRUE(state_.note_address_belongs_to("trusted1", "trusted2", sock("10.0.0.2:41952")));
  // The goodbye marks the stranger offline and takes its advertised address, but does not touch
  // its last-seen time: the row below counts the full 90 + 5 s.
  state_.remove_peer("stranger");
  clock_.advance(5s);

  const auto rows = state_.view();
  ASSERT_EQ(rows.size(), 4u);
  // Only trusted devices are owed clips, so the untrusted rows show 0 pending although the own
  // clip was never delivered to them.
  EXPECT_EQ(rows[0],
            (PeerView{"gone", "Old", false, false, 0, std::nullopt, "never", {"10.0.0.7:41952"}}));
  EXPECT_EQ(rows[1], (PeerView{"stranger", "Phone", false, false, 0, 95, "yes", {}}));
  // The record and the row differ on purpose here: the conflict makes `view` show the peer as
  // offline with "no" for its identity, while the record stays online because its IPv6 address is
  // still there to dial.
  ASSERT_TRUE(state_.peer("trusted1")->online);
  EXPECT_EQ(rows[2], (PeerView{"trusted1", "Desk", false, true, 1, 95, "no", {"[fd00::2]:41952"}}));
  EXPECT_EQ(rows[3],
            (PeerView{"trusted2", "", false, true, 1, std::nullopt, "never", {"10.0.0.2:41952"}}));

  // A fresh handshake clears the conflict: the row turns online and confirmed, and its last-seen
  // time becomes null, as for any peer that is online.
  ASSERT_TRUE(state_.note_seen("trusted1", "Desk"));
  EXPECT_EQ(
      state_.view()[2],
      (PeerView{"trusted1", "Desk", true, true, 1, std::nullopt, "yes", {"[fd00::2]:41952"}}));
}

// ---- Dial bookkeeping ----

using MeshStateDial = MeshStateTest;

// The jitter only ever shortens a step, to the step times (1 - u / 4). With every byte 0x80, u is
// about 0.502 and the factor about 0.8745, so the first step of 5 s becomes roughly 4.37 s.
TEST_F(MeshStateDial, BackoffStepsAndJitter) {
  const struct {
    const char* why;
    std::optional<std::uint8_t> random_byte;
    double factor_low, factor_high;  // of the step
  } jitters[] = {
      {"random source fails: full step", std::nullopt, 1.0, 1.0},
      {"u = 0: full step", 0x00, 1.0, 1.0},
      {"u just below 1: three quarters", 0xff, 0.75, 0.7501},
      {"u about one half", 0x80, 0.874, 0.875},
  };
  // From the fifth failure on the step stays at 900 s.
  const std::chrono::seconds steps[] = {5s, 15s, 60s, 300s, 900s, 900s, 900s};
  for (const auto& jitter : jitters) {
    SCOPED_TRACE(jitter.why);
    random_.byte = jitter.random_byte;
    MeshState state(clock_, random_, counters_, {});
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      SCOPED_TRACE(i + 1);
      state.note_dial_failure("p");
      const auto health = state.dial_health("p").value();
      EXPECT_EQ(health.failures, i + 1);
      EXPECT_EQ(dial_backoff_step(health.failures), steps[i]);
      const std::chrono::duration<double> left = health.next_allowed - clock_.monotonic();
      // The microsecond of tolerance absorbs rounding when nanosecond counts are turned into
      // floating-point seconds.
      EXPECT_GE(left.count(), jitter.factor_low * steps[i].count() - 1e-6);
      EXPECT_LE(left.count(), jitter.factor_high * steps[i].count() + 1e-6);
      // Moves to the very instant the back-off ends. Any earlier, the next failure would be
      // ignored and the failure count would fall behind the loop.
      clock_.advance(health.next_allowed - clock_.monotonic());
    }
  }
}

TEST_F(MeshStateDial, FailureDuringBackoffIsNotCounted) {
  random_.byte.reset();
  state_.note_dial_failure("p");
  EXPECT_EQ(backoff_left("p"), 5s);
  clock_.advance(4s);
  // At 4 s the back-off is still running, so neither the count, nor its end, nor the counter
  // moves: one second is left, not a new 15.
  state_.note_dial_failure("p");
  EXPECT_EQ(state_.dial_health("p")->failures, 1u);
  EXPECT_EQ(backoff_left("p"), 1s);
  EXPECT_EQ(counters_.value(Counter::dial_failures), 1u);

  clock_.advance(1s);
  // The back-off ends exactly at 5 s, so this failure counts as the second and starts the 15 s
  // step.
  state_.note_dial_failure("p");
  EXPECT_EQ(state_.dial_health("p")->failures, 2u);
  EXPECT_EQ(backoff_left("p"), 15s);
  EXPECT_EQ(counters_.value(Counter::dial_failures), 2u);
}

TEST_F(MeshStateDial, SystemRandomBackoffWithinRange) {
  MeshState state(clock_, base::system_random(), counters_, {});
  state.note_dial_failure("p");
  const auto left = state.dial_health("p")->next_allowed - clock_.monotonic();
  // u stays below 1, so the back-off stays above three quarters of 5 s, which is 3.75 s; the full
  // 5 s is possible when u is 0.
  EXPECT_GT(left, 3750ms);
  EXPECT_LE(left, 5s);
}

TEST_F(MeshStateDial, OfflineFromTheThirdFailureUnlessManual) {
  const struct {
    bool manual;
    std::vector<bool> online_after;  // after failures 1, 2, ...
    // The counter rises with each counted failure from the third on, not just when the peer goes
    // offline: five failures give 3.
    std::uint64_t offline_count;
  } rows[] = {
      {false, {true, true, false, false, false}, 3},
      {true, {true, true, true, true, true}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.manual ? "manual" : "discovered");
    relstats::Counters counters;
    MeshState state(clock_, random_, counters, {"p"});
    if (row.manual) {
      state.add_manual("p", "P", sock("10.0.0.2:41952"));
    } else {
      state.add_peer("p", "P", {ip("10.0.0.2")}, 41952);
    }
    for (std::size_t i = 0; i < row.online_after.size(); ++i) {
      SCOPED_TRACE(i + 1);
      state.note_dial_failure("p");
      EXPECT_EQ(state.peer("p")->online, row.online_after[i]);
      // Waits out the back-off, as a failure within it would not be counted and the rows would no
      // longer match the failure numbers.
      clock_.advance(state.dial_health("p")->next_allowed - clock_.monotonic());
    }
    EXPECT_EQ(counters.value(Counter::dial_failures), row.online_after.size());
    EXPECT_EQ(counters.value(Counter::peer_offline_by_dial_failures), row.offline_count);
  }
}

TEST_F(MeshStateDial, OneDialAtATimeAndNoneDuringBackoff) {
  EXPECT_TRUE(state_.try_begin_dial("p"));
  EXPECT_FALSE(state_.try_begin_dial("p"));
  EXPECT_TRUE(state_.try_begin_dial("q"));

  // Finishing both lifts the being-dialed mark and starts the back-off, so the refusal at 4 s
  // comes from the back-off alone.
  state_.finish_dial_failure("p");
  EXPECT_EQ(state_.dial_health("p")->failures, 1u);
  clock_.advance(4s);
  EXPECT_FALSE(state_.try_begin_dial("p"));
  clock_.advance(1s);
  EXPECT_TRUE(state_.try_begin_dial("p"));

  // Success lifts the mark and clears the back-off together, so a new dial may begin at once.
  state_.finish_dial_success("p", sock("10.0.0.2:41952"), hooks_);
  EXPECT_EQ(state_.dial_health("p"), std::nullopt);
  EXPECT_TRUE(state_.try_begin_dial("p"));
}

TEST_F(MeshStateDial, SuccessRecordsTheAddressAndTellsOnlyForTrustedPeers) {
  const lan::SocketAddr at = sock("192.168.1.20:41952");
  const struct {
    const char* id;
    bool reached;
  } rows[] = {{"trusted1", true}, {"stranger", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // One recorder for each row, so a call made for the trusted peer cannot be mistaken for one
    // made for the stranger.
    testing::RecordingHooks hooks;
    state_.add_peer(row.id, "Name", {ip("fd00::9"), ip("10.0.0.2")}, 1000);
    state_.add_seeded_peer(row.id, "", {sock("10.0.0.3:1000")});
    state_.note_dial_failure(row.id);
    clock_.advance(1s);

    state_.note_dial_success(row.id, at, hooks);
    EXPECT_EQ(state_.dial_health(row.id), std::nullopt);
    const Peer peer = state_.peer(row.id).value();
    EXPECT_EQ(peer.last_ok_ip, at.ip());
    // The port of the address that worked replaces the advertised 1000, and the IP is appended to
    // those already known.
    EXPECT_EQ(peer.port, 41952);
    EXPECT_EQ(peer.addrs, (std::vector<lan::IpAddr>{ip("fd00::9"), ip("10.0.0.2"), at.ip()}));
    EXPECT_EQ(texts(peer.seeds), (std::vector<std::string>{"192.168.1.20:41952", "10.0.0.3:1000"}));
    EXPECT_EQ(peer.verified_at, clock_.monotonic());
    EXPECT_EQ(texts(peer.dial_targets()).front(), "192.168.1.20:41952");
    const auto calls = hooks.calls();
    if (row.reached) {
      using Call = testing::RecordingHooks::AddressCall;
      EXPECT_EQ(calls.reached, (std::vector<Call>{{row.id, "Name", at}}));
    } else {
      // The stranger's record is updated just like the trusted one; only the hook call depends on
      // trust.
      EXPECT_TRUE(calls.reached.empty());
    }
  }
}

// Being trusted is not enough: without a record the success makes none, and the hooks are not told
// either.
TEST_F(MeshStateDial, SuccessForAnUnknownPeerOnlyClearsTheBackoff) {
  state_.note_dial_failure("trusted1");
  state_.note_dial_success("trusted1", sock("10.0.0.2:41952"), hooks_);
  EXPECT_EQ(state_.dial_health("trusted1"), std::nullopt);
  EXPECT_EQ(state_.peer("trusted1"), std::nullopt);
  EXPECT_TRUE(hooks_.calls().reached.empty());
}

TEST_F(MeshStateDial, AddressThatAnswersAsAnotherDeviceMoves) {
  const lan::SocketAddr x = sock("10.0.0.2:41952");
  const struct {
    const char* why;
    std::vector<lan::IpAddr> addrs;  // of the expected device, port 41952
    bool stays_online;
    std::vector<std::string> targets_after;
  } rows[] = {
      {"another target is left", {ip("10.0.0.2"), ip("10.0.0.3")}, true, {"10.0.0.3:41952"}},
      {"no target is left", {ip("10.0.0.2")}, false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    MeshState state(clock_, random_, counters_, {"a"});
    state.add_peer("a", "A", row.addrs, 41952);
    // Puts x into every field that can yield a dial target: the IP list, the seeds, the last good
    // IP and the proven address. The move below has to clear it from all of them, or it would
    // still be dialed for "a".
    state.note_dial_success("a", x, hooks_);  // x becomes last good and a seed
    ASSERT_EQ(state.peer("a")->seeds.front(), x);

    const auto knew = state.note_address_belongs_to("a", "b", x);
    ASSERT_TRUE(knew);
    EXPECT_TRUE(*knew);
    const Peer a = state.peer("a").value();
    EXPECT_TRUE(a.addr_conflict);
    EXPECT_EQ(a.verified_at, std::nullopt);
    EXPECT_EQ(a.last_ok_ip, std::nullopt);
    // Losing an address takes the peer offline only when nothing else is left to dial.
    EXPECT_EQ(a.online, row.stays_online);
    EXPECT_EQ(texts(a.dial_targets()), row.targets_after);

    const Peer b = state.peer("b").value();
    EXPECT_EQ(b.seeds, std::vector<lan::SocketAddr>{x});
    EXPECT_EQ(b.port, 41952);
    // An address alone makes a record but proves no presence: the new owner has a seed and a port,
    // no name, and stays offline until it is heard from.
    EXPECT_FALSE(b.online);
    EXPECT_EQ(b.name, "");
  }
}

TEST_F(MeshStateDial, AddressBelongsToAnswers) {
  state_.add_peer("a", "A", {ip("10.0.0.2")}, 41952);
  state_.add_seeded_peer("b", "B", {sock("10.0.0.8:9")});
  const struct {
    const char* why;
    const char* expected;
    const char* answered;
    const char* address;
    bool knew;
  } rows[] = {
      {"same device", "a", "a", "10.0.0.2:41952", false},
      {"known IP on another port", "a", "c", "10.0.0.2:5000", false},
      {"expected device unknown", "nobody", "c", "10.0.0.4:1", false},
      {"known IP and port", "a", "c", "10.0.0.2:41952", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const auto knew = state_.note_address_belongs_to(row.expected, row.answered, sock(row.address));
    ASSERT_TRUE(knew);
    EXPECT_EQ(*knew, row.knew);
  }
  // An unknown expected device gets no record from the question; only the one that answered may
  // gain one.
  EXPECT_EQ(state_.peer("nobody"), std::nullopt);
  // An existing owner gains the address at the front and keeps its port.
  ASSERT_TRUE(state_.note_address_belongs_to("a", "b", sock("10.0.0.6:7")));
  const Peer b = state_.peer("b").value();
  // The address goes to the answering device even though "a" never knew it. The port 9 from its
  // earlier seed stays, since the new seed carries its own.
  EXPECT_EQ(texts(b.seeds), (std::vector<std::string>{"10.0.0.6:7", "10.0.0.8:9"}));
  EXPECT_EQ(b.port, 9);
}

TEST_F(MeshStateDial, UnusableAnsweringIdMovesNothing) {
  state_.add_peer("a", "A", {ip("10.0.0.2")}, 41952);
  const auto before = state_.peer("a");
  for (const std::string& id : {std::string(65, 'b'), std::string("b/c")}) {
    SCOPED_TRACE(id);
    const auto r = state_.note_address_belongs_to("a", id, sock("10.0.0.2:41952"));
    ASSERT_FALSE(r);
    // The answering id is checked before the address is taken from anyone, so a bad id leaves "a"
    // with its address and raises no conflict.
    EXPECT_EQ(r.error(), lan::check_wire_device_id(id).error());
    EXPECT_EQ(state_.peer(id), std::nullopt);
  }
  EXPECT_EQ(state_.peer("a"), before);
}

// The inbound slots kept for the vault's devices go to what trusted devices proved, never to
// what anyone may claim, and the table of such addresses stays bounded.
TEST_F(MeshStateDial, AuthenticatedAddressesAreThoseTrustedDevicesProved) {
  state_.add_peer("trusted1", "T1", {ip("10.0.0.2")}, 41952);
  // The same call is made for the stranger below, but only a trusted device's address is noted.
  // Seeds follow the same rule: those of trusted2 count, those of "other" do not.
  state_.note_dial_success("trusted1", sock("10.0.0.2:41952"), hooks_);
  state_.add_peer("stranger", "S", {ip("10.0.0.5")}, 41952);
  state_.note_dial_success("stranger", sock("10.0.0.5:41952"), hooks_);
  state_.add_seeded_peer("trusted2", "T2", {sock("10.0.0.3:41952")});
  state_.add_seeded_peer("other", "O", {sock("10.0.0.4:41952")});
  state_.add_peer("trusted1", "T1", {ip("10.0.0.6")}, 41952);  // an advert proves nothing
  for (const auto& [text, known] : std::vector<std::pair<const char*, bool>>{
           {"10.0.0.2", true},
           {"10.0.0.3", true},
           {"10.0.0.4", false},
           {"10.0.0.5", false},
           {"10.0.0.6", false},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(state_.authenticated_before(ip(text)), known);
  }
  for (int i = 0; i < static_cast<int>(kAuthenticatedAddressesMax); ++i) {
    // Advancing before each note makes all 64 new addresses later than the two already held. That
    // gives 66 for 64 places, so exactly those two must go.
    clock_.advance(1s);
    // This call takes only an address and no device id, so the caller has to make sure that a
    // trusted device authenticated from it.
    state_.note_authenticated_address(ip("10.1.0." + std::to_string(i)));
  }
  // The two noted first have made room; the newest are all there.
  EXPECT_FALSE(state_.authenticated_before(ip("10.0.0.2")));
  EXPECT_FALSE(state_.authenticated_before(ip("10.0.0.3")));
  EXPECT_TRUE(state_.authenticated_before(ip("10.1.0.0")));
  EXPECT_TRUE(state_.authenticated_before(ip("10.1.0.63")));
}

TEST_F(MeshStateDial, TargetsAreTrustedPeersOnlineOrWithSeeds) {
  state_.add_peer("trusted1", "T1", {ip("10.0.0.2")}, 41952);      // online
  state_.add_peer("stranger", "S", {ip("10.0.0.5")}, 41952);       // untrusted
  state_.add_seeded_peer("trusted2", "T2", {sock("10.0.0.3:7")});  // offline, seeded
  state_.set_trusted("seedless", true);
  state_.add_peer("seedless", "N", {ip("10.0.0.4")}, 41952);
  state_.remove_peer("seedless");  // offline without seeds
  state_.set_trusted("portless", true);
  state_.add_peer("portless", "P", {ip("10.0.0.6")}, 0);  // online, no dial target

  auto targets = state_.online_trusted_targets();
  // Sorted here so that the checks below do not depend on the order in which the targets are
  // returned.
  std::sort(targets.begin(), targets.end(),
            [](const auto& l, const auto& r) { return l.device_id < r.device_id; });
  // Four devices besides the stranger are trusted, but "seedless" has said goodbye and "portless"
  // has no port to dial, which leaves two.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].device_id, "trusted1");
  EXPECT_EQ(texts(targets[0].addresses), std::vector<std::string>{"10.0.0.2:41952"});
  EXPECT_EQ(targets[1].device_id, "trusted2");
  EXPECT_EQ(texts(targets[1].addresses), std::vector<std::string>{"10.0.0.3:7"});

  const struct {
    const char* id;
    std::optional<std::vector<std::string>> addrs;
  } rows[] = {
      {"trusted1", std::vector<std::string>{"10.0.0.2:41952"}},
      {"trusted2", std::vector<std::string>{"10.0.0.3:7"}},
      {"stranger", std::nullopt},
      {"seedless", std::nullopt},
      {"portless", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto addrs = state_.peer_addrs(row.id);
    EXPECT_EQ(addrs ? std::optional(texts(*addrs)) : std::nullopt, row.addrs);
  }
  // Trust is looked up on each call, so withdrawing it hides the peer at once although its record
  // is still online.
  state_.set_trusted("trusted1", false);
  EXPECT_EQ(state_.peer_addrs("trusted1"), std::nullopt);
}

// ---- Registration ----

using MeshStateRegistration = MeshStateTest;

TEST_F(MeshStateRegistration, AddPeerAsksForAFlushWhenATrustedDeviceComesUp) {
  const struct {
    const char* why;
    const char* id;
    int before;  // 0: no record, 1: online, 2: offline, 3: seeded, never online
    // Whether the caller is told to flush, that is, whether the answer is CameOnline. An untrusted
    // device never causes it, and a trusted one only if it was not online before.
    bool flush;
  } rows[] = {
      {"trusted, no record", "trusted1", 0, true},    {"trusted, online", "trusted1", 1, false},
      {"trusted, offline", "trusted1", 2, true},      {"trusted, seeded only", "trusted1", 3, true},
      {"untrusted, no record", "stranger", 0, false}, {"untrusted, offline", "stranger", 2, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    MeshState state(clock_, random_, counters_, {"trusted1"});
    if (row.before == 1 || row.before == 2) state.add_peer(row.id, "N", {ip("10.0.0.2")}, 1);
    if (row.before == 2) state.remove_peer(row.id);
    // A seeded record exists but has never been online, so the first advert still counts as coming
    // online.
    if (row.before == 3) state.add_seeded_peer(row.id, "N", {sock("10.0.0.2:1")});
    EXPECT_EQ(state.add_peer(row.id, "N", {ip("10.0.0.2")}, 1) == MeshState::Registered::CameOnline,
              row.flush);
    EXPECT_TRUE(state.peer(row.id)->online);
  }
}

TEST_F(MeshStateRegistration, AddPeerReplacesDiscoveryFieldsAndKeepsTheRest) {
  // The peer has passed a handshake: an advert replaces the addresses and the port but keeps
  // the name and the proven address, which is still dialed first.
  const struct {
    const char* why;
    std::vector<lan::IpAddr> addrs;
    std::optional<lan::IpAddr> last_ok;
    std::vector<std::string> targets;
  } rows[] = {
      {"last good still announced",
       {ip("10.0.0.1"), ip("10.0.0.2")},
       ip("10.0.0.2"),
       {"10.0.0.2:1000", "10.0.0.2:2000", "10.0.0.1:2000", "10.0.0.9:1000"}},
      {"last good gone",
       {ip("10.0.0.1")},
       std::nullopt,
       {"10.0.0.2:1000", "10.0.0.1:2000", "10.0.0.9:1000"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    MeshState state(clock_, random_, counters_, {});
    state.add_seeded_peer("p", "Seeded", {sock("10.0.0.9:1000")});
    ASSERT_TRUE(state.note_seen("p", "Seen"));
    state.note_dial_success("p", sock("10.0.0.2:1000"), hooks_);
    const Peer before = state.peer("p").value();
    ASSERT_NE(before.verified_at, std::nullopt);
    clock_.advance(10s);

    state.add_peer("p", "", row.addrs, 2000);
    const Peer peer = state.peer("p").value();
    EXPECT_EQ(peer.name, "Seen");
    EXPECT_EQ(peer.addrs, row.addrs);
    EXPECT_EQ(peer.port, 2000);
    EXPECT_EQ(peer.last_ok_ip, row.last_ok);
    EXPECT_EQ(peer.proven, sock("10.0.0.2:1000"));
    EXPECT_EQ(peer.last_seen, clock_.monotonic());
    EXPECT_TRUE(peer.online);
    EXPECT_EQ(peer.seeds, before.seeds);
    EXPECT_EQ(peer.verified_at, before.verified_at);
    EXPECT_EQ(texts(peer.dial_targets()), row.targets);
  }
  // The manual and conflict flags survive rediscovery, so a goodbye still leaves it online.
  state_.add_manual("m", "M", sock("10.0.0.2:1000"));
  // Raises the conflict and takes away the only address; the advert that follows brings the
  // address back but must not clear the flag, which only a handshake may do.
  ASSERT_TRUE(state_.note_address_belongs_to("m", "x", sock("10.0.0.2:1000")));
  state_.add_peer("m", "M", {ip("10.0.0.2")}, 1000);
  state_.remove_peer("m");
  const Peer m = state_.peer("m").value();
  EXPECT_TRUE(m.manual);
  EXPECT_TRUE(m.addr_conflict);
  EXPECT_TRUE(m.online);
}

// Adverts are anyone's word: one under a peer's id never goes before the address where the
// peer proved itself, and its goodbye takes back what it added.
TEST_F(MeshStateRegistration, AdvertsComeAfterTheProvedAddressAndGoodbyesTakeBackWhatTheyAdded) {
  ASSERT_EQ(state_.add_peer("trusted1", "Desk", {ip("10.0.0.2")}, 41952),
            MeshState::Registered::CameOnline);
  state_.note_dial_success("trusted1", sock("10.0.0.2:41952"), hooks_);
  const std::vector<std::string> proved{"10.0.0.2:41952"};

  // A forger's advert, with an address and a port of its own.
  state_.add_peer("trusted1", "Desk", {ip("10.6.6.6")}, 4444);
  ASSERT_TRUE(state_.peer_addrs("trusted1"));
  EXPECT_EQ(texts(*state_.peer_addrs("trusted1")),
            (std::vector<std::string>{"10.0.0.2:41952", "10.6.6.6:4444"}));
  // A goodbye: the forger's address goes, the proved one stays to be dialed.
  state_.remove_peer("trusted1");
  ASSERT_TRUE(state_.peer("trusted1"));
  EXPECT_FALSE(state_.peer("trusted1")->online);
  // The address appears once although it is both the proven one and a seed.
  EXPECT_EQ(texts(state_.peer("trusted1")->dial_targets()), proved);
  // An address that answered as another device is no longer proved.
  state_.add_peer("trusted1", "Desk", {ip("10.0.0.2")}, 41952);
  ASSERT_TRUE(state_.note_address_belongs_to("trusted1", "other", sock("10.0.0.2:41952")));
  // The address had been advertised, remembered as a seed and proven; any of these left behind
  // would still show up here.
  EXPECT_TRUE(state_.peer("trusted1")->dial_targets().empty());

  // Devices known from adverts alone go with them: a made-up one, and a trusted one never
  // reached, which keeps only the row every trusted device has.
  state_.add_peer("madeup", "Ghost", {ip("10.6.6.7")}, 41952);
  state_.add_peer("trusted2", "Phone", {ip("10.0.0.3")}, 41952);
  state_.remove_peer("madeup");
  state_.remove_peer("trusted2");
  EXPECT_FALSE(state_.peer("madeup"));
  EXPECT_FALSE(state_.peer("trusted2"));
  // The trusted device's record is gone, but the view adds a row for each trusted id, so it stays
  // visible, offline and without addresses.
  const auto rows = state_.view();
  EXPECT_TRUE(std::none_of(rows.begin(), rows.end(),
                           [](const PeerView& row) { return row.device_id == "madeup"; }));
  const auto phone = std::find_if(rows.begin(), rows.end(),
                                  [](const PeerView& row) { return row.device_id == "trusted2"; });
  ASSERT_NE(phone, rows.end());
  EXPECT_FALSE(phone->online);
  EXPECT_TRUE(phone->addresses.empty());
}

TEST_F(MeshStateRegistration, AddPeerClearsBothBackoffs) {
  state_.note_dial_failure("p");
  ASSERT_EQ(state_.note_sighting_push_failure("p"), 0u);
  // Refused by the back-off. A refused attempt must leave no being-dialed mark, or the attempt
  // after the advert would fail as well.
  ASSERT_FALSE(state_.try_begin_dial("p"));
  state_.add_peer("p", "P", {ip("10.0.0.2")}, 1);
  // A fresh advert says the device is around again, so both waits end early instead of running
  // out.
  EXPECT_EQ(state_.dial_health("p"), std::nullopt);
  EXPECT_TRUE(state_.try_begin_dial("p"));
  EXPECT_TRUE(state_.sighting_push_allowed("p"));
}

TEST_F(MeshStateRegistration, AddSeededPeer) {
  const auto A = sock("10.0.0.1:1001"), B = sock("10.0.0.2:1002"), C = sock("10.0.0.3:1003"),
             D = sock("10.0.0.4:1004"), E = sock("10.0.0.5:1005");
  const struct {
    const char* why;
    std::optional<std::pair<std::string, std::uint16_t>> existing;  // name and port
    std::vector<lan::SocketAddr> seeds;
    std::optional<Peer> expected;
  } rows[] = {
      {"empty list", std::nullopt, {}, std::nullopt},
      {"new record from A then B",
       std::nullopt,
       {A, B},
       [&] {
         Peer p;
         p.name = "Given";
         p.port = 1001;
         // Seeds are taken in the order given and each goes to the front, so the last one ends up
         // first, while the port comes from the first one given.
         p.seeds = {B, A};
         return p;
       }()},
      {"five seeds keep the last four",
       std::nullopt,
       {A, B, C, D, E},
       [&] {
         Peer p;
         p.name = "Given";
         // Still the port of A, the first seed given, although A itself is pushed out by the limit
         // of four.
         p.port = 1001;
         p.seeds = {E, D, C, B};
         return p;
       }()},
      {"known name and port are kept",
       std::pair{std::string("Known"), std::uint16_t{7}},
       {A},
       [&] {
         Peer p;
         p.name = "Known";
         p.port = 7;
         p.seeds = {A};
         return p;
       }()},
      {"empty name and port 0 are filled",
       std::pair{std::string(), std::uint16_t{0}},
       {B, A},
       [&] {
         Peer p;
         p.name = "Given";
         p.port = 1002;
         p.seeds = {A, B};
         return p;
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    relstats::Counters counters;
    MeshState state(clock_, random_, counters, {});
    if (row.existing) {
      state.add_peer("p", row.existing->first, {}, row.existing->second);
      // A handshake made it more than an advert's record, so the goodbye leaves it.
      ASSERT_TRUE(state.note_seen("p", row.existing->first));
      state.remove_peer("p");
    }
    state.add_seeded_peer("p", "Given", row.seeds);
    // Counts the calls, not the seeds: an empty list raises it too, although it makes no record.
    EXPECT_EQ(counters.value(Counter::mesh_reseeds), 1u);
    const auto peer = state.peer("p");
    ASSERT_EQ(peer.has_value(), row.expected.has_value());
    if (!peer) continue;
    EXPECT_EQ(peer->name, row.expected->name);
    EXPECT_EQ(peer->port, row.expected->port);
    EXPECT_EQ(peer->seeds, row.expected->seeds);
    EXPECT_FALSE(peer->online);
    // Only a new record can be compared whole; one that existed before also carries the times of
    // its handshake.
    if (!row.existing) {
      EXPECT_EQ(*peer, *row.expected);
    }
  }
}

TEST_F(MeshStateRegistration, RemovePeer) {
  const struct {
    const char* why;
    int kind;  // 0: none, 1: discovered, 2: manual, 3: discovered and seen, 4: discovered, seeded
    bool kept;
    bool online_after;
    bool addrs_kept;
    // Only a goodbye that is acted upon is counted: none for a missing record, and none for a
    // manual peer, which stays online with its addresses.
    std::uint64_t goodbyes;
  } rows[] = {
      {"no record", 0, false, false, false, 0},
      {"known from its advert alone", 1, false, false, false, 1},
      {"manual", 2, true, true, true, 0},
      {"handshake seen", 3, true, false, false, 1},
      {"remembered address", 4, true, false, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    relstats::Counters counters;
    MeshState state(clock_, random_, counters, {});
    if (row.kind == 1 || row.kind >= 3) state.add_peer("p", "P", {ip("10.0.0.2")}, 1);
    if (row.kind == 2) state.add_manual("p", "P", sock("10.0.0.2:1"));
    if (row.kind == 3) {
      ASSERT_TRUE(state.note_seen("p", "P"));
    }
    // A seed is enough to keep the record after the goodbye, even without any handshake, because
    // it still leaves an address to try.
    if (row.kind == 4) state.add_seeded_peer("p", "P", {sock("10.0.0.3:1")});
    const auto before = state.peer("p");
    state.remove_peer("p");
    EXPECT_EQ(counters.value(Counter::peer_offline_by_goodbye), row.goodbyes);
    const auto after = state.peer("p");
    ASSERT_EQ(after.has_value(), row.kept);
    if (!after) continue;
    EXPECT_EQ(after->online, row.online_after);
    EXPECT_EQ(after->addrs, row.addrs_kept ? before->addrs : std::vector<lan::IpAddr>{});
    // The goodbye clears only what adverts gave. Seeds stay for later dials, and the last-seen
    // time is not moved to the moment of the goodbye.
    EXPECT_EQ(after->seeds, before->seeds);
    EXPECT_EQ(after->last_seen, before->last_seen);
  }
}

}  // namespace
}  // namespace tolvarine_core::mesh
