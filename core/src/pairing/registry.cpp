// A code is only worth as much as the guesses it withstands, so every path that can see a stale
// or burned code reruns the housekeeping first and wipes a text the moment it stops being
// usable. An offer holds a live connection an approver is waiting on, so confirm_join takes it
// out of the map before any socket call: the lock never waits on the network, and an offer
// cannot be confirmed twice.
#include "pairing/registry.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/uuid.hpp"
#include "pairing/pairing_code.hpp"

namespace tolvarine_core::pairing {
namespace {

constexpr std::string_view kCodeNotFound = "pairing code";
constexpr std::string_view kOfferNotFound = "pairing session";
constexpr std::string_view kAttemptRunning = "a pairing attempt is already running for this code";

// Shared by unknown ids and cancelled codes, so both give the same answer.
Error code_not_found() {
  return Error(Case::NotFound, std::string(kCodeNotFound));
}

}  // namespace

// The source is left with a null registry, so just one of the two objects ends the attempt.
CodeClaim::CodeClaim(CodeClaim&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(std::move(other.id_)) {}

// The hold this object already has is ended before the new one is taken over. Without the self
// check, a self-assignment would release the very claim it should keep.
CodeClaim& CodeClaim::operator=(CodeClaim&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = std::move(other.id_);
  }
  return *this;
}

// The pointer is cleared before the call, so a second release does nothing and cannot free a later
// claim on the same code. The id stays readable. The pointer is a plain one, so the registry must
// outlive a claim that still holds it.
void CodeClaim::release() {
  if (Registry* registry = std::exchange(registry_, nullptr)) registry->release_claim(id_);
}

Registry::Registry(const base::Clock& clock, base::RandomSource& random)
    : clock_(clock), random_(random) {}

// The stop flag is raised first, so the listener has been told to end before its threads are
// waited for.
Registry::~Registry() {
  stop_join_listener();
  threads_.stop();
}

void Registry::sweep_expired() {
  std::lock_guard lock(mu_);
  sweep_locked(clock_.monotonic());
}

// The caller holds mu_. The comparisons are strict: an offer or code aged exactly 180 s survives,
// and callers that need time left check that themselves. Only a Live code turns Expired, so a
// burned or cancelled one keeps its own answer until the entry goes at 780 s.
void Registry::sweep_locked(base::MonoTime now) {
  std::erase_if(joins_, [&](const auto& item) { return now - item.second.arrived > kOfferLife; });
  for (auto& [id, entry] : codes_) {
    if (entry.state == CodeState::Live && now - entry.created > kCodeLife) {
      entry.state = CodeState::Expired;
      entry.code.clear();
    }
  }
  // The entry itself outlives its code, so that a late attempt hears "expired" or "burned"
  // rather than "not found"; the text is wiped by the buffer as the entry goes.
  std::erase_if(codes_,
                [&](const auto& item) { return now - item.second.created > kCodeEntryLife; });
}

// The entry may have been swept while the attempt ran, and then there is nothing to clear. The
// flag is cleared whatever the state, and that does not make a dead code live again.
void Registry::release_claim(const std::string& id) {
  std::lock_guard lock(mu_);
  if (const auto it = codes_.find(id); it != codes_.end()) it->second.attempt_in_progress = false;
}

// Both random draws come before the lock and the insert, so a failure of either leaves no entry
// behind. The plain string is wiped once its text is in a SecretBytes. One copy stays in the entry
// for later claims and the other goes to the caller for display.
Result<PairingCodeView> Registry::create_pairing_code() {
  TVR_TRY(std::string text, generate_pairing_code(random_));
  base::SecretBytes code(text);
  base::wipe(text.data(), text.size());
  TVR_TRY(std::string id, base::uuid_v4(random_));

  std::lock_guard lock(mu_);
  const base::MonoTime now = clock_.monotonic();
  sweep_locked(now);
  CodeEntry entry;
  entry.code = code.clone();
  entry.created = now;
  codes_.insert_or_assign(id, std::move(entry));
  return PairingCodeView{std::move(id), std::move(code)};
}

// What a code that is no longer live answers; none for a live one.
std::optional<Error> Registry::refusal_of(CodeState state) {
  switch (state) {
    case CodeState::LockedOut:
      return Error(Case::PairingBurned);
    case CodeState::Expired:
      return Error(Case::PairingExpired);
    case CodeState::Closed:
      return code_not_found();
    case CodeState::Live:
      break;
  }
  return std::nullopt;
}

// The state is looked at before the hold, so a code that expired or burned during an attempt
// reports that rather than a running attempt. Checking and setting the hold under one lock keeps
// two callers from both getting it.
Result<ClaimedCode> Registry::claim_code(std::string_view id) {
  std::lock_guard lock(mu_);
  const base::MonoTime now = clock_.monotonic();
  sweep_locked(now);
  const auto it = codes_.find(id);
  if (it == codes_.end()) return fail(code_not_found());
  CodeEntry& entry = it->second;
  if (auto refused = refusal_of(entry.state)) return fail(std::move(*refused));
  if (entry.attempt_in_progress) return fail(Case::LanProtocol, std::string(kAttemptRunning));
  // At an age of exactly 180 s the sweep has left the code Live, yet nothing remains. It is
  // expired here, so a granted claim has a positive remaining time.
  const std::chrono::nanoseconds remaining = kCodeLife - (now - entry.created);
  if (remaining <= std::chrono::nanoseconds::zero()) {
    entry.state = CodeState::Expired;
    entry.code.clear();
    return fail(Case::PairingExpired);
  }
  entry.attempt_in_progress = true;
  // The attempt gets its own copy of the text, which survives a cancel or expiry wiping the entry.
  // Claims moved from on the way out hold no registry, so their destructors do not try to take mu_
  // again.
  return ClaimedCode{CodeClaim(*this, it->first), entry.code.clone(), remaining};
}

// A code that is no longer live answers with its state and is not counted. On a live one, the
// first wrong attempt leaves 5 - 1 = 4 tries, the fourth leaves 1, and the fifth burns the code
// and wipes its text.
Error Registry::count_wrong_attempt(std::string_view id) {
  std::lock_guard lock(mu_);
  const auto it = codes_.find(id);
  if (it == codes_.end()) return code_not_found();
  CodeEntry& entry = it->second;
  if (auto refused = refusal_of(entry.state)) return std::move(*refused);
  if (entry.wrong_attempts < std::numeric_limits<std::uint32_t>::max()) ++entry.wrong_attempts;
  if (entry.wrong_attempts < kWrongAttemptsLockout) {
    return Error::pairing_code_mismatch(kWrongAttemptsLockout - entry.wrong_attempts);
  }
  entry.state = CodeState::LockedOut;
  entry.code.clear();
  return Error(Case::PairingBurned);
}

std::optional<CodeStatus> Registry::pairing_code_status(std::string_view id) {
  std::lock_guard lock(mu_);
  const base::MonoTime now = clock_.monotonic();
  sweep_locked(now);
  const auto it = codes_.find(id);
  if (it == codes_.end() || it->second.state != CodeState::Live) return std::nullopt;
  // The nanosecond turns a whole second into the one below it: at age 0 the rest is 179.999999999
  // s, which floors to 179. At exactly 180 s it is -1 ns, which floors to -1 and is shown as 0.
  const CodeEntry& entry = it->second;
  // The second under way counts as spent: a fresh code shows 179, and 0 during its last second.
  const auto left = kCodeLife - (now - entry.created) - std::chrono::nanoseconds(1);
  const auto whole = std::chrono::floor<std::chrono::seconds>(left).count();
  CodeStatus status;
  status.seconds_left = whole > 0 ? static_cast<std::uint64_t>(whole) : 0;
  status.attempts_left = entry.wrong_attempts < kWrongAttemptsLockout
                             ? kWrongAttemptsLockout - entry.wrong_attempts
                             : 0;
  return status;
}

// An attempt already under way keeps its claim and its copy of the text; it learns of the cancel
// when code_still_live refuses it.
void Registry::cancel_pairing_code(std::string_view id) {
  std::lock_guard lock(mu_);
  const auto it = codes_.find(id);
  if (it == codes_.end() || it->second.state != CodeState::Live) return;
  it->second.state = CodeState::Closed;
  it->second.code.clear();
}

// The hold is not looked at, because the attempt asking is normally the one that has it. The age
// limit matches claim_code: at exactly 180 s the code is refused.
Result<void> Registry::code_still_live(std::string_view id) {
  std::lock_guard lock(mu_);
  const base::MonoTime now = clock_.monotonic();
  sweep_locked(now);
  const auto it = codes_.find(id);
  if (it == codes_.end()) return fail(code_not_found());
  CodeEntry& entry = it->second;
  if (auto refused = refusal_of(entry.state)) return fail(std::move(*refused));
  if (now - entry.created < kCodeLife) return {};
  entry.state = CodeState::Expired;
  entry.code.clear();
  return fail(Case::PairingExpired);
}

std::vector<JoinPendingView> Registry::poll_join_pending() {
  // The map is ordered by random id, so the arrival sequence is carried along to sort by. Sorting
  // happens after the lock is released.
  std::vector<std::pair<std::uint64_t, JoinPendingView>> rows;
  {
    std::lock_guard lock(mu_);
    sweep_locked(clock_.monotonic());
    rows.reserve(joins_.size());
    for (const auto& [id, join] : joins_) {
      rows.push_back({join.sequence, JoinPendingView{id, join.invite.approver_name}});
    }
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<JoinPendingView> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.second));
  return out;
}

