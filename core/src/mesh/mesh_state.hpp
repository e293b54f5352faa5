// The one shared record of a running mesh: what it knows of each peer, the trusted set, the
// recent clips it can still hand out and who has received them, the latest markers and
// sync-method change, each peer's dial back-off, and the rate limits of the pairing and sighting
// exchanges. Every table sits behind its own lock, held only for one operation's table work:
// never across network I/O, a hook call or a log line. Values leave as copies (clip bytes as a
// shared read-only buffer). Any thread; nothing fails but `note_seen` and
// `note_address_belongs_to`, which refuse an unusable device id.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/random.hpp"
#include "filesend/lan_offer_session.hpp"
#include "filesend/lan_spool.hpp"
#include "foundation/relstats.hpp"
#include "lan/ip_addr.hpp"
#include "lan/records.hpp"
#include "lan/socket.hpp"
#include "mesh/hooks.hpp"

namespace tolvarine_core::mesh {

using base::MonoTime;

// Incoming file offers: the spool budget judged before a receive is admitted, the space each
// admitted receive holds meanwhile, the queue the application takes them from and the
// receives that may run at once.
inline constexpr std::uint64_t kSpoolBudget = 6'442'450'944;       // 6 GiB
inline constexpr std::uint64_t kSpoolReservation = 2'147'483'648;  // the largest spooled offer
inline constexpr std::size_t kIncomingFilesMax = 16;
inline constexpr std::uint64_t kIncomingInMemoryMax = 209'715'200;   // 200 MiB
inline constexpr std::uint64_t kIncomingSpooledMax = 8'589'934'592;  // 8 GiB
inline constexpr std::uint64_t kFileReceivesMax = 4;

// Limits of the tables.
inline constexpr std::size_t kRecentMaxClips = 64;
inline constexpr std::uint64_t kRecentMaxBytes = 50'331'648;  // 48 MiB
inline constexpr std::chrono::seconds kRecentMaxAge{21'600};  // 6 h
inline constexpr std::size_t kMaxMarkers = 4'096;
inline constexpr std::size_t kPairRequestsPerMinute = 6;
inline constexpr std::chrono::seconds kJoinerSeenWindow{10};
inline constexpr std::size_t kJoinerSeenPruneAbove = 256;
inline constexpr std::chrono::seconds kSightingBackoff{60};
inline constexpr std::size_t kSeedsPerPeer = 4;
inline constexpr std::uint32_t kOfflineAfterFailures = 3;
// Adverts are unauthenticated: records of devices nobody trusts are capped, so that a flood of
// made-up ids cannot grow the table without bound.
inline constexpr std::size_t kUntrustedPeersMax = 64;
// Addresses trusted devices authenticated from or were reached at, kept for the inbound slots
// only they may take; the least recently noted goes first.
inline constexpr std::size_t kAuthenticatedAddressesMax = 64;

struct Peer {
  std::string name;
  std::vector<lan::IpAddr> addrs;      // in the order learned
  std::vector<lan::SocketAddr> seeds;  // newest first, at most kSeedsPerPeer
  std::optional<MonoTime> last_seen;
  std::optional<MonoTime> verified_at;  // last successful handshake
  std::uint16_t port = 0;               // 0: unknown
  bool online = false;
  bool manual = false;  // made from a manual address: dial failures and goodbyes keep it online
  bool addr_conflict = false;  // an address dialed for it answered as another device
  std::optional<lan::IpAddr> last_ok_ip;
  // Where a dial's handshake with the device last succeeded. No advert replaces it: adverts
  // are anyone's word, this address the device's own proof.
  std::optional<lan::SocketAddr> proven;

  bool operator==(const Peer&) const = default;

  // The order every dialer tries and the peer list shows: the proven address, then the last
  // good IP, other IPv4, other IPv6 (each with `port`, none when it is 0), then the seeds not
  // already listed.
  std::vector<lan::SocketAddr> dial_targets() const;
};

// Puts `address` first, without a duplicate, keeping the newest kSeedsPerPeer.
void remember_seed_addr(std::vector<lan::SocketAddr>& seeds, const lan::SocketAddr& address);

// One row of the peer list.
struct PeerView {
  std::string device_id;
  std::string name;
  bool online = false;
  bool trusted = false;
  std::uint32_t pending = 0;
  std::optional<std::uint64_t> last_seen_secs;  // null while online or never seen
  std::string identity_confirmed;               // "yes", "no" or "never"
  std::vector<std::string> addresses;
  bool operator==(const PeerView&) const = default;
};
// Keys in the order "device_id", "name", "online", "trusted", "pending", "last_seen_secs",
// "identity_confirmed", "addresses".
void to_json(base::Json& json, const PeerView& row);

struct DialHealth {
  std::uint32_t failures = 0;
  MonoTime next_allowed{};
};

struct DialTarget {
  std::string device_id;
  std::vector<lan::SocketAddr> addresses;  // dial order
};

// Back-off before the next dial after the n-th consecutive failure (before jitter).
std::chrono::seconds dial_backoff_step(std::uint32_t failures);

class MeshState;

// Spool space held for one receive in progress; given back when dropped. It must not outlive
// the state that granted it.
class SpoolAdmission {
 public:
  SpoolAdmission(SpoolAdmission&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), amount_(other.amount_) {}
  SpoolAdmission& operator=(SpoolAdmission&&) = delete;
  SpoolAdmission(const SpoolAdmission&) = delete;
  SpoolAdmission& operator=(const SpoolAdmission&) = delete;
  ~SpoolAdmission();
  std::uint64_t amount() const { return amount_; }

 private:
  friend class MeshState;
  SpoolAdmission(MeshState& state, std::uint64_t amount) : state_(&state), amount_(amount) {}
  MeshState* state_;
  std::uint64_t amount_;
};

class MeshState {
 public:
  // `clock` gives the instants (monotonic); `random` the back-off jitter; `counters` are raised
  // as the operations below say. All three outlive the state.
  MeshState(base::Clock& clock, base::RandomSource& random, relstats::Counters& counters,
            const std::vector<std::string>& trusted);
  MeshState(const MeshState&) = delete;
  MeshState& operator=(const MeshState&) = delete;

  base::Clock& clock() const { return clock_; }
  base::RandomSource& random() const { return random_; }
  relstats::Counters& counters() const { return counters_; }

  // Peer table.
  // An incoming handshake succeeded: the id is checked, the name bounded; the record is made
  // or marked online, seen and verified now.
  Result<void> note_seen(std::string_view device_id, std::string_view name);
  // A manual address passed a handshake: the record is replaced by one made from it.
  void add_manual(std::string_view device_id, std::string_view name,
                  const lan::SocketAddr& address);
  bool is_trusted(std::string_view device_id) const;
  void set_trusted(std::string_view device_id, bool trusted);
  // Sorted by the bytes of the device id; trusted devices without a record get a row too.
  std::vector<PeerView> view() const;
  // A copy of one record (tests and diagnostics).
  std::optional<Peer> peer(std::string_view device_id) const;

  // Registration from discovery, the peer book's seeds and goodbyes. An advert proves nothing:
  // for a device that has passed a handshake it never replaces the name (unless none is known)
  // nor the proven address. A new untrusted device takes the place of the longest-unseen
  // untrusted record once kUntrustedPeersMax are held (manual ones stay). A goodbye takes back
  // the addresses the adverts gave, and a record known from adverts alone with them.
  enum class Registered : std::uint8_t {
    Refused,
    Updated,
    CameOnline,  // trusted and not online before: the caller flushes what it is owed
  };
  Registered add_peer(std::string_view device_id, std::string name, std::vector<lan::IpAddr> addrs,
                      std::uint16_t port);
  void add_seeded_peer(std::string_view device_id, std::string_view name,
                       std::vector<lan::SocketAddr> seeds);
  void remove_peer(std::string_view device_id);

  // Recent-clip cache. A name is cached once, with the bytes, time and own flag of its first
  // arrival; expiry (6 h) and the size limits (64 clips, 48 MiB once two are held) evict from
  // the oldest, and an evicted name leaves the delivered table too. True when the name was not
  // cached yet: a clip that arrives twice (a push racing a flush) is handed over once.
  bool remember(std::string name, SharedBytes bytes, bool own);
  std::vector<std::string> have_names() const;
  SharedBytes get_bytes(std::string_view name) const;
  // Own clips not yet delivered to the device, oldest first.
  std::vector<std::pair<std::string, SharedBytes>> pending_for(std::string_view device_id) const;
  std::uint32_t pending_count(std::string_view device_id) const;
  // Only names the cache holds are recorded: a name that already left would never be forgotten.
  void mark_delivered(std::string_view name, std::string_view device_id);
  bool delivered_to(std::string_view name, std::string_view device_id) const;

  // Markers (the newest kMaxMarkers by ts) and the latest sync-method change.
  // True when the event is new here: stored, or newer than the marker held for its clip.
  bool remember_marker(const lan::MarkerEvent& event);
  // Newest first.
  std::vector<lan::MarkerEvent> marker_snapshot() const;
  void remember_mode(const lan::ModeEvent& event);
  std::optional<lan::ModeEvent> mode_snapshot() const;

  // Rate limits.
  // At most 6 admitted pairing requests per source address in any 60 s.
  bool pair_rate_ok(const lan::IpAddr& source);
  // One hand-over of a pairing request at a time.
  bool try_begin_pair_request();
  void pair_request_done();
  // One sighting per (first, second) pair in 10 s.
  bool joiner_seen_rate_ok(std::string_view first, std::string_view second);
  bool sighting_push_allowed(std::string_view device_id);
  // None while a back-off runs (it is not extended); else the pushes skipped under the last one.
  std::optional<std::uint32_t> note_sighting_push_failure(std::string_view device_id);
  void note_sighting_push_success(std::string_view device_id);

  // Dial bookkeeping.
  // True when the peer may be dialed now; it is then marked as being dialed until one of the
  // two finishes.
  bool try_begin_dial(std::string_view device_id);
  void finish_dial_success(std::string_view device_id, const lan::SocketAddr& address,
                           MeshHooks& hooks);
  void finish_dial_failure(std::string_view device_id);
  // Clears the back-off and records the address as the peer's good one; tells the hooks of a
  // trusted peer reached there.
  void note_dial_success(std::string_view device_id, const lan::SocketAddr& address,
                         MeshHooks& hooks);
  // Every address tried and failed: back-off 5/15/60/300/900 s (jittered down by up to a
  // quarter), not lengthened while one runs; offline from the third failure unless manual.
  void note_dial_failure(std::string_view device_id);
  std::optional<DialHealth> dial_health(std::string_view device_id) const;
  // `answered` answered at `address` where `expected` was dialed: the address moves to it.
  // Answers whether `expected` knew the address.
  Result<bool> note_address_belongs_to(std::string_view expected, std::string_view answered,
                                       const lan::SocketAddr& address);
  // Inbound slots kept for the vault's devices: addresses a trusted device authenticated from
  // (incoming), was reached at (dialed) or, by the peer book's seeds, was reached at before.
  void note_authenticated_address(const lan::IpAddr& ip);
  bool authenticated_before(const lan::IpAddr& ip) const;
  // Incoming file offers.
  // A receive may start when the queued spools, the partials kept for resume and the space
  // already reserved leave room under kSpoolBudget; it then holds kSpoolReservation. The three
  // totals are taken one after another, so only the reservation itself is exact.
  std::optional<SpoolAdmission> try_reserve_spool();
  std::uint64_t spool_reserved() const;
  // Queues a received offer unless that passes kIncomingFilesMax, kIncomingInMemoryMax (an
  // in-memory offer's bytes) or kIncomingSpooledMax (spool-file lengths); a refused offer is
  // dropped, and with it its spool file.
  bool push_incoming_file(filesend::LanFileOffer offer);
  // The whole queue, oldest first; the caller owns the offers (and their spools) from then on.
  std::vector<filesend::LanFileOffer> take_incoming_files();
  // Offers taken but not saved go back to the front in their order, whatever the limits say:
  // they were admitted once and their spools are already on disk.
  void put_back_incoming_files(std::vector<filesend::LanFileOffer> offers);
  std::size_t incoming_file_count() const;
  // The partly received offers kept for a resume, behind their own lock.
  filesend::SharedResumeTable& resume() { return resume_; }
  // One of kFileReceivesMax receives; false (nothing counted) when they are all running.
  bool try_begin_file_receive();
  void end_file_receive();
  std::uint64_t file_receives() const { return file_receives_.load(); }

  // A trusted peer's dial targets when it is online or has a remembered address.
  std::optional<std::vector<lan::SocketAddr>> peer_addrs(std::string_view device_id) const;
  // Every trusted peer that is online or has a remembered address, and has dial targets.
  std::vector<DialTarget> online_trusted_targets() const;

 private:
  struct RecentClip {
    SharedBytes bytes;
    MonoTime at;
    bool own = false;
  };
  struct SightingBackoff {
    MonoTime until;
    std::uint32_t skipped = 0;
  };
  void evict_locked(std::string name);  // with recent_mu_ held; a copy, as it may be order_'s

  base::Clock& clock_;
  base::RandomSource& random_;
  relstats::Counters& counters_;

  mutable std::mutex mode_mu_;
  std::optional<lan::ModeEvent> mode_;

  mutable std::mutex recent_mu_;
  std::deque<std::string> order_;
  std::map<std::string, RecentClip, std::less<>> clips_;
  std::uint64_t total_bytes_ = 0;

  mutable std::mutex peers_mu_;
  std::map<std::string, Peer, std::less<>> peers_;
  // With `peers_mu_` held: false when the untrusted records are full and none may go.
  bool make_room_for_untrusted(const std::set<std::string, std::less<>>& trusted);

  mutable std::mutex trusted_mu_;
  std::set<std::string, std::less<>> trusted_;

  mutable std::mutex delivered_mu_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> delivered_;

  mutable std::mutex markers_mu_;
  std::map<std::string, std::pair<std::string, std::uint64_t>, std::less<>> markers_;

  mutable std::mutex dial_health_mu_;
  std::map<std::string, DialHealth, std::less<>> dial_health_;

  mutable std::mutex dialing_mu_;
  std::set<std::string, std::less<>> dialing_;

  std::mutex pair_rate_mu_;
  std::map<std::string, std::vector<MonoTime>, std::less<>> pair_rate_;  // by IP text

  std::mutex joiner_seen_mu_;
  std::map<std::pair<std::string, std::string>, MonoTime> joiner_seen_;

  std::mutex sighting_mu_;
  std::map<std::string, SightingBackoff, std::less<>> sighting_backoff_;

  std::atomic<bool> pair_request_busy_{false};

  friend class SpoolAdmission;
  mutable std::mutex incoming_files_mu_;
  std::deque<filesend::LanFileOffer> incoming_files_;
  mutable std::mutex spool_reserved_mu_;
  std::uint64_t spool_reserved_ = 0;
  filesend::SharedResumeTable resume_;
  std::atomic<std::uint64_t> file_receives_{0};

  mutable std::mutex authenticated_mu_;
  std::map<std::string, MonoTime, std::less<>> authenticated_;  // by IP text: when last noted
};

}  // namespace tolvarine_core::mesh
