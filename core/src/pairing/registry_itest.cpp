/*
 * Drives a whole registry through its public calls, with a fake clock for ages and real loopback
 * sockets for offers. The code tests create a code, move the clock or use up attempts, and compare
 * complete errors, message included. The offer tests keep the far end of each connection, since a
 * dropped offer can only be seen there as the end of the stream. Where an exchange really runs,
 * one side sits on a second thread because both sides block on each other. The last test covers
 * the listener slot, including what the destructor does to it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pairing/pairing_test_support.hpp"
#include "pairing/registry.hpp"
#include "support/failing_random.hpp"
#include "support/fake_clock.hpp"
#include "support/wait.hpp"

namespace tolvarine_core::pairing {
namespace {

using namespace std::chrono_literals;
using tolvarine_test::FakeClock;
using tolvarine_test::wait_until;

constexpr std::string_view kCode = "1234-5678";
const Error kCodeNotFound(Case::NotFound, "pairing code");
const Error kSessionNotFound(Case::NotFound, "pairing session");
const Error kExpired(Case::PairingExpired);
const Error kBurned(Case::PairingBurned);
const Error kAttemptRunning(Case::LanProtocol,
                            "a pairing attempt is already running for this code");

// The error of `r`, none for a value: one comparison covers both in a table.
template <class T>
std::optional<Error> error_of(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Folds both counters into one text, so a table row can state a status or its absence in a single
// string.
std::string status_text(const std::optional<CodeStatus>& s) {
  if (!s) return "none";
  return std::to_string(s->seconds_left) + " s, " + std::to_string(s->attempts_left) + " tries";
}

// ---- codes ----

class RegistryCodes : public ::testing::Test {
 protected:
  std::string create() {
    auto view = registry.create_pairing_code();
    EXPECT_TRUE(view) << view.error();
    return view->id;
  }

  // Declared before the registry, which keeps a reference to it and must be destroyed first.
  FakeClock clock;
  Registry registry{clock};
};

// Two codes of equal age are needed because code_still_live itself expires a code at exactly 180
// s. Used on the same code, it would hide whether claim_code makes that check on its own.
TEST(RegistryCodeLife, CodeAndEntryLives) {
  struct Row {
    const char* label;
    std::chrono::nanoseconds age;
    std::string status;
    std::optional<Error> claim;  // and the check before delivery, on a twin code
  };
  // The seconds shown are the rest less 1 ns, rounded down: at 500 ms that is 179.499999999 s, so
  // 179, and at 1 s it is 178.999999999 s, so 178. At 180 s plus 1 ns the sweep expires the code,
  // and 1 ns past 780 s it removes the entry.
  const std::vector<Row> rows = {
      {"fresh", 0ns, "179 s, 5 tries", std::nullopt},
      {"half a second", 500ms, "179 s, 5 tries", std::nullopt},
      {"one second", 1s, "178 s, 5 tries", std::nullopt},
      {"its last half second", 179s + 500ms, "0 s, 5 tries", std::nullopt},
      // Not older than its life yet, so still listed, but nothing is left to claim.
      {"exactly its life", 180s, "0 s, 5 tries", kExpired},
      {"just past its life", 180s + 1ns, "none", kExpired},
      {"the entry's last moment", 780s, "none", kExpired},
      {"the entry gone", 780s + 1ns, "none", kCodeNotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A clock and registry of its own for each row, so that the row's age is the code's age.
    FakeClock clock;
    Registry registry(clock);
    auto claimed_view = registry.create_pairing_code();
    auto checked_view = registry.create_pairing_code();
    ASSERT_TRUE(claimed_view && checked_view);
    clock.advance(row.age);

    EXPECT_EQ(status_text(registry.pairing_code_status(claimed_view->id)), row.status);
    EXPECT_EQ(status_text(registry.pairing_code_status(checked_view->id)), row.status);
    EXPECT_EQ(error_of(registry.code_still_live(checked_view->id)), row.claim);
    auto claimed = registry.claim_code(claimed_view->id);
    EXPECT_EQ(error_of(claimed), row.claim);
    if (claimed) {
      EXPECT_EQ(claimed->code.view(), claimed_view->code.view());
      // For the row at 179.5 s this leaves half a second, although the status already shows 0.
      EXPECT_EQ(claimed->remaining, kCodeLife - row.age);
      EXPECT_EQ(claimed->claim.code_id(), claimed_view->id);
    }
  }
}

TEST_F(RegistryCodes, MintsDistinctRandomIdsAndCodes) {
  // The third group starts with the version digit 4, and the fourth with 8, 9, a or b for the
  // variant bits.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex code("[0-9]{4}-[0-9]{4}");
  auto a = registry.create_pairing_code();
  auto b = registry.create_pairing_code();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(a->id, uuid_v4)) << a->id;
  EXPECT_TRUE(std::regex_match(std::string(a->code.view()), code));
  EXPECT_NE(a->id, b->id);

  // Both the code and the id come from the registry's own source.
  testing::ScriptedRandom scripted(std::vector<std::uint8_t>(32, 0x01));
  // The script holds exactly two draws, 16 bytes for the code and then 16 for the id.
  Registry scripted_registry(clock, scripted);
  auto view = scripted_registry.create_pairing_code();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->code.view(), "1111-1111");
  // Version and variant bits are set over the scripted 0x01 bytes, which turns one of them into 41
  // and another into 81.
  EXPECT_EQ(view->id, "01010101-0101-4101-8101-010101010101");
  // The script is used up by now, so this also shows that a claim needs no random bytes.
  EXPECT_TRUE(scripted_registry.claim_code(view->id));
}

TEST_F(RegistryCodes, RandomFailureRecordsNothing) {
  tolvarine_test::FailingRandom failing("no entropy");
  Registry failing_code(clock, failing);
  // The source's own message must come through unchanged.
  EXPECT_EQ(error_of(failing_code.create_pairing_code()), Error(Case::Random, "no entropy"));

  // Enough bytes for the code, none for its id.
  testing::ScriptedRandom scripted(std::vector<std::uint8_t>(16, 0x01));
  Registry failing_id(clock, scripted);
  EXPECT_EQ(error_of(failing_id.create_pairing_code()), Error(Case::Random, "script ran out"));
  // The first draw served the code, and the second, for the id, failed.
  EXPECT_EQ(scripted.draws(), 2u);
}

TEST_F(RegistryCodes, FiveWrongAttemptsBurnTheCode) {
  const std::string id = create();
  // After each wrong attempt the error and the status must agree on the tries left, from 4 down to
  // 1.
  for (std::uint32_t left = 4; left >= 1; --left) {
    SCOPED_TRACE(left);
    EXPECT_EQ(registry.count_wrong_attempt(id), Error::pairing_code_mismatch(left));
    EXPECT_EQ(status_text(registry.pairing_code_status(id)),
              "179 s, " + std::to_string(left) + " tries");
  }
  EXPECT_EQ(registry.count_wrong_attempt(id), kBurned);

  // A sixth wrong attempt repeats the answer instead of counting on.
  EXPECT_EQ(registry.count_wrong_attempt(id), kBurned);
  EXPECT_EQ(error_of(registry.claim_code(id)), kBurned);
  EXPECT_EQ(error_of(registry.code_still_live(id)), kBurned);
  EXPECT_EQ(registry.pairing_code_status(id), std::nullopt);
  // Burned is final: neither a cancel nor its life running out changes what is reported.
  registry.cancel_pairing_code(id);
  // At 181 s a live code would be expired by the sweep, while the entry itself stays until 780 s.
  clock.advance(kCodeLife + 1s);
  EXPECT_EQ(error_of(registry.claim_code(id)), kBurned);
}

TEST_F(RegistryCodes, WrongAttemptsOnlyCountOnLiveCodes) {
  const std::string expired = create();
  const std::string cancelled = create();
  // Cancelled while still live; once it had expired, a cancel would leave it alone and the answers
  // below would differ.
  registry.cancel_pairing_code(cancelled);
  clock.advance(kCodeLife + 1ns);
  EXPECT_EQ(registry.pairing_code_status(expired), std::nullopt);  // the sweep expires it

  // Were these counted, the fifth would burn the code.
  for (int i = 0; i < 6; ++i) {
    // Six rounds are one more than the lockout of five.
    SCOPED_TRACE(i);
    EXPECT_EQ(registry.count_wrong_attempt(expired), kExpired);
    EXPECT_EQ(registry.count_wrong_attempt(cancelled), kCodeNotFound);
    EXPECT_EQ(registry.count_wrong_attempt("no-such-code"), kCodeNotFound);
  }
  // Still expired rather than burned, so the rounds above left the state as it was.
  EXPECT_EQ(error_of(registry.claim_code(expired)), kExpired);
}

TEST_F(RegistryCodes, OneAttemptAtATime) {
  const std::string id = create();
  const std::string other = create();
  // This claim is kept in a variable, so the hold lasts until it is released below.
  auto first = registry.claim_code(id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(error_of(registry.claim_code(id)), kAttemptRunning);
  // The claim in this temporary result ends with the statement.
  EXPECT_TRUE(registry.claim_code(other));  // claims are per code
  // A hold changes neither the status nor the check before delivery, which the attempt itself has
  // to pass.
  EXPECT_EQ(status_text(registry.pairing_code_status(id)), "179 s, 5 tries");
  EXPECT_TRUE(registry.code_still_live(id));

  first->claim.release();
  first->claim.release();  // once only: a second release must not free a later claim
  auto second = registry.claim_code(id);
  ASSERT_TRUE(second) << second.error();
  // The first claim gave up its registry on its first release, so the second claim's hold must
  // survive this call.
  first->claim.release();
  EXPECT_EQ(error_of(registry.claim_code(id)), kAttemptRunning);

  // The hold moves with the claim; the moved-from one has nothing left to release.
  CodeClaim held = std::move(second->claim);
  second->claim.release();
  EXPECT_EQ(error_of(registry.claim_code(id)), kAttemptRunning);
  // The id travels with the hold.
  EXPECT_EQ(held.code_id(), id);
  // Assigning over a claim ends it.
  held = CodeClaim();
  // Succeeds only if the assignment above released the hold that `held` had.
  auto third = registry.claim_code(id);
  ASSERT_TRUE(third) << third.error();

  // A claim dropped after its entry went is ignored.
  clock.advance(kCodeEntryLife + 1ns);
  // Removes the entry while the third claim still refers to it by id.
  registry.sweep_expired();
  third->claim.release();
  EXPECT_EQ(error_of(registry.claim_code(id)), kCodeNotFound);
}

TEST_F(RegistryCodes, ClaimReportsTheLifeLeftAndExpiryWinsOverAHold) {
  const std::string held_id = create();
  const std::string free_id = create();
  // 180 s less 140 s leaves 40 s to the claim, and the status shows 39 because the second under
  // way counts as spent.
  clock.advance(140s);
  auto held = registry.claim_code(held_id);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->remaining, 40s);
  EXPECT_EQ(status_text(registry.pairing_code_status(held_id)), "39 s, 5 tries");

  // Brings the age to 180 s plus 1 ns, just enough for the sweep to expire both codes.
  clock.advance(40s + 1ns);
  // The code is still held here, yet the answer is its expiry and not the running attempt.
  EXPECT_EQ(error_of(registry.claim_code(held_id)), kExpired);
  EXPECT_EQ(error_of(registry.claim_code(free_id)), kExpired);
  held->claim.release();
  // Ending the attempt clears the hold but does not bring the code back.
  EXPECT_EQ(error_of(registry.claim_code(held_id)), kExpired);
}

TEST_F(RegistryCodes, CancelClosesOnlyALiveCode) {
  // `before` puts a fresh code into the state the row names, and `after_cancel` is what later
  // lookups must answer. Only the live, claimed and already closed rows end as not found; the
  // other two keep their earlier reason.
  struct Row {
    const char* label;
    std::function<void(const std::string& id)> before;
    Error after_cancel;
  };
  std::optional<ClaimedCode> held;  // kept through the cancel
  const std::vector<Row> rows = {
      {"live", [](const std::string&) {}, kCodeNotFound},
      {"claimed",
       [&](const std::string& id) {
         auto claimed = registry.claim_code(id);
         // A failed assertion here leaves only the lambda, so the loop asks for fatal failures
         // after calling it.
         ASSERT_TRUE(claimed) << claimed.error();
         held.emplace(std::move(*claimed));
       },
       kCodeNotFound},
      {"expired",
       [&](const std::string& id) {
         clock.advance(kCodeLife + 1ns);
         // This lookup runs the sweep that marks the code expired. Without it the cancel would
         // find the code still live and close it.
         EXPECT_EQ(registry.pairing_code_status(id), std::nullopt);
       },
       kExpired},
      {"locked out",
       [&](const std::string& id) {
         for (int i = 0; i < 4; ++i) {
           EXPECT_EQ(registry.count_wrong_attempt(id).code(), Case::PairingCodeMismatch);
         }
         EXPECT_EQ(registry.count_wrong_attempt(id).code(), Case::PairingBurned);
       },
       kBurned},
      {"already closed", [&](const std::string& id) { registry.cancel_pairing_code(id); },
       kCodeNotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The clock is shared by the rows, but each code's age starts at its own creation.
    const std::string id = create();
    row.before(id);
    ASSERT_FALSE(HasFatalFailure());
    registry.cancel_pairing_code(id);
    EXPECT_EQ(error_of(registry.claim_code(id)), row.after_cancel);
    EXPECT_EQ(error_of(registry.code_still_live(id)), row.after_cancel);
    EXPECT_EQ(registry.pairing_code_status(id), std::nullopt);
    // Final: growing old never turns a closed code into an expired one.
    clock.advance(kCodeLife + 1s);
    // Even the expired row is only about 361 s old here, well within the entry's 780 s, so each
    // reason can still be told.
    EXPECT_EQ(error_of(registry.claim_code(id)), row.after_cancel);
  }

  // Cancelling an unknown id must leave an existing code claimable.
  const std::string bystander = create();
  registry.cancel_pairing_code("no-such-code");
  EXPECT_TRUE(registry.claim_code(bystander));
}

// ---- offers ----

OwnIdentity identity(std::uint8_t key_byte, std::string name, std::string mesh_id) {
  // The key is one repeated byte, which is enough to recognise whose key an exchange returned.
  OwnIdentity self;
  self.public_key.fill(key_byte);
  self.name = std::move(name);
  self.mesh_id = std::move(mesh_id);
  return self;
}

const OwnIdentity kJoiner = identity(0xb0, "joiner laptop", "0a1b2c3d");

// The approver's side of one offer: its state for the rest of the exchange, and the invite
// the joiner's listener made of its `HelloA`.
struct Approach {
  ApproverState state;
  JoinerInvite invite;
};

// Runs the opening step of both sides in memory, without a socket. The state and the invite belong
// together: an approver can finish the exchange only with the state whose hello the invite was
// read from.
Approach approach(const OwnIdentity& approver, std::string_view code = kCode) {
  auto begun = approver_begin(kMaxPairVersion, code, approver);
  EXPECT_TRUE(begun) << begun.error();
  auto invite = joiner_read_invite(begun->hello, kMaxPairVersion);
  EXPECT_TRUE(invite) << invite.error();
  return Approach{std::move(begun->state), std::move(*invite)};
}

// Adds the seconds and microseconds of the socket option into milliseconds. A failed call gives -1
// ms, which matches none of the expected timeouts.
std::chrono::milliseconds socket_timeout(int fd, int option) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0) return -1ms;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::microseconds(tv.tv_usec));
}

class RegistryOffers : public ::testing::Test {
 protected:
  // Both ends of one loopback connection live in this process, so a test can hand one to the
  // registry and watch the other.
  struct Link {
    lan::TcpStream joiner;    // what the listener accepted and the registry holds
    lan::TcpStream approver;  // the far end, where a dropped offer shows as the end of stream
  };

  void SetUp() override {
    // Port 0 lets the system pick a free port, and link() asks for the real address afterwards.
    auto bound = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
    ASSERT_TRUE(bound) << bound.error();
    listener_.emplace(std::move(*bound));
  }

  Link link() {
    auto at = listener_->local_addr();
    EXPECT_TRUE(at) << at.error();
    // Connecting before accepting works on one thread, because the kernel completes the connection
    // while it waits in the listener's queue.
    auto approver = lan::TcpStream::connect(*at, 5s);
    EXPECT_TRUE(approver) << approver.error();
    auto joiner = listener_->accept();
    EXPECT_TRUE(joiner) << joiner.error();
    return Link{std::move(*joiner), std::move(*approver)};
  }

  // Stores an offer from `approver_name`; its far end, to watch.
  lan::TcpStream offer(Registry& into, const std::string& approver_name, bool stored = true) {
    // Only the invite is kept from the approach; its state is dropped, so an offer made here can
    // be listed, rejected or aged but not completed. `stored` is the answer expected from the
    // registry.
    Link l = link();
    EXPECT_EQ(
        into.store_offer(OfferArrival{approach(identity(0xa0, approver_name, "a1b2c3d4")).invite,
                                      kJoiner, std::move(l.joiner)}),
        stored);
    // The caller has to keep this end, because dropping it would close the connection from the
    // approver's side.
    return std::move(l.approver);
  }
  lan::TcpStream offer(const std::string& approver_name, bool stored = true) {
    return offer(registry, approver_name, stored);
  }

  std::string id_of(const std::string& approver_name) {
    // Polling sweeps, so the id has to be fetched before the clock moves past the offer's life.
    for (const auto& row : registry.poll_join_pending()) {
      if (row.approver_name == approver_name) return row.id;
    }
    ADD_FAILURE() << "no offer from " << approver_name;
    return {};
  }

  static bool closed(const lan::TcpStream& far_end) {
    // The close has to travel through the socket before the far end sees it, so this waits rather
    // than looking once.
    return wait_until([&] { return !far_end.peer_alive(); });
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& row : registry.poll_join_pending()) out.push_back(row.approver_name);
    return out;
  }

  FakeClock clock;
  Registry registry{clock};
  std::optional<lan::TcpListener> listener_;
};

TEST_F(RegistryOffers, HoldsEightNewestFirstAndClosesWhatItDrops) {
  std::vector<lan::TcpStream> far;
  // Eight is the limit, so the next offer must be turned away.
  for (int i = 0; i < 8; ++i) far.push_back(offer("approver " + std::to_string(i)));
  lan::TcpStream refused = offer("approver 8", false);
  EXPECT_TRUE(closed(refused));
  EXPECT_EQ(registry.offer_count(), 8u);
  // The clock has not moved, so all eight arrived at the same instant and only the sequence number
  // can put them in order.
  EXPECT_EQ(names(),
            (std::vector<std::string>{"approver 7", "approver 6", "approver 5", "approver 4",
                                      "approver 3", "approver 2", "approver 1", "approver 0"}));
  // The reference keeps the returned list alive for the whole loop. A UUID in text form has 32 hex
  // digits and 4 hyphens, 36 characters in all.
  for (const auto& rows = registry.poll_join_pending(); const auto& row : rows) {
    EXPECT_EQ(row.id.size(), 36u);
  }
  // Refusing the ninth must not disturb those already held.
  for (const auto& end : far) EXPECT_TRUE(end.peer_alive());

  registry.reject_join(id_of("approver 3"));
  EXPECT_TRUE(closed(far[3]));
  registry.reject_join("no-such-offer");
  // One offer was rejected and the unknown id removed nothing, so 8 - 1 = 7 and there is room for
  // one more.
  EXPECT_EQ(registry.offer_count(), 7u);
  lan::TcpStream late = offer("approver 9");
  EXPECT_EQ(names().front(), "approver 9");
  EXPECT_EQ(registry.offer_count(), 8u);

  registry.clear_offers();
  EXPECT_EQ(registry.offer_count(), 0u);
  // Includes the offer rejected earlier, whose far end simply stays closed.
  for (std::size_t i = 0; i < far.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(closed(far[i]));
  }
  EXPECT_TRUE(closed(late));
}

TEST_F(RegistryOffers, AnOfferOlderThanItsLifeGoes) {
  lan::TcpStream old_end = offer("old");
  clock.advance(100s);
  lan::TcpStream young_end = offer("young");
  // The old offer is now 100 + 80 = 180 s old and the young one 80 s.
  clock.advance(80s);
  EXPECT_EQ(names(), (std::vector<std::string>{"young", "old"}));  // exactly its life: kept
  clock.advance(1ns);
  EXPECT_EQ(names(), (std::vector<std::string>{"young"}));
  EXPECT_TRUE(closed(old_end));
  EXPECT_TRUE(young_end.peer_alive());

  // Storing sweeps first: a full table of stale offers makes room.
  std::vector<lan::TcpStream> stale;
  // Seven more, with the young one still held, fill the table to eight.
  for (int i = 0; i < 7; ++i) stale.push_back(offer("stale " + std::to_string(i)));
  EXPECT_EQ(registry.offer_count(), 8u);
  clock.advance(kOfferLife + 1ns);
  // The table still held eight when this arrived, so it is stored only because the sweep runs
  // before the count.
  lan::TcpStream fresh = offer("fresh");
  EXPECT_EQ(names(), (std::vector<std::string>{"fresh"}));
  EXPECT_TRUE(closed(young_end));
  for (const auto& end : stale) EXPECT_TRUE(closed(end));
}

TEST_F(RegistryOffers, AnOfferWithoutAnIdIsClosed) {
  tolvarine_test::FailingRandom failing;
  // The only random bytes an arriving offer needs from the registry are those for its id, so a
  // failing source turns it away.
  Registry no_ids(clock, failing);
  lan::TcpStream refused = offer(no_ids, "approver", false);
  EXPECT_TRUE(closed(refused));
  EXPECT_EQ(no_ids.offer_count(), 0u);
}

TEST_F(RegistryOffers, ConfirmRefusesUnknownAndStaleOffers) {
  EXPECT_EQ(error_of(registry.confirm_join("no-such-offer", kCode)), kSessionNotFound);

  struct Row {
    const char* label;
    std::chrono::nanoseconds age;
  };
  // At exactly its life the sweep keeps it, but no time is left to read the answer in.
  for (const Row row : {Row{"past its life", kOfferLife + 1ns}, Row{"at its life", kOfferLife}}) {
    SCOPED_TRACE(row.label);
    lan::TcpStream far_end = offer(row.label);
    // Fetched before the clock moves, as a poll past the offer's life would already have removed
    // it.
    const std::string id = id_of(row.label);
    clock.advance(row.age);
    // Two paths give the same error: past its life the offer is erased by the age check, and at
    // exactly its life it is taken out first and then found to have no time left.
    EXPECT_EQ(error_of(registry.confirm_join(id, kCode)), kExpired);
    EXPECT_TRUE(closed(far_end));
    // The second try finds nothing, so the failed confirm used the offer up.
    EXPECT_EQ(error_of(registry.confirm_join(id, kCode)), kSessionNotFound);
    EXPECT_EQ(registry.offer_count(), 0u);
  }
}

TEST_F(RegistryOffers, AWrongCodeConsumesTheOfferAndNothingElse) {
  // The registry gets a copy of this control that shares the flag, so the test can see when it is
  // raised.
  auto ctl = Registry::ListenerCtl{std::make_shared<std::atomic<bool>>(false)};
  registry.set_listener(ctl);
  lan::TcpStream bystander = offer("bystander");

  Link l = link();
  Approach a = approach(identity(0xa0, "approver", "a1b2c3d4"));
  // The invite is copied, which leaves the matching state in `a` for the approver's thread.
  ASSERT_TRUE(registry.store_offer(OfferArrival{a.invite, kJoiner, std::move(l.joiner)}));
  const std::string id = id_of("approver");
  const auto vault_key = crypto::Key(std::array<std::uint8_t, 32>{7});
  std::optional<Result<ApproverDelivered>> approver_result;
  // The approver needs its own thread because confirm_join blocks until the other side has
  // answered. State and connection move into it, while the result is written through a reference.
  std::thread approver([&, state = std::move(a.state), end = std::move(l.approver)]() mutable {
    approver_result = approver_await_and_deliver(end, std::move(state), vault_key, "vault-1", {},
                                                 FrameWait{.first_byte = 10s});
  });
  const auto confirmed = registry.confirm_join(id, "8765-4321");
  // Joined before any assertion that could return, since destroying a thread that is still
  // joinable ends the process. It also makes the result ready to read.
  approver.join();

  EXPECT_FALSE(confirmed);
  ASSERT_TRUE(approver_result);
  // The approver finds out as well, as a failed confirmation, and delivers nothing.
  EXPECT_EQ(error_of(*approver_result), std::optional<Error>(Error(Case::PairingConfirmFailed)));
  // The right code does not help any more; the approver would have to make a new offer.
  EXPECT_EQ(error_of(registry.confirm_join(id, kCode)), kSessionNotFound);
  EXPECT_EQ(names(), (std::vector<std::string>{"bystander"}));
  EXPECT_TRUE(bystander.peer_alive());
  // Only a success stops the listener.
  EXPECT_FALSE(ctl.stop->load());
}

TEST_F(RegistryOffers, ASuccessDeliversTheVaultAndEndsTheListening) {
  auto ctl = Registry::ListenerCtl{std::make_shared<std::atomic<bool>>(false)};
  registry.set_listener(ctl);
  // One offer on each side of the confirmed one, so that clearing the rest is tested for earlier
  // and later arrivals.
  lan::TcpStream older = offer("older");
  Link l = link();
  const OwnIdentity approver_self = identity(0xa5, "approver desktop", "a1b2c3d4");
  Approach a = approach(approver_self);
  ASSERT_TRUE(registry.store_offer(OfferArrival{a.invite, kJoiner, std::move(l.joiner)}));
  lan::TcpStream newer = offer("newer");
  const std::string id = id_of("approver desktop");
  // 120 s of the offer's life remain, so the read limit is the 20 s cap.
  clock.advance(60s);

  const auto vault_key = crypto::Key(std::array<std::uint8_t, 32>{1, 2, 3});
  std::optional<Result<ApproverDelivered>> approver_result;
  std::thread approver([&, state = std::move(a.state), end = std::move(l.approver)]() mutable {
    approver_result = approver_await_and_deliver(end, std::move(state), vault_key, "vault-1", {},
                                                 FrameWait{.first_byte = 10s});
  });
  auto outcome = registry.confirm_join(id, "1234 5678");  // typed the way people type it
  approver.join();

  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->vault_id, "vault-1");
  EXPECT_TRUE(outcome->vault_key == vault_key);
  EXPECT_EQ(outcome->approver_name, "approver desktop");
  EXPECT_EQ(outcome->approver_mesh_id, std::optional<std::string>("a1b2c3d4"));
  // The key must be the one from the approver's own identity, as carried by the invite and the
  // exchange.
  EXPECT_EQ(outcome->approver_key, approver_self.public_key);
  ASSERT_TRUE(approver_result && *approver_result) << approver_result->error();
  // What the approver learns about the joiner comes from the identity stored with the offer.
  EXPECT_EQ((*approver_result)->joiner_name, kJoiner.name);
  EXPECT_EQ((*approver_result)->joiner_mesh_id, std::optional<std::string>(kJoiner.mesh_id));

  // The flag is raised inside confirm_join, before it returns.
  EXPECT_TRUE(ctl.stop->load());
  EXPECT_EQ(registry.offer_count(), 0u);
  EXPECT_TRUE(closed(older));
  EXPECT_TRUE(closed(newer));
  EXPECT_EQ(error_of(registry.confirm_join(id, kCode)), kSessionNotFound);
}

TEST_F(RegistryOffers, ConfirmReadsWithinTheOffersLifeLeft) {
  struct Row {
    std::chrono::seconds age;
    std::chrono::milliseconds read_timeout;
  };
  // 180 - 175 leaves 5 s, which becomes the timeout; 180 - 30 leaves 150 s, which is capped at 20
  // s.
  for (const Row row : {Row{175s, 5'000ms}, Row{30s, 20'000ms}}) {
    SCOPED_TRACE(row.age.count());
    Link l = link();
    // A second descriptor of the same socket: its options can be read while the offer's
    // connection is inside confirm_join.
    const int watch = ::dup(l.joiner.fd());
    ASSERT_GE(watch, 0);
    Approach a = approach(identity(0xa0, "approver", "a1b2c3d4"));
    ASSERT_TRUE(registry.store_offer(OfferArrival{a.invite, kJoiner, std::move(l.joiner)}));
    const std::string id = id_of("approver");
    clock.advance(row.age);

    std::optional<Result<JoinOutcome>> confirmed;
    // Here the joiner runs on the second thread and the test plays the approver, so it can stop
    // halfway and look at the socket.
    std::thread joiner([&] { confirmed = registry.confirm_join(id, kCode); });
    // The timeouts are set before the reply goes out, and the approver never answers it.
    const auto reply = read_pairing_record<ReplyB>(l.approver, FrameWait{.first_byte = 10s});
    // Read after the reply has arrived, which shows that the timeouts were already in place for
    // the exchange.
    const auto read_timeout = socket_timeout(watch, SO_RCVTIMEO);
    const auto write_timeout = socket_timeout(watch, SO_SNDTIMEO);
    // The timeouts run in real time, not on the fake clock. Ending the stream makes the joiner's
    // read fail at once instead of waiting out 5 or 20 seconds.
    l.approver.shutdown();
    joiner.join();
    ::close(watch);

    EXPECT_TRUE(reply) << reply.error();
    EXPECT_EQ(read_timeout, row.read_timeout);
    EXPECT_EQ(write_timeout, 5'000ms);
    ASSERT_TRUE(confirmed);
    ASSERT_FALSE(*confirmed);
    // The broken connection is reported as an input or output error, and the offer is still used
    // up.
    EXPECT_EQ(confirmed->error().code(), Case::Io) << confirmed->error();
    EXPECT_EQ(registry.offer_count(), 0u);
  }
}

// ---- the listener slot ----

TEST(RegistryListener, OneListenerAtATime) {
  // Each call makes a separate flag, so the three listeners can be told apart.
  auto flag = [] { return Registry::ListenerCtl{std::make_shared<std::atomic<bool>>(false)}; };
  const auto first = flag();
  const auto second = flag();
  const auto third = flag();
  {
    FakeClock clock;
    Registry registry(clock);
    registry.stop_join_listener();  // nothing to stop
    registry.set_listener(first);
    // Taking over the slot raises the flag of the listener that had it and leaves the new one
    // running.
    registry.set_listener(second);
    EXPECT_TRUE(first.stop->load());
    EXPECT_FALSE(second.stop->load());
    registry.stop_join_listener();
    EXPECT_TRUE(second.stop->load());

    // Left in the slot on purpose, so that only the destructor at the end of this block can stop
    // it.
    registry.set_listener(third);
    EXPECT_FALSE(third.stop->load());
  }
  EXPECT_TRUE(third.stop->load());  // the registry going stops it
}

}  // namespace
}  // namespace tolvarine_core::pairing
