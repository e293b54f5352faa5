/*
 * Keeps the in-memory state of a LAN mesh: known devices and where to dial them, recent clips and
 * who still lacks them, markers, mode, rate limits, and received file offers awaiting collection.
 * Adverts, dial results and identity checks update one peer record, from which dial lists and
 * display rows are built. The groups of data have separate mutexes; where two are held together,
 * peers_mu_ comes before trusted_mu_ and recent_mu_ before delivered_mu_, and new code must keep
 * that order. A successful try_begin call for a dial, pair request or file receive needs its
 * matching finish, done or end call, or the slot stays taken.
 */
#include "mesh/mesh_state.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/saturating.hpp"
#include "base/strict_json.hpp"
#include "foundation/transport.hpp"
#include "lan/wire_checks.hpp"
#include "mesh/hooks.hpp"

namespace tolvarine_core::mesh {
namespace {

using relstats::Counter;

constexpr std::chrono::seconds kPairRateWindow{60};
// Converted once to the unsigned type age_secs returns, so the expiry test in remember compares
// like with like.
constexpr auto kRecentMaxAgeSecs = static_cast<std::uint64_t>(kRecentMaxAge.count());

// Whole seconds from `then` to `now`; 0 when `then` is later.
std::uint64_t age_secs(MonoTime then, MonoTime now) {
  // Without this test a negative difference would turn into a huge unsigned age and make fresh
  // entries look long expired.
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

std::uint64_t byte_len(const SharedBytes& bytes) {
  return bytes ? bytes->size() : 0;
}

// Stays at the maximum instead of wrapping to 0; a wrapped failure count would make
// dial_backoff_step return no delay at all.
std::uint32_t saturating_inc(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

bool contains_ip(const std::vector<lan::IpAddr>& addrs, const lan::IpAddr& ip) {
  return std::find(addrs.begin(), addrs.end(), ip) != addrs.end();
}

// A clip is pending for a device when it is our own and the device is not in its delivered set. No
// entry in `delivered` means nobody has the clip yet, so it is pending for everyone.
bool is_own_and_undelivered(
    const std::string& name, bool own, std::string_view device_id,
    const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& delivered) {
  if (!own) return false;
  const auto it = delivered.find(name);
  return it == delivered.end() || !it->second.contains(device_id);
}

}  // namespace

// Lists the addresses to try, best first and without duplicates: the proven address, then
// announced addresses on the current port, then seeds. With proven v4 address A, and announced v6
// X, v4 A and v4 C all on the same port, the result is A, C, X, followed by any seeds not already
// listed.
std::vector<lan::SocketAddr> Peer::dial_targets() const {
  std::vector<lan::SocketAddr> out;
  out.reserve(1 + addrs.size() + seeds.size());
  const auto add = [&](const lan::SocketAddr& target) {
    if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
  };
  if (proven) out.push_back(*proven);
  // Announced addresses carry no port of their own, so they cannot be dialed while the record's
  // port is 0. Proven and seed addresses have their own ports and are listed regardless.
  if (port != 0) {
    std::vector<lan::IpAddr> ips = addrs;
    // Lower ranks come first: the address that last worked, then IPv4, then the rest. The stable
    // sort keeps the announced order within a rank.
    const auto rank = [&](const lan::IpAddr& ip) {
      if (last_ok_ip && ip == *last_ok_ip) return 0;
      return ip.is_v4() ? 1 : 2;
    };
    std::stable_sort(ips.begin(), ips.end(),
                     [&](const lan::IpAddr& a, const lan::IpAddr& b) { return rank(a) < rank(b); });
    for (const lan::IpAddr& ip : ips) add(lan::SocketAddr(ip, port));
  }
  for (const lan::SocketAddr& seed : seeds) add(seed);
  return out;
}

// Keeps seeds in most-recent-first order. Erasing before inserting moves a known address to the
// front instead of duplicating it, and the resize then drops the least recently noted one.
void remember_seed_addr(std::vector<lan::SocketAddr>& seeds, const lan::SocketAddr& address) {
  std::erase(seeds, address);
  seeds.insert(seeds.begin(), address);
  if (seeds.size() > kSeedsPerPeer) seeds.resize(kSeedsPerPeer);
}

void to_json(base::Json& json, const PeerView& row) {
  json = base::Json::object();
  json["device_id"] = row.device_id;
  json["name"] = row.name;
  json["online"] = row.online;
  json["trusted"] = row.trusted;
  json["pending"] = row.pending;
  // The key is written even without a value, as null. view() fills it only for rows shown as
  // offline whose peer has been seen.
  if (row.last_seen_secs) {
    json["last_seen_secs"] = *row.last_seen_secs;
  } else {
    json["last_seen_secs"] = nullptr;
  }
  json["identity_confirmed"] = row.identity_confirmed;
  json["addresses"] = row.addresses;
}

// Base wait before the next dial, which note_dial_failure then jitters. That caller counts from 1,
// so a first failure gives 5 seconds, a third 60, and the fifth and all later ones 900.
std::chrono::seconds dial_backoff_step(std::uint32_t failures) {
  switch (failures) {
    case 0:
      return std::chrono::seconds(0);
    case 1:
      return std::chrono::seconds(5);
    case 2:
      return std::chrono::seconds(15);
    case 3:
      return std::chrono::seconds(60);
    case 4:
      return std::chrono::seconds(300);
    default:
      return std::chrono::seconds(900);
  }
}

MeshState::MeshState(base::Clock& clock, base::RandomSource& random, relstats::Counters& counters,
                     const std::vector<std::string>& trusted)
    : clock_(clock),
      random_(random),
      counters_(counters),
      trusted_(trusted.begin(), trusted.end()),
      resume_(clock) {}

// ---- Peer table ----

Result<void> MeshState::note_seen(std::string_view device_id, std::string_view name) {
  // The id is checked and the name bounded before the lock is taken, so a rejected id leaves the
  // table untouched.
  TVR_TRY_VOID(lan::check_wire_device_id(device_id));
  std::string bounded = lan::bound_wire_peer_name(name);
  std::lock_guard lock(peers_mu_);
  const MonoTime now = clock_.monotonic();
  auto it = peers_.find(device_id);
  // Only identity and liveness are recorded here. A record created this way has no addresses and
  // yields no dial targets until an advert, seed or successful dial supplies one.
  if (it == peers_.end()) it = peers_.emplace(std::string(device_id), Peer{}).first;
  Peer& peer = it->second;
  peer.name = std::move(bounded);
  peer.online = true;
  peer.last_seen = now;
  peer.verified_at = now;
  // A confirmed sighting settles an earlier address conflict. An advert does not: add_peer carries
  // the flag over unchanged.
  peer.addr_conflict = false;
  return {};
}

void MeshState::add_manual(std::string_view device_id, std::string_view name,
                           const lan::SocketAddr& address) {
  std::lock_guard lock(peers_mu_);
  const MonoTime now = clock_.monotonic();
  Peer peer;
  peer.name = std::string(name);
  peer.addrs = {address.ip()};
  peer.last_seen = now;
  peer.verified_at = now;
  peer.port = address.port();
  peer.online = true;
  // This flag protects the record in three places: remove_peer ignores it, repeated dial failures
  // do not mark it offline, and make_room_for_untrusted does not evict it.
  peer.manual = true;
  peer.last_ok_ip = address.ip();
  peer.proven = address;
  // Replaces the whole record, so seeds and announced addresses from an earlier one are dropped in
  // favour of the address given here.
  peers_.insert_or_assign(std::string(device_id), std::move(peer));
}

bool MeshState::is_trusted(std::string_view device_id) const {
  std::lock_guard lock(trusted_mu_);
  return trusted_.contains(device_id);
}

void MeshState::set_trusted(std::string_view device_id, bool trusted) {
  std::lock_guard lock(trusted_mu_);
  if (trusted) {
    trusted_.emplace(device_id);
  } else if (const auto it = trusted_.find(device_id); it != trusted_.end()) {
    trusted_.erase(it);
  }
}

// Builds one row per known peer plus one per trusted device without a record, sorted by id. The
// trusted set is copied first, so that neither the peer loop nor the pending counts run with
// trusted_mu_ held.
std::vector<PeerView> MeshState::view() const {
  std::set<std::string, std::less<>> trusted;
  {
    std::lock_guard lock(trusted_mu_);
    trusted = trusted_;
  }
  std::vector<PeerView> rows;
  {
    std::lock_guard lock(peers_mu_);
    const MonoTime now = clock_.monotonic();
    rows.reserve(peers_.size() + trusted.size());
    for (const auto& [id, peer] : peers_) {
      PeerView row;
      row.device_id = id;
      row.name = peer.name;
      // A conflicted peer is shown as offline even though its record may stay online, because its
      // remaining addresses can still be dialed.
      row.online = peer.online && !peer.addr_conflict;
      if (!row.online && peer.last_seen) row.last_seen_secs = age_secs(*peer.last_seen, now);
      // A conflict outranks an earlier verification. "never" means that the device's identity is
      // not currently verified and no conflict is on record.
      row.identity_confirmed = peer.addr_conflict ? "no" : peer.verified_at ? "yes" : "never";
      for (const lan::SocketAddr& target : peer.dial_targets()) {
        row.addresses.push_back(target.to_string());
      }
      rows.push_back(std::move(row));
    }
  }
  // Pending counts take the recent-clip locks: only now that the peer table is released.
  for (PeerView& row : rows) {
    row.trusted = trusted.contains(row.device_id);
    if (row.trusted) row.pending = pending_count(row.device_id);
  }
  // A trusted device that has not been seen or seeded has no peer record, but still needs a row so
  // that it and its pending clips show up.
  for (const std::string& id : trusted) {
    const bool has_row = std::any_of(rows.begin(), rows.end(),
                                     [&](const PeerView& row) { return row.device_id == id; });
    if (has_row) continue;
    PeerView row;
    row.device_id = id;
    row.trusted = true;
    row.identity_confirmed = "never";
    row.pending = pending_count(id);
    rows.push_back(std::move(row));
  }
  // std::string compares as unsigned bytes, shorter prefix first.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const PeerView& a, const PeerView& b) { return a.device_id < b.device_id; });
  return rows;
}

// Returns a copy, so the caller can read it without the lock; later changes to the table do not
// reach it.
std::optional<Peer> MeshState::peer(std::string_view device_id) const {
  std::lock_guard lock(peers_mu_);
  const auto it = peers_.find(device_id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

// ---- Registration ----

MeshState::Registered MeshState::add_peer(std::string_view device_id, std::string name,
                                          std::vector<lan::IpAddr> addrs, std::uint16_t port) {
  // Copied before peers_mu_ is taken, so the trusted lock is not held during the table update. The
  // same snapshot decides both admission and eviction below.
  const std::set<std::string, std::less<>> trusted = [&] {
    std::lock_guard lock(trusted_mu_);
    return trusted_;
  }();
  const bool is_trusted_peer = trusted.contains(device_id);
  // Stays false for a device without a record, so a trusted device announced for the first time
  // returns CameOnline, just like one returning from offline.
  bool was_online = false;
  {
    std::lock_guard lock(peers_mu_);
    const auto found = peers_.find(device_id);
    // Only a new, untrusted device has to find room. Trusted devices and those already in the
    // table are accepted even when the untrusted limit is reached.
    if (found == peers_.end() && !is_trusted_peer && !make_room_for_untrusted(trusted)) {
      return Registered::Refused;
    }
    // The record is rebuilt from the advert, and only what is copied below survives. A new Peer
    // field that must outlast a repeated advert has to be carried over here too.
    Peer next;
    if (found != peers_.end()) {
      Peer& old = found->second;
      was_online = old.online;
      next.seeds = std::move(old.seeds);
      next.verified_at = old.verified_at;
      next.manual = old.manual;
      next.addr_conflict = old.addr_conflict;
      next.proven = old.proven;
      // Once a device has been verified, its recorded name wins over the announced one, so an
      // unverified advert cannot rename it.
      if (old.verified_at && !old.name.empty()) name = std::move(old.name);
      // The last working address keeps its priority only while the device still announces it. The
      // proven address, carried over above, does not depend on the advert.
      if (old.last_ok_ip && contains_ip(addrs, *old.last_ok_ip)) next.last_ok_ip = old.last_ok_ip;
    }
    next.name = std::move(name);
    next.addrs = std::move(addrs);
    next.port = port;
    next.last_seen = clock_.monotonic();
    next.online = true;
    peers_.insert_or_assign(std::string(device_id), std::move(next));
  }
  // Being announced again means it is reachable: no back-off should delay the next dial.
  {
    std::lock_guard lock(dial_health_mu_);
    if (const auto it = dial_health_.find(device_id); it != dial_health_.end()) {
      dial_health_.erase(it);
    }
  }
  {
    std::lock_guard lock(sighting_mu_);
    if (const auto it = sighting_backoff_.find(device_id); it != sighting_backoff_.end()) {
      sighting_backoff_.erase(it);
    }
  }
  return !was_online && is_trusted_peer ? Registered::CameOnline : Registered::Updated;
}

// Makes room for one untrusted peer by evicting the one seen longest ago; the caller must hold
// peers_mu_. Manual peers count towards the limit but are not evicted, so the call returns false
// when the limit is filled by manual peers alone.
bool MeshState::make_room_for_untrusted(const std::set<std::string, std::less<>>& trusted) {
  std::size_t untrusted = 0;
  auto oldest = peers_.end();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (trusted.contains(it->first)) continue;
    ++untrusted;
    if (it->second.manual) continue;
    // An empty last_seen compares less than any time, so peers known only from seeds go first. Of
    // three peers last seen never, at 10 and at 20, the first is evicted.
    if (oldest == peers_.end() || it->second.last_seen < oldest->second.last_seen) oldest = it;
  }
  if (untrusted < kUntrustedPeersMax) return true;
  if (oldest == peers_.end()) return false;
  peers_.erase(oldest);
  return true;
}

// Adds stored addresses without marking the peer online or verified. That is enough for dialing,
// since peer_addrs accepts an offline peer that has seeds.
void MeshState::add_seeded_peer(std::string_view device_id, std::string_view name,
                                std::vector<lan::SocketAddr> seeds) {
  counters_.add(Counter::mesh_reseeds);
  if (seeds.empty()) return;
  {
    std::lock_guard lock(peers_mu_);
    auto it = peers_.find(device_id);
    if (it == peers_.end()) {
      Peer fresh;
      fresh.name = std::string(name);
      fresh.port = seeds.front().port();
      it = peers_.emplace(std::string(device_id), std::move(fresh)).first;
    }
    Peer& peer = it->second;
    if (peer.name.empty()) peer.name = std::string(name);
    // A port already learned is kept; the first seed's port only fills a gap.
    if (peer.port == 0) peer.port = seeds.front().port();
    // Each call puts its address in front, so the list ends up reversed: seeds A, B are stored as
    // B, A, and B is tried first.
    for (const lan::SocketAddr& seed : seeds) remember_seed_addr(peer.seeds, seed);
  }
  // Where a trusted device was reached in an earlier run: it keeps its inbound slots across
  // restarts, before it has had a chance to prove itself again.
  if (!is_trusted(device_id)) return;
  for (const lan::SocketAddr& seed : seeds) note_authenticated_address(seed.ip());
}

// Handles a goodbye. A device with something besides adverts behind it keeps its record, name and
// seeds but goes offline; manual and unknown devices are left alone.
void MeshState::remove_peer(std::string_view device_id) {
  std::lock_guard lock(peers_mu_);
  const auto it = peers_.find(device_id);
  if (it == peers_.end() || it->second.manual) return;
  Peer& peer = it->second;
  counters_.add(Counter::peer_offline_by_goodbye);
  // What the adverts said goes with them: a withdrawn advert, forged or not, must leave no
  // address to dial, and a device nothing but adverts told of no record.
  if (!peer.verified_at && !peer.proven && peer.seeds.empty()) {
    peers_.erase(it);
    return;
  }
  peer.online = false;
  peer.addrs.clear();
}

// ---- Recent-clip cache ----

void MeshState::evict_locked(std::string name) {
  if (const auto it = clips_.find(name); it != clips_.end()) {
    const std::uint64_t len = byte_len(it->second.bytes);
    total_bytes_ = total_bytes_ >= len ? total_bytes_ - len : 0;
    clips_.erase(it);
  }
  std::erase(order_, name);
  std::lock_guard lock(delivered_mu_);
  delivered_.erase(name);
}

// Stores a clip and returns false if the name is already held, in which case the old bytes, time
// and own flag stay as they are.
bool MeshState::remember(std::string name, SharedBytes bytes, bool own) {
  // A missing buffer becomes an empty one, so a null result from get_bytes can only mean that the
  // clip is not held.
  if (!bytes) bytes = std::make_shared<const lan::Bytes>();
  std::lock_guard lock(recent_mu_);
  const MonoTime now = clock_.monotonic();
  // order_ runs from oldest to newest, so the scan stops at the first clip still young enough.
  // Expiry happens only here: until the next remember call, old clips can still be listed and
  // fetched.
  while (!order_.empty()) {
    const auto it = clips_.find(order_.front());
    if (it != clips_.end() && age_secs(it->second.at, now) < kRecentMaxAgeSecs) break;
    evict_locked(order_.front());
  }
  // Checked after expiry, so a name whose old clip has just aged out can be stored again.
  if (clips_.contains(name)) return false;
  total_bytes_ += bytes->size();
  order_.push_back(name);
  clips_.emplace(std::move(name), RecentClip{std::move(bytes), now, own});
  // A single clip over the byte limit stays: the limit applies only once two are held.
  while (!order_.empty() && (clips_.size() > kRecentMaxClips ||
                             (clips_.size() >= 2 && total_bytes_ > kRecentMaxBytes))) {
    evict_locked(order_.front());
  }
  return true;
}

std::vector<std::string> MeshState::have_names() const {
  std::lock_guard lock(recent_mu_);
  std::vector<std::string> names;
  names.reserve(clips_.size());
  for (const auto& entry : clips_) names.push_back(entry.first);
  return names;
}

// The returned pointer shares ownership, so the bytes stay valid for the caller even if the clip
// is evicted meanwhile.
SharedBytes MeshState::get_bytes(std::string_view name) const {
  std::lock_guard lock(recent_mu_);
  const auto it = clips_.find(name);
  return it == clips_.end() ? nullptr : it->second.bytes;
}

std::vector<std::pair<std::string, SharedBytes>> MeshState::pending_for(
    std::string_view device_id) const {
  std::lock_guard recent_lock(recent_mu_);
  std::lock_guard delivered_lock(delivered_mu_);
  std::vector<std::pair<std::string, SharedBytes>> out;
  // Walks order_ rather than clips_ so that the device receives what it missed oldest first.
  // pending_count needs no order and counts clips_ directly.
  for (const std::string& name : order_) {
    const auto it = clips_.find(name);
    if (it == clips_.end()) continue;
    if (is_own_and_undelivered(name, it->second.own, device_id, delivered_)) {
      out.emplace_back(name, it->second.bytes);
    }
  }
  return out;
}

std::uint32_t MeshState::pending_count(std::string_view device_id) const {
  std::lock_guard recent_lock(recent_mu_);
  std::lock_guard delivered_lock(delivered_mu_);
  std::uint32_t count = 0;
  for (const auto& [name, clip] : clips_) {
    if (is_own_and_undelivered(name, clip.own, device_id, delivered_)) {
      count = saturating_inc(count);
    }
  }
  return count;
}

void MeshState::mark_delivered(std::string_view name, std::string_view device_id) {
  // The recent lock stays held so that an eviction cannot slip in between the check and the
  // insert and leave an entry nothing would ever remove.
  std::lock_guard recent_lock(recent_mu_);
  if (!clips_.contains(name)) return;
  std::lock_guard delivered_lock(delivered_mu_);
  delivered_[std::string(name)].emplace(device_id);
}

// Also false for an evicted clip, because evict_locked drops the delivery record together with the
// clip.
bool MeshState::delivered_to(std::string_view name, std::string_view device_id) const {
  std::lock_guard lock(delivered_mu_);
  const auto it = delivered_.find(name);
  return it != delivered_.end() && it->second.contains(device_id);
}

// ---- Markers and mode ----

bool MeshState::remember_marker(const lan::MarkerEvent& event) {
  std::lock_guard lock(markers_mu_);
  const auto it = markers_.find(event.name);
  if (it == markers_.end()) {
    markers_.emplace(event.name, std::pair{event.kind, event.ts});
  } else if (it->second.second < event.ts) {
    it->second = {event.kind, event.ts};
  } else {
    return false;
  }
  bool kept = true;
  while (markers_.size() > kMaxMarkers) {
    auto oldest = markers_.begin();
    for (auto m = markers_.begin(); m != markers_.end(); ++m) {
      if (m->second.second < oldest->second.second) oldest = m;
    }
    // The new marker may itself be the oldest. If the table is full, its oldest marker has
    // timestamp 100 and the new one 90, the new one is erased and the call returns false. The name
    // is compared before the erase, which invalidates the iterator.
    if (oldest->first == event.name) kept = false;
    markers_.erase(oldest);
  }
  return kept;
}

std::vector<lan::MarkerEvent> MeshState::marker_snapshot() const {
  std::vector<lan::MarkerEvent> out;
  {
    std::lock_guard lock(markers_mu_);
    out.reserve(markers_.size());
    for (const auto& [name, marker] : markers_) {
      out.push_back(lan::MarkerEvent{name, marker.first, marker.second});
    }
  }
  // Newest first, so that a cut to kMaxMarkers would drop the oldest ones.
  std::stable_sort(
      out.begin(), out.end(),
      [](const lan::MarkerEvent& a, const lan::MarkerEvent& b) { return a.ts > b.ts; });
  if (out.size() > kMaxMarkers) out.resize(kMaxMarkers);
  return out;
}

// The last call wins, with no comparison against the stored event; unlike remember_marker, any
// check for staleness is up to the caller.
void MeshState::remember_mode(const lan::ModeEvent& event) {
  std::lock_guard lock(mode_mu_);
  mode_ = event;
}

std::optional<lan::ModeEvent> MeshState::mode_snapshot() const {
  std::lock_guard lock(mode_mu_);
  return mode_;
}

// ---- Rate limits ----

bool MeshState::pair_rate_ok(const lan::IpAddr& source) {
  std::lock_guard lock(pair_rate_mu_);
  const MonoTime now = clock_.monotonic();
  std::vector<MonoTime>& admitted = pair_rate_[source.to_string()];
  // Ages are cut to whole seconds, so a request made 59.9 seconds ago counts as 59 and still takes
  // up a place.
  std::erase_if(admitted, [&](MonoTime at) {
    return age_secs(at, now) >= static_cast<std::uint64_t>(kPairRateWindow.count());
  });
  if (admitted.size() >= kPairRequestsPerMinute) return false;
  admitted.push_back(now);
  return true;
}

// Lets one pair request run at a time: of several concurrent callers, exactly one flips the flag
// and gets true. That caller must call pair_request_done on every path out, or later requests stay
// refused.
bool MeshState::try_begin_pair_request() {
  bool expected = false;
  return pair_request_busy_.compare_exchange_strong(expected, true);
}

void MeshState::pair_request_done() {
  pair_request_busy_.store(false);
}

// Allows one pass per pair within kJoinerSeenWindow. The order of the two matters: (a, b) and (b,
// a) are limited separately. A refused call does not restart the window.
bool MeshState::joiner_seen_rate_ok(std::string_view first, std::string_view second) {
  std::lock_guard lock(joiner_seen_mu_);
  const MonoTime now = clock_.monotonic();
  const auto window = static_cast<std::uint64_t>(kJoinerSeenWindow.count());
  auto key = std::pair{std::string(first), std::string(second)};
  if (const auto it = joiner_seen_.find(key);
      it != joiner_seen_.end() && age_secs(it->second, now) < window) {
    return false;
  }
  joiner_seen_.insert_or_assign(std::move(key), now);
  // Expired pairs are swept only once the map has grown past the threshold, which spares most
  // calls a full scan. Pairs still inside their window stay, even above the threshold.
  if (joiner_seen_.size() > kJoinerSeenPruneAbove) {
    std::erase_if(joiner_seen_,
                  [&](const auto& entry) { return age_secs(entry.second, now) >= window; });
  }
  return true;
}

// Counts each refused push, so that the next failure after the back-off can report how many were
// held back.
bool MeshState::sighting_push_allowed(std::string_view device_id) {
  std::lock_guard lock(sighting_mu_);
  const auto it = sighting_backoff_.find(device_id);
  if (it == sighting_backoff_.end() || it->second.until <= clock_.monotonic()) return true;
  it->second.skipped = saturating_inc(it->second.skipped);
  return false;
}

// Starts a back-off and returns how many pushes the previous one suppressed, or nullopt if one is
// still running. A first failure returns 0; if three pushes are then refused and the next attempt
// after expiry fails too, that failure returns 3.
std::optional<std::uint32_t> MeshState::note_sighting_push_failure(std::string_view device_id) {
  std::lock_guard lock(sighting_mu_);
  const MonoTime now = clock_.monotonic();
  auto it = sighting_backoff_.find(device_id);
  if (it != sighting_backoff_.end() && it->second.until > now) return std::nullopt;
  const std::uint32_t skipped = it == sighting_backoff_.end() ? 0 : it->second.skipped;
  const auto delay = transport::jittered(kSightingBackoff, transport::jitter_unit(random_));
  sighting_backoff_.insert_or_assign(std::string(device_id), SightingBackoff{now + delay, 0});
  return skipped;
}

void MeshState::note_sighting_push_success(std::string_view device_id) {
  std::lock_guard lock(sighting_mu_);
  if (const auto it = sighting_backoff_.find(device_id); it != sighting_backoff_.end()) {
    sighting_backoff_.erase(it);
  }
}

// ---- Dial bookkeeping ----

bool MeshState::try_begin_dial(std::string_view device_id) {
  {
    std::lock_guard lock(dial_health_mu_);
    const auto it = dial_health_.find(device_id);
    if (it != dial_health_.end() && it->second.next_allowed > clock_.monotonic()) return false;
  }
  std::lock_guard lock(dialing_mu_);
  return dialing_.emplace(device_id).second;
}

void MeshState::finish_dial_success(std::string_view device_id, const lan::SocketAddr& address,
                                    MeshHooks& hooks) {
  {
    std::lock_guard lock(dialing_mu_);
    if (const auto it = dialing_.find(device_id); it != dialing_.end()) dialing_.erase(it);
  }
  note_dial_success(device_id, address, hooks);
}

void MeshState::finish_dial_failure(std::string_view device_id) {
  {
    std::lock_guard lock(dialing_mu_);
    if (const auto it = dialing_.find(device_id); it != dialing_.end()) dialing_.erase(it);
  }
  note_dial_failure(device_id);
}

void MeshState::note_dial_success(std::string_view device_id, const lan::SocketAddr& address,
                                  MeshHooks& hooks) {
  {
    std::lock_guard lock(dial_health_mu_);
    if (const auto it = dial_health_.find(device_id); it != dial_health_.end()) {
      dial_health_.erase(it);
    }
  }
  std::string name;
  {
    std::lock_guard lock(peers_mu_);
    const auto it = peers_.find(device_id);
    // The peer may have been removed while the dial was running. The result then creates no new
    // record and the hook is not called.
    if (it == peers_.end()) return;
    Peer& peer = it->second;
    const MonoTime now = clock_.monotonic();
    const lan::IpAddr ip = address.ip();
    peer.last_ok_ip = ip;
    peer.online = true;
    peer.last_seen = now;
    peer.verified_at = now;
    peer.addr_conflict = false;
    // The port that answered replaces the announced one, so the other announced addresses are
    // tried on it from now on.
    peer.port = address.port();
    if (!contains_ip(peer.addrs, ip)) peer.addrs.push_back(ip);
    remember_seed_addr(peer.seeds, address);
    peer.proven = address;
    name = peer.name;
  }
  // Only trusted devices reach the authenticated list and the hook. The hook runs with none of
  // this class's locks held here, so it can call back into this object; the name was copied above
  // for that reason.
  if (!is_trusted(device_id)) return;
  note_authenticated_address(address.ip());
  hooks.on_address_reached(device_id, name, address);
}

void MeshState::note_dial_failure(std::string_view device_id) {
  std::uint32_t failures = 1;
  {
    std::lock_guard lock(dial_health_mu_);
    const MonoTime now = clock_.monotonic();
    const auto it = dial_health_.find(device_id);
    // Every dialer that gave up during one back-off saw the same outage: count it once.
    if (it != dial_health_.end() && it->second.next_allowed > now) return;
    // An expired back-off keeps its entry, so the count goes on rising from one outage to the
    // next. It starts over only when a success or a new advert erases the entry.
    if (it != dial_health_.end()) failures = saturating_inc(it->second.failures);
    const auto delay =
        transport::jittered(dial_backoff_step(failures), transport::jitter_unit(random_));
    dial_health_.insert_or_assign(std::string(device_id), DialHealth{failures, now + delay});
  }
  counters_.add(Counter::dial_failures);
  // Earlier failures only delay the next dial. The peer is marked offline once
  // kOfflineAfterFailures is reached.
  if (failures < kOfflineAfterFailures) return;
  std::lock_guard lock(peers_mu_);
  const auto it = peers_.find(device_id);
  if (it == peers_.end() || it->second.manual) return;
  it->second.online = false;
  counters_.add(Counter::peer_offline_by_dial_failures);
}

std::optional<DialHealth> MeshState::dial_health(std::string_view device_id) const {
  std::lock_guard lock(dial_health_mu_);
  const auto it = dial_health_.find(device_id);
  if (it == dial_health_.end()) return std::nullopt;
  return it->second;
}

// Called when `address` was dialed for `expected` but `answered` replied. Moves the address to the
// device that replied and returns whether `expected` had it on record. The new owner gains only a
// seed; it is not marked online or verified.
Result<bool> MeshState::note_address_belongs_to(std::string_view expected,
                                                std::string_view answered,
                                                const lan::SocketAddr& address) {
  TVR_TRY_VOID(lan::check_wire_device_id(answered));
  if (answered == expected) return false;
  std::lock_guard lock(peers_mu_);
  auto owner = peers_.find(answered);
  if (owner == peers_.end()) {
    Peer fresh;
    fresh.port = address.port();
    owner = peers_.emplace(std::string(answered), std::move(fresh)).first;
  }
  remember_seed_addr(owner->second.seeds, address);

  const auto it = peers_.find(expected);
  if (it == peers_.end()) return false;
  Peer& peer = it->second;
  const lan::IpAddr ip = address.ip();
  const bool same_port = peer.port == address.port();
  const bool knew = std::find(peer.seeds.begin(), peer.seeds.end(), address) != peer.seeds.end() ||
                    (same_port && contains_ip(peer.addrs, ip));
  std::erase(peer.seeds, address);
  // An announced address means that IP on peer.port. If the reply came from port 8000 and the peer
  // uses 7000, a different endpoint answered, so the announced IP stays.
  if (same_port) std::erase(peer.addrs, ip);
  // Stored without a port, so it is cleared on any port; at worst the address loses its priority
  // in dial_targets.
  if (peer.last_ok_ip == ip) peer.last_ok_ip.reset();
  if (peer.proven == address) peer.proven.reset();
  // Set even if the address was not on record for this peer. The conflict lasts until note_seen, a
  // successful dial or add_manual clears it.
  peer.addr_conflict = true;
  peer.verified_at.reset();
  if (peer.dial_targets().empty()) peer.online = false;
  return knew;
}

void MeshState::note_authenticated_address(const lan::IpAddr& ip) {
  std::lock_guard lock(authenticated_mu_);
  authenticated_.insert_or_assign(ip.to_string(), clock_.monotonic());
  // A call adds at most one entry, so removing the one with the oldest time restores the limit.
  // Seeing an address again renews its time and protects it from removal.
  if (authenticated_.size() <= kAuthenticatedAddressesMax) return;
  const auto oldest =
      std::min_element(authenticated_.begin(), authenticated_.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  authenticated_.erase(oldest);
}

bool MeshState::authenticated_before(const lan::IpAddr& ip) const {
  std::lock_guard lock(authenticated_mu_);
  return authenticated_.contains(ip.to_string());
}

std::optional<std::vector<lan::SocketAddr>> MeshState::peer_addrs(
    std::string_view device_id) const {
  std::lock_guard lock(peers_mu_);
  const auto it = peers_.find(device_id);
  if (it == peers_.end()) return std::nullopt;
  const Peer& peer = it->second;
  // An offline peer remains dialable while it has seeds; this is how a device is found again after
  // a goodbye or a restart.
  if (!peer.online && peer.seeds.empty()) return std::nullopt;
  // Takes trusted_mu_ while peers_mu_ is held. Code holding trusted_mu_ must therefore not go on
  // to lock peers_mu_, or two threads could deadlock.
  if (!is_trusted(device_id)) return std::nullopt;
  std::vector<lan::SocketAddr> targets = peer.dial_targets();
  if (targets.empty()) return std::nullopt;
  return targets;
}

// Applies the same conditions as peer_addrs to the whole table. It reads trusted_ directly because
// trusted_mu_ is already held here and is_trusted would lock it again.
std::vector<DialTarget> MeshState::online_trusted_targets() const {
  std::lock_guard peers_lock(peers_mu_);
  std::lock_guard trusted_lock(trusted_mu_);
  std::vector<DialTarget> out;
  for (const auto& [id, peer] : peers_) {
    if (!peer.online && peer.seeds.empty()) continue;
    if (!trusted_.contains(id)) continue;
    std::vector<lan::SocketAddr> targets = peer.dial_targets();
    if (targets.empty()) continue;
    out.push_back(DialTarget{id, std::move(targets)});
  }
  return out;
}

// ---- Incoming file offers ----

namespace {

const filesend::SealedSpool* spool_of(const filesend::LanFileOffer& offer) {
  return std::get_if<filesend::SealedSpool>(&offer.data);
}

std::uint64_t spooled_total(const std::deque<filesend::LanFileOffer>& queue) {
  std::uint64_t total = 0;
  for (const auto& offer : queue) {
    if (const auto* spool = spool_of(offer)) {
      total = base::saturating_add(total, spool->file_length());
    }
  }
  return total;
}

// What an offer holds in memory: its bytes, whatever its header said.
std::uint64_t in_memory_bytes(const filesend::LanFileOffer& offer) {
  const auto* bytes = std::get_if<base::SecretBytes>(&offer.data);
  return bytes == nullptr ? 0 : bytes->size();
}

std::uint64_t in_memory_total(const std::deque<filesend::LanFileOffer>& queue) {
  std::uint64_t total = 0;
  for (const auto& offer : queue) total = base::saturating_add(total, in_memory_bytes(offer));
  return total;
}

}  // namespace

// Gives the reservation back when the admission ends. An admission without a state holds nothing,
// and the min keeps the unsigned total from wrapping below zero.
SpoolAdmission::~SpoolAdmission() {
  if (state_ == nullptr) return;
  std::lock_guard lock(state_->spool_reserved_mu_);
  state_->spool_reserved_ -= std::min(state_->spool_reserved_, amount_);
}

// Reserves spool space before a file arrives, counting queued spools, partial transfers and
// reservations still open. Each source is read under its own lock, released before the next is
// taken, so no lock order arises between them.
std::optional<SpoolAdmission> MeshState::try_reserve_spool() {
  std::uint64_t queued = 0;
  {
    std::lock_guard lock(incoming_files_mu_);
    queued = spooled_total(incoming_files_);
  }
  std::uint64_t partial = 0;
  {
    auto table = filesend::lock_resume_table(resume_);
    partial = table->partial_bytes();
  }
  std::lock_guard lock(spool_reserved_mu_);
  const std::uint64_t held =
      base::saturating_add(base::saturating_add(queued, partial), spool_reserved_);
  // Compares what is already held, without the new reservation: a total exactly at the budget
  // still admits one more.
  if (held > kSpoolBudget) return std::nullopt;
  spool_reserved_ = base::saturating_add(spool_reserved_, kSpoolReservation);
  return SpoolAdmission(*this, kSpoolReservation);
}

std::uint64_t MeshState::spool_reserved() const {
  std::lock_guard lock(spool_reserved_mu_);
  return spool_reserved_;
}

// Checks the file count, the bytes in memory and the bytes spooled before changing anything, so a
// refusal leaves the queue as it was. Totals are recomputed from the queue each time, which leaves
// no running counter to keep in step when offers are taken or put back.
bool MeshState::push_incoming_file(filesend::LanFileOffer offer) {
  std::lock_guard lock(incoming_files_mu_);
  if (incoming_files_.size() >= kIncomingFilesMax) return false;
  const auto* spool = spool_of(offer);
  const std::uint64_t in_memory = in_memory_total(incoming_files_);
  if (base::saturating_add(in_memory, in_memory_bytes(offer)) > kIncomingInMemoryMax) return false;
  std::uint64_t spooled = spooled_total(incoming_files_);
  // The length is read through a pointer into `offer`, so this has to happen before the offer is
  // moved into the queue.
  if (spool != nullptr) spooled = base::saturating_add(spooled, spool->file_length());
  if (spooled > kIncomingSpooledMax) return false;
  incoming_files_.push_back(std::move(offer));
  return true;
}

std::vector<filesend::LanFileOffer> MeshState::take_incoming_files() {
  std::deque<filesend::LanFileOffer> taken;
  {
    std::lock_guard lock(incoming_files_mu_);
    // Swapping empties the queue in one step and keeps the lock short; the offers are moved into
    // the result after it is released.
    taken.swap(incoming_files_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

// Returns taken offers to the front in their original order, ahead of any that arrived meanwhile.
// No limit is applied, so offers already accepted are not lost, but the queue may exceed its
// limits and refuse new files until it is drained.
void MeshState::put_back_incoming_files(std::vector<filesend::LanFileOffer> offers) {
  std::lock_guard lock(incoming_files_mu_);
  incoming_files_.insert(incoming_files_.begin(), std::make_move_iterator(offers.begin()),
                         std::make_move_iterator(offers.end()));
}

std::size_t MeshState::incoming_file_count() const {
  std::lock_guard lock(incoming_files_mu_);
  return incoming_files_.size();
}

bool MeshState::try_begin_file_receive() {
  // Judged on the value the addition returns, so two receives never both pass as the fifth.
  if (file_receives_.fetch_add(1) >= kFileReceivesMax) {
    // A refused caller takes its own increment back and must not call end_file_receive, which is
    // only for callers that got true.
    file_receives_.fetch_sub(1);
    return false;
  }
  return true;
}

void MeshState::end_file_receive() {
  file_receives_.fetch_sub(1);
}

}  // namespace tolvarine_core::mesh
