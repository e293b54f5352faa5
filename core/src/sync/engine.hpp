// The sync engine: turns a local clipboard change into a sealed, numbered clip file, keeps recent
// clips in the local clip store, and polls the shared medium for the clips, markers and
// watermarks of the other devices. Failures are `Error`s; a failed operation leaves the engine's
// settled state as it was.
//
// Threads: any thread may call any operation; the sync loop, the commands and the LAN hooks
// share one engine. The engine guards its state with its own lock and holds it only while it
// plans or applies, never across back-end I/O or the local store's fsyncs: a 30 s request to
// the medium never delays a capture, a command or a LAN ingest. One poll runs at a time; a
// second caller waits for the poll in progress to end and then polls itself. The store takes
// one write at a time: an operation that changes its rows or the names the engine has settled
// waits for the write in flight, not a caller that only reads. The back end must take calls from
// several threads at once (both media do). No thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/crypto.hpp"
#include "foundation/format.hpp"
#include "foundation/relstats.hpp"
#include "foundation/vault_keys.hpp"
#include "foundation/version_vector.hpp"
#include "foundation/watermark.hpp"
#include "sync/backend.hpp"
#include "sync/clip_store.hpp"

namespace tolvarine_core::engine {

// A repeat of the last captured or applied content within this window is not a new clip.
inline constexpr std::uint64_t kRepeatWindowMs = 300'000;
inline constexpr std::size_t kRecentLimit = watermark::kRecentLimit;
// A watermark that jumps further than this over the last accepted value is not believed.
inline constexpr std::uint64_t kMaxWatermarkRise = 1'000'000;
// An unchanged watermark is written again this often: a sync client that lost an update of the
// file shows the others a stale one until then.
inline constexpr std::chrono::seconds kWatermarkRefresh{60};
// Deletions remembered beyond those still listed as markers, which are all kept.
inline constexpr std::size_t kMaxSeenTombstones = 4096;
inline constexpr std::uint32_t kBackoffAfterPolls = 60;
inline constexpr std::uint32_t kBackoffInterval = 15;
inline constexpr std::uint32_t kGiveUpAfterPolls = 900;
inline constexpr std::uint32_t kDecryptRetries = 3;
// Marker files one poll reads to check their MACs; the rest wait for the next poll.
inline constexpr std::size_t kMarkerReadsPerPoll = 1024;
// A marker found without a valid MAC is read again after this many polls, in case a device of
// the vault has since replaced it with a real one.
inline constexpr std::uint64_t kMarkerRecheckPolls = 60;
// Files refused for their content whose version one poll looks up again (no read), in turn, so
// that one rewritten in place under its name is judged again within ceil(refused / this) polls.
inline constexpr std::size_t kRefusedRechecksPerPoll = 32;
inline constexpr std::string_view kInvalidClipName = "invalid clip name";
inline constexpr std::string_view kNameHeaderMismatch =
    "clip filename does not match its authenticated header";

struct EngineOptions {
  std::uint64_t max_clip_bytes = 0;
  std::uint64_t history_limit = 0;
  bool text_only = false;
  bool paused = false;
};

enum class SkipReason { Paused, Duplicate, JustApplied, TextOnlyMode, TooLarge };

struct Skipped {
  SkipReason reason = SkipReason::Paused;
  std::uint64_t size = 0;  // TooLarge only: the payload length
  std::uint64_t cap = 0;   // TooLarge only: the limit
  // "Paused", ..., "TooLarge { size: 11, cap: 10 }".
  std::string debug_text() const;
  bool operator==(const Skipped&) const = default;
};

struct Captured {
  std::string name;
  std::vector<std::uint8_t> bytes;  // the complete sealed clip file, for the caller to publish
};

using CaptureOutcome = std::variant<Captured, Skipped>;

// Where a capture sends its clip on its way (the mesh, the medium's writer) as soon as it is
// sealed and the store's files are written, while the store makes them durable. Called on the
// capturing thread without the engine's lock, while the store's write is in flight: it must not
// wait for any engine operation that waits for the store, and should only queue work.
using HandOut = std::function<void(const Captured&)>;

// SHA-256 of the payload bytes alone.
crypto::Digest hash(std::span<const std::uint8_t> payload);

// A clip of another device, opened and ready for the clipboard.
struct RemoteClip {
  std::string name;
  format::ClipHeader header;
  base::SecretBytes payload;
  std::vector<std::uint8_t> bytes;  // the sealed file as read
};

struct PollOutcome {
  std::vector<RemoteClip> clips;  // by (created_at, name)
  std::vector<std::string> tombstones;
  std::vector<std::pair<std::string, bool>> pin_changes;  // by name, false before true
  std::vector<std::string> second_copy_wanted;
  std::uint32_t mismatched = 0;  // saturating
  std::uint32_t given_up = 0;    // saturating
  // The highest key epoch met this poll that this device holds no key for; 0: none. The vault
  // was re-keyed elsewhere, and only a new engine on the new keys can read such clips.
  std::uint64_t unknown_key_epoch = 0;
};

// How much one poll reads before it leaves the rest for the next one; at least one clip is
// always read, so a clip larger than the budget still gets through. While names read before
// and not yet settled wait, a quarter of it, and at least one read, goes to them. `time` bounds
// the whole poll on the engine's clock: a WebDAV request still running then is cut off, and what
// is left unread waits for the next poll in the same way. Longer than one request's own time
// limit, so that a slow clip is not cut off every time.
struct PollBudget {
  std::uint64_t bytes = std::uint64_t{64} << 20;
  std::uint32_t reads = 256;
  std::chrono::milliseconds time{std::chrono::seconds(60)};
};

// Maintenance results (deletion, pins, pruning, re-sealing, catch-up).
struct ResealReport {
  std::uint64_t resealed = 0;         // rewritten under the current key epoch
  std::uint64_t already_current = 0;  // already under the current epoch, nothing written
  std::uint64_t undecryptable = 0;    // no key this device holds opens it
  std::uint64_t mismatched = 0;       // header disagrees with the file name; left as it is
  std::uint64_t skipped = 0;          // vanished, transient failure, unparsable
  std::uint64_t failed = 0;           // read or rewrite failed for good
  bool capped = false;                // stopped at the cap with candidates left
  bool operator==(const ResealReport&) const = default;
};

// One clip another device advertises in its watermark: (device, sequence number, name).
struct SeqName {
  std::string device_id;
  std::uint64_t seq = 0;
  std::string name;
  bool operator==(const SeqName&) const = default;
};

struct ResolvedNames {
  std::vector<SeqName> names;  // by (device id, seq)
  bool truncated = false;      // more than kMaxResolvedNames matched
};

inline constexpr std::size_t kMaxResolvedNames = 256;

// Where catch-up reads a missing clip's bytes: the medium by default; the local network can
// stand in here. Called on the thread of the catch-up, without the engine's lock, so it may
// block; an error only marks that clip failed.
class MissingClipSource {
 public:
  virtual ~MissingClipSource() = default;
  virtual Result<backend::FileBytes> read(const SeqName& clip) = 0;