Result<JoinOutcome> Registry::confirm_join(std::string_view offer_id, std::string_view typed_code) {
  // Declared outside the locked block, so that on the later returns the connection closes with the
  // lock already released.
  std::optional<PendingJoin> taken;
  std::chrono::nanoseconds age{};
  {
    std::lock_guard lock(mu_);
    const base::MonoTime now = clock_.monotonic();
    const auto it = joins_.find(offer_id);
    if (it == joins_.end()) return fail(Case::NotFound, std::string(kOfferNotFound));
    // The age is checked before the sweep. The other way round, a stale offer would already be
    // gone and be reported as not found instead of expired.
    age = now - it->second.arrived;
    if (age > kOfferLife) {
      joins_.erase(it);
      return fail(Case::PairingExpired);
    }
    sweep_locked(now);
    // The sweep spares it (its age was checked just above), so the iterator still holds.
    taken.emplace(std::move(it->second));
    joins_.erase(it);
  }
  PendingJoin& offer = *taken;

  // An offer aged 175 s leaves 5 s for the read; one aged 30 s has 150 s left and is capped at 20
  // s. At exactly 180 s nothing is left, and the offer, already out of the map, is closed.
  const std::chrono::nanoseconds remaining = kOfferLife - age;
  if (remaining <= std::chrono::nanoseconds::zero()) return fail(Case::PairingExpired);
  // Zero would mean no timeout at all, so never less than a millisecond.
  const auto read_timeout =
      std::max(std::chrono::milliseconds(1),
               std::chrono::floor<std::chrono::milliseconds>(
                   std::min<std::chrono::nanoseconds>(remaining, kConfirmReadMax)));
  TVR_TRY_VOID(offer.connection.set_read_timeout(read_timeout));
  TVR_TRY_VOID(offer.connection.set_write_timeout(kConfirmWriteTimeout));

  // A failure returns from here with this offer used up, while the listener and the other offers
  // carry on.
  TVR_TRY(JoinerDelivered delivered,
          joiner_answer_and_receive(offer.connection, offer.invite, typed_code, offer.self,
                                    FrameWait{.first_byte = read_timeout}, random_));

  // The listener is told to stop before the map is emptied, since offers it stored afterwards
  // would outlive the pairing.
  stop_join_listener();
  decltype(joins_) others;
  {
    std::lock_guard lock(mu_);
    // Swapping takes the offers out under the lock, and their connections close when `others`
    // goes, outside it.
    others.swap(joins_);
  }
  return JoinOutcome{std::move(delivered.vault_id), std::move(offer.invite.approver_name),
                     std::move(delivered.approver_mesh_id), std::move(delivered.vault_key),
                     delivered.approver_public_key};
}