 protected:
  MissingClipSource() = default;
  MissingClipSource(const MissingClipSource&) = default;
  MissingClipSource& operator=(const MissingClipSource&) = default;
};

struct MissingFetch {
  std::vector<RemoteClip> fetched;
  std::vector<SeqName> failed;
  bool truncated = false;
};

struct DeviceSyncRow {
  std::string device_id;
  std::uint64_t produced = 0;    // its own unbroken run, as it advertises it
  std::uint64_t replicated = 0;  // this device's unbroken run of its clips
  std::uint64_t missing = 0;     // its numbers up to `produced` this device lacks
  bool operator==(const DeviceSyncRow&) const = default;
};

// Where an error the user should see is recorded (context, message); by default the log.
// Called on the thread of the operation that met the error, never under the engine's lock.
using ErrorRecorder = std::function<void(std::string_view context, std::string_view message)>;

class SyncEngine {
 public:
  // Owned through a pointer: the engine holds its lock and is shared by the threads above.
  // `clock` and `random` (the engine's and its clip store's) must outlive the engine.
  static std::unique_ptr<SyncEngine> new_with_keys(std::unique_ptr<backend::SyncBackend> backend,
                                                   crypto::VaultKeys keys, std::string device_id,
                                                   EngineOptions options, base::Clock& clock,
                                                   base::RandomSource& random);
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Opens or creates the local clip store in `dir`, first bringing a file of an older key epoch
  // under the current key. The store's sequence is then raised to anything this device has
  // already published (its watermark file and, when the store was lost or unreadable, its own
  // clip headers in the medium), so that no number is ever given out twice. Every write of the
  // store consults `faults` when given (it must outlive the engine). On an error the engine is
  // unchanged. Meant for start-up, before the engine is shared.
  Result<void> enable_local_store(const std::filesystem::path& dir,
                                  const base::WriteFaults* faults = nullptr);

  // Seals the clip and, with a store, commits it there; the caller then publishes the bytes.
  // Without a store the engine publishes it itself, after releasing its lock, and a failed
  // write is a failed capture. A `local_only` clip never reaches the medium, store or not.
  // With a store and `hand_out` (not for a `local_only` clip), the clip is handed out once the
  // store's files are written and before they are synced: a crash of the process after that
  // is finished by the store's next opening. From the hand-out on, the capture stands: a sync
  // that then fails keeps the clip in memory for the store's next write and is reported to the
  // error recorder, not returned. Record files the capture pushed out are left for
  // `free_dropped_records`, so that the capture's time does not grow with them.
  Result<CaptureOutcome> capture_impl(std::string_view content_type,
                                      std::span<const std::uint8_t> payload, std::uint64_t now_ms,
                                      bool sensitive, bool local_only = false,
                                      const HandOut& hand_out = {});
  // Frees the record files earlier store changes stopped naming; the engine's lock only to take
  // their names. Any thread; whatever it leaves, the store's next change or opening removes.
  void free_dropped_records();

  // Writes one record to the local store (nothing without one), keeping its pin and tombstone.
  Result<void> store_upsert(std::string_view name, std::string_view device, std::uint64_t ts,
                            std::string_view mime, std::span<const std::uint8_t> tvr_bytes);

  // Writes this device's watermark when what it says (number, recent names, vault_pub) changed,
  // the medium no longer holds the file last written, or the last write is `kWatermarkRefresh`
  // old; reads the others', lists the clips and returns what is new.
  // Fails only when the clip listing fails or the store cannot record a tombstone; one bad
  // clip file never fails a poll. A clip settled by another road while the poll reads it (a LAN
  // copy, catch-up) or deleted meanwhile is left out. A clip is one clip by its header's device
  // and clip id: a copy under another name is settled, never delivered, and deleted with it.
  // A listing the poll's deadline cut off fails it as a transient `Io` (timed out); a poll cut
  // short by `request_stop` fails with `Cancelled` and hands back nothing.
  Result<PollOutcome> poll();
  // For an engine being let go, for good: a poll in progress ends as soon as the medium lets it
  // (a WebDAV request is cut off within about a second; a folder read stuck on a stalled mount
  // is waited out by the poll's thread only) and later polls fail at once. Any thread; returns
  // at once.
  void request_stop() { stop_.store(true); }
  bool stop_requested() const { return stop_.load(); }
  // A clip that reached this device another way (a LAN peer, a fetch by name). It is also
  // written to the medium, after the lock is released; that write's failure is ignored.
  Result<std::optional<RemoteClip>> ingest(std::string_view name,
                                           std::span<const std::uint8_t> file);
  Result<std::optional<RemoteClip>> ingest_second_copy(std::string_view name,
                                                       std::span<const std::uint8_t> file);
  void no_second_copy(std::string_view name);

  // Maintenance (engine_maintenance.cpp): medium I/O without the lock, state under it. Each
  // step's error ends the call with the steps before it done; a missing file or an existing
  // marker is not an error.
  // Markers carry a MAC over their name (marker_mac.hpp); one found in the way without a valid
  // MAC is replaced.
  Result<void> delete_clip(std::string_view name);
  Result<void> set_pin(std::string_view name, bool pinned);
  // Deletes every clip of the medium, each leaving its tombstone, and every pin marker; names
  // that are not clips are left alone. The clips deleted, in listing order.
  Result<std::vector<std::string>> clear_remote_history();
  // Deletes this device's oldest unpinned clips from the medium beyond `history_limit`.
  Result<std::uint64_t> prune_own();
  // Rewrites up to `cap` clips (newest first) under the current key epoch; fails only for a
  // stale `expected_epoch` (`VaultNotPublished`) or a failed listing.
  Result<ResealReport> reseal_backend_clips_capped(std::uint32_t expected_epoch, std::size_t cap);
  ResolvedNames resolve_names_for(const std::vector<version_vector::MissingRange>& ranges) const;
  // Reads the clips other devices advertise and this device lacks, from the medium or from
  // `source`; never fails.
  MissingFetch fetch_missing_from_peers();
  MissingFetch fetch_missing_from_peers(MissingClipSource& source);
  std::vector<DeviceSyncRow> sync_status() const;
  // What the LAN mesh hands peers from the local store, each a lookup under the lock (waiting
  // out a store write). The stored clip file of that name: none without a store, or when the
  // name is unknown or tombstoned.
  std::optional<std::vector<std::uint8_t>> stored_clip_bytes(std::string_view name);
  // The stored clips in those ranges, by device id, then seq; empty without a store.
  std::vector<std::string> stored_names_for(
      const std::vector<version_vector::MissingRange>& ranges);
  // The store's version vector; none without a store.
  std::optional<version_vector::VersionVector> stored_version_vector();
  // By device id, the "vault_pub" text each other device's watermark carried when the last
  // poll believed it; a device whose watermark had none, or was not believed, is not listed.
  std::map<std::string, std::string> remote_vault_pubs() const {
    return guarded(remote_vault_pub_);
  }