void Registry::reject_join(std::string_view offer_id) {
  std::lock_guard lock(mu_);
  if (const auto it = joins_.find(offer_id); it != joins_.end()) joins_.erase(it);
}

// The arrival is taken by value, so on a refusal its connection closes with it. Sweeping before
// the count lets stale offers make room, and a failed id draw refuses the offer too.
bool Registry::store_offer(OfferArrival arrival) {
  std::lock_guard lock(mu_);
  const base::MonoTime now = clock_.monotonic();
  sweep_locked(now);
  if (joins_.size() >= kMaxPendingOffers) return false;
  auto id = base::uuid_v4(random_);
  if (!id) return false;
  joins_.insert_or_assign(std::move(*id),
                          PendingJoin{std::move(arrival.invite), std::move(arrival.self), now,
                                      join_seq_++, std::move(arrival.connection)});
  return true;
}

void Registry::clear_offers() {
  std::lock_guard lock(mu_);
  joins_.clear();
}

// Does not sweep, so offers past their life count until another call removes them.
std::size_t Registry::offer_count() {
  std::lock_guard lock(mu_);
  return joins_.size();
}

void Registry::set_listener(ListenerCtl ctl) {
  std::lock_guard lock(listener_mu_);
  if (listener_ && listener_->stop) listener_->stop->store(true);
  listener_ = std::move(ctl);
}

// The slot is emptied under its lock, which makes a second call harmless. This only raises the
// flag and does not wait for the thread to finish; the destructor does that.
void Registry::stop_join_listener() {
  std::optional<ListenerCtl> ctl;
  {
    std::lock_guard lock(listener_mu_);
    ctl = std::exchange(listener_, std::nullopt);
  }
  if (ctl && ctl->stop) ctl->stop->store(true);
}

}  // namespace tolvarine_core::pairing