  // The names the engine has settled (delivered, refused, or this device's own), which polls
  // and ingests skip. The loop's start-up adds its own clips that a lost store forgot.
  bool knows_clip(std::string_view name) const;
  void note_known_clip(std::string_view name);

  // Host settings; each read or write takes the lock on its own.
  std::uint64_t max_clip_bytes() const { return guarded(max_clip_bytes_); }
  void set_max_clip_bytes(std::uint64_t v) { set_guarded(max_clip_bytes_, v); }
  std::uint64_t history_limit() const { return guarded(history_limit_); }
  void set_history_limit(std::uint64_t v) { set_guarded(history_limit_, v); }
  bool text_only() const { return guarded(text_only_); }
  void set_text_only(bool v) { set_guarded(text_only_, v); }
  bool paused() const { return guarded(paused_); }
  void set_paused(bool v) { set_guarded(paused_, v); }
  bool sync_pins() const { return guarded(sync_pins_); }
  void set_sync_pins(bool v) { set_guarded(sync_pins_, v); }
  // The sync loop wrote `digest` to the clipboard at `at_ms`.
  void set_last_applied(const crypto::Digest& digest, std::uint64_t at_ms);
  void set_vault_pub(std::optional<std::string> v) { set_guarded(vault_pub_, std::move(v)); }
  // The time written into this device's watermark and the clip store's; `clock` must outlive
  // the engine.
  void set_clock(base::Clock& clock);
  void set_error_recorder(ErrorRecorder recorder) {
    set_guarded(record_error_, std::move(recorder));
  }
  void set_poll_budget(PollBudget budget) { set_guarded(budget_, budget); }
  // Where the engine counts what its polls met; its own set until the owner hands one over,
  // which must outlive the engine.
  void set_counters(relstats::Counters& counters) { counters_.store(&counters); }
  relstats::Counters& counters() const { return *counters_.load(); }

  // Fixed for the engine's life: no lock needed.
  backend::SyncBackend& backend() { return *backend_; }
  const crypto::VaultKeys& keys() const { return keys_; }
  const std::string& device_id() const { return device_id_; }
  std::optional<std::filesystem::path> store_dir() const { return guarded(store_dir_); }

 private:
  friend class SyncEngineInspector;  // tests only: engine_test_support.hpp

  struct PollRun;
  struct ClipTask;
  struct Accepted;
  struct Recheck;
  enum class Refusal : std::uint8_t { Mismatched, Unreadable };

  SyncEngine(std::unique_ptr<backend::SyncBackend> backend, crypto::VaultKeys keys,
             std::string device_id, EngineOptions options, base::Clock& clock,
             base::RandomSource& random);

  template <class T>
  T guarded(const T& field) const {
    std::lock_guard lock(mu_);
    return field;
  }
  template <class T, class V>
  void set_guarded(T& field, V&& value) {
    std::lock_guard lock(mu_);
    field = std::forward<V>(value);
  }

  // Without the lock: the medium only.
  std::uint64_t published_seq_floor(bool scan_clips);
  Result<void> write_marker(const std::string& marker_name);
  // Whether a listed marker carries a valid MAC, from what the engine already knows or by
  // reading it; takes the lock itself.
  bool trusted_marker(const std::string& marker_name);
  void fetch_clips(std::vector<ClipTask>& tasks, const PollBudget& budget,
                   backend::ClipReader& reader);
  void open_clips(std::vector<ClipTask>& tasks) const;  // CPU only: keys and bytes
  Result<std::optional<RemoteClip>> publish_ingested(std::optional<Accepted> accepted);
  bool settled(const std::string& name) const;  // takes the lock
  // Opens a clip an ingest brought, unless a first look under the lock finds it will not be
  // opened (paused, settled); takes the lock only for that look.
  std::optional<Result<format::OpenedClip>> open_for_ingest(
      std::string_view name, std::span<const std::uint8_t> file) const;

  // With `mu_` held.
  enum class MarkerTrust : std::uint8_t { Valid, Invalid, Unknown };
  // The listed markers this poll must read before it may believe them (at most
  // kMarkerReadsPerPoll); forgets the verdicts of markers no longer listed.
  std::vector<std::string> plan_marker_reads(const std::vector<std::string>& names);
  // Records what was read (none: the read failed); a marker newly found without a valid MAC
  // is reported once.
  void note_marker_reads(std::vector<std::pair<std::string, std::optional<bool>>> reads,
                         PollRun& run);
  MarkerTrust marker_trust(const std::string& marker_name) const;
  void apply_watermarks(const crypto::Key& mac_key, const std::vector<backend::Watermark>& files);
  Result<std::set<std::string>> apply_markers(std::unique_lock<std::mutex>& lock,
                                              const std::vector<std::string>& names,
                                              PollOutcome& out);
  // Counts the listed names already found mismatched in `mismatched`. A refused name listed
  // under another inode than the file judged is planned again.
  std::vector<ClipTask> plan_clips(const backend::ClipListing& listing,
                                   const std::set<std::string>& tombs_now,
                                   std::uint32_t& mismatched);
  // The next refused files in turn whose version this poll looks up, at most
  // kRefusedRechecksPerPoll; and, once looked up, those found changed are judged again.
  std::vector<Recheck> plan_rechecks();
  void apply_rechecks(const std::vector<Recheck>& rechecks);
  void apply_clip(ClipTask& task, PollRun& run);
  void note_placeholder_attempt(const std::string& name, std::uint32_t attempts, PollRun& run);
  void refuse(const ClipTask& task, Refusal why, const Error* error, PollRun& run);
  void bound_seen_tombstones(const std::set<std::string>& listed);
  // A clip is one clip by its identity (device and clip id), whatever name it comes under.
  enum class Identity : std::uint8_t { New, Copy, CopyOfDeleted };
  // Records `name` as a name of the clip `header` describes and says whether another name
  // already brought that clip (then this one is never delivered) and whether it was deleted.
  Identity note_identity(const std::string& name, const format::ClipHeader& header);
  // The other names this engine knows for the clips named in `names`, not yet known deleted.
  // Reads the identity of a clip the store still holds, so call it before tombstoning there.
  std::vector<std::string> copies_of(const std::vector<std::string>& names);
  bool deleted_here(const std::string& name) const;  // in `seen_tombstones_` or the store
  // `opened_early`: the file as `open_for_ingest` opened it without the lock; opened here
  // when that first look found nothing to open.
  Result<std::optional<Accepted>> accept(std::unique_lock<std::mutex>& lock, std::string_view name,
                                         std::span<const std::uint8_t> file,
                                         std::optional<Result<format::OpenedClip>> opened_early);
  // A stored record's pin and tombstone carry over to a new record of the same name.
  void keep_flags(clip_store::ClipRecord& record) const;
  // Nothing without a store.
  Result<void> upsert_record(std::unique_lock<std::mutex>& lock, clip_store::ClipRecord record);
  // With `mu_` held through `lock`: until no store write is in flight. Every change of the
  // store's rows or of `seen_` and `seen_tombstones_` waits here first, so that a change staged
  // from what it saw is never overtaken by another.
  void wait_for_store(std::unique_lock<std::mutex>& lock);
  // Writes a change staged under the lock without it, then publishes it under it again; the
  // caller updates the engine's sets in the same hold, after the store's rows.
  // `once_written`, when given, runs without the lock once the change's files are written and
  // before they are synced; it may mark the change to be kept should the sync fail.
  Result<void> write_store(
      std::unique_lock<std::mutex>& lock, clip_store::ClipStore::Change change,
      const std::function<void(clip_store::ClipStore::Change&)>& once_written = {});
  // Record files the store stopped naming, to be freed once the lock is released.
  std::vector<std::filesystem::path> take_freed_files();
  ResolvedNames resolve_names(const std::vector<version_vector::MissingRange>& ranges) const;
  version_vector::VersionVector local_vv() const;

  // Set at construction, never changed: read without the lock.
  const std::unique_ptr<backend::SyncBackend> backend_;
  const crypto::VaultKeys keys_;
  const std::string device_id_;

  mutable relstats::Counters own_counters_;
  std::atomic<relstats::Counters*> counters_{&own_counters_};

  std::atomic<bool> stop_{false};
  std::mutex poll_mu_;  // held through a whole poll, so that polls never overlap
  // This device's watermark as the last successful write left it, its bytes and when (the
  // engine's clock); guarded by `poll_mu_`.
  struct OwnMark {
    std::uint64_t watermark = 0;
    watermark::RecentMap recent;
    std::optional<std::string> vault_pub;
    bool operator==(const OwnMark&) const = default;
  };
  struct WrittenMark {
    OwnMark mark;
    backend::FileBytes bytes;
    base::MonoTime at;
  };
  std::optional<WrittenMark> written_mark_;
  // The last poll's listing, handed back to the medium for its storage; under `poll_mu_`.
  backend::ClipListing listing_;
  mutable std::mutex mu_;  // everything below; never held across back-end I/O
  std::optional<clip_store::ClipStore> store_;
  bool store_writing_ = false;  // a change is staged and not yet published
  std::size_t store_waiters_ = 0;
  std::condition_variable store_idle_;
  std::optional<std::filesystem::path> store_dir_;
  std::optional<std::string> vault_pub_;
  std::uint64_t max_clip_bytes_;
  std::uint64_t history_limit_;
  bool text_only_;
  bool paused_;
  bool sync_pins_ = true;
  std::uint64_t seq_ = 0;
  std::optional<crypto::Digest> last_captured_hash_;
  std::optional<std::uint64_t> last_captured_at_;
  std::optional<crypto::Digest> last_applied_hash_;
  std::optional<std::uint64_t> last_applied_at_;
  std::unordered_set<std::string> seen_;
  // Every clip whose bytes this engine opened, by identity, with the names it came under in
  // the order met: the first one was delivered, the others are copies.
  std::unordered_map<std::string, std::vector<std::string>> names_of_clip_;
  std::unordered_map<std::string, std::string> clip_of_name_;  // name -> identity
  std::unordered_map<std::string, std::uint32_t> placeholder_attempts_;
  std::unordered_map<std::string, std::uint32_t> second_copy_wait_;
  std::unordered_map<std::string, std::uint64_t> decrypt_failed_size_;  // size at the last failure
  // Files of the medium found bad for good (a header that disagrees with its name or is refused,
  // too large): never read again while listed as the same file in the same version.
  // Mismatches are still counted in every poll. Each with the last poll that listed it; what
  // the medium no longer lists is forgotten.
  struct RefusedFile {
    Refusal why;
    std::uint64_t listed_in;
    std::uint64_t listed_inode;     // as the listing that planned its read gave it; 0: none
    backend::EntryVersion version;  // of the file read, where the medium told it
  };
  std::unordered_map<std::string, RefusedFile> refused_;
  // Refused names of known version in the order their versions are looked up again; names no
  // longer refused are dropped as they come up.
  std::deque<std::string> recheck_order_;
  // Names read by an earlier poll and not settled: each poll serves them after new names,
  // least recently read first.
  struct TriedFile {
    std::uint64_t listed_in;
    std::uint64_t read_in;
  };
  std::unordered_map<std::string, TriedFile> tried_;
  std::uint64_t polls_ = 0;
  std::set<std::string> known_pins_;
  // What the engine learnt of each listed marker file's MAC, and in which poll.
  struct MarkerVerdict {
    bool valid = false;
    std::uint64_t checked_in = 0;
    std::uint64_t listed_in = 0;
  };
  std::unordered_map<std::string, MarkerVerdict> marker_verdicts_;
  std::set<std::string> seen_tombstones_;
  version_vector::VersionVector remote_vv_;
  std::map<std::string, watermark::RecentMap> remote_recent_;
  std::map<std::string, std::string> remote_vault_pub_;
  base::Clock* clock_;
  base::RandomSource& random_;  // fixed for the engine's life
  ErrorRecorder record_error_;
  PollBudget budget_;
};

}  // namespace tolvarine_core::engine
