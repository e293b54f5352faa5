// The sync engine: turns a local clipboard change into a sealed, numbered clip file, keeps recent
// clips in the local clip store, and polls the shared medium for the clips, markers and
// watermarks of the other devices. No lock and no thread of its own: the host keeps it behind
// one mutex and calls every operation (blocking back-end I/O included) under it. Failures are
// `Error`s; a failed operation leaves the engine's settled state as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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

#include "base/secret.hpp"
#include "foundation/crypto.hpp"
#include "foundation/error.hpp"
#include "foundation/format.hpp"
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
inline constexpr std::size_t kMaxSeenTombstones = 4096;
inline constexpr std::uint32_t kBackoffAfterPolls = 60;
inline constexpr std::uint32_t kBackoffInterval = 15;
inline constexpr std::uint32_t kGiveUpAfterPolls = 900;
inline constexpr std::uint32_t kDecryptRetries = 3;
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
};

// How much one poll reads before it leaves the rest for the next one; at least one clip is
// always read, so a clip larger than the budget still gets through.
struct PollBudget {
  std::uint64_t bytes = std::uint64_t{64} << 20;
  std::uint32_t reads = 256;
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
// stand in here. Called under the engine's mutex; an error only marks that clip failed.
class MissingClipSource {
 public:
  virtual ~MissingClipSource() = default;
  virtual Result<backend::Bytes> read(const SeqName& clip) = 0;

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
using ErrorRecorder = std::function<void(std::string_view context, std::string_view message)>;
using Clock = std::function<std::uint64_t()>;  // Unix ms

class SyncEngine {
 public:
  static SyncEngine new_with_keys(std::unique_ptr<backend::SyncBackend> backend,
                                  vault::VaultKeys keys, std::string device_id,
                                  EngineOptions options);

  // Opens or creates the local clip store in `dir`, first bringing a file of an older key epoch
  // under the current key. The store's sequence is then raised to anything this device has
  // already published (its watermark file and, when the store was lost or unreadable, its own
  // clip headers in the medium), so that no number is ever given out twice. On an error the
  // engine is unchanged.
  Result<void> enable_local_store(const std::filesystem::path& dir);

  Result<CaptureOutcome> capture_impl(std::string_view content_type,
                                      std::span<const std::uint8_t> payload, std::uint64_t now_ms,
                                      bool sensitive);

  // Writes one record to the local store (nothing without one), keeping its pin and tombstone.
  Result<void> store_upsert(std::string_view name, std::string_view device, std::uint64_t ts,
                            std::string_view mime, std::span<const std::uint8_t> tvr_bytes);

  // Writes this device's watermark, reads the others', lists the clips and returns what is new.
  // Fails only when the clip listing fails or the store cannot record a tombstone; one bad
  // clip file never fails a poll.
  Result<PollOutcome> poll();
  // A clip that reached this device another way (a LAN peer, a fetch by name).
  Result<std::optional<RemoteClip>> ingest(std::string_view name,
                                           std::span<const std::uint8_t> file);
  Result<std::optional<RemoteClip>> ingest_second_copy(std::string_view name,
                                                       std::span<const std::uint8_t> file);
  void no_second_copy(std::string_view name);

  // Maintenance (engine_maintenance.cpp). Each step's error ends the call with the steps
  // before it done; a missing file or an existing marker is not an error.
  Result<void> delete_clip(std::string_view name);
  Result<void> set_pin(std::string_view name, bool pinned);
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

  // Host settings, read and written under the host's mutex.
  std::uint64_t max_clip_bytes() const { return max_clip_bytes_; }
  void set_max_clip_bytes(std::uint64_t v) { max_clip_bytes_ = v; }
  std::uint64_t history_limit() const { return history_limit_; }
  void set_history_limit(std::uint64_t v) { history_limit_ = v; }
  bool text_only() const { return text_only_; }
  void set_text_only(bool v) { text_only_ = v; }
  bool paused() const { return paused_; }
  void set_paused(bool v) { paused_ = v; }
  bool sync_pins() const { return sync_pins_; }
  void set_sync_pins(bool v) { sync_pins_ = v; }
  // The sync loop wrote `digest` to the clipboard at `at_ms`.
  void set_last_applied(const crypto::Digest& digest, std::uint64_t at_ms) {
    last_applied_hash_ = digest;
    last_applied_at_ = at_ms;
  }
  void set_vault_pub(std::optional<std::string> v) { vault_pub_ = std::move(v); }
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  void set_error_recorder(ErrorRecorder recorder) { record_error_ = std::move(recorder); }
  void set_poll_budget(PollBudget budget) { budget_ = budget; }

  backend::SyncBackend& backend() { return *backend_; }
  const vault::VaultKeys& keys() const { return keys_; }
  const std::string& device_id() const { return device_id_; }
  const clip_store::ClipStore* store() const { return store_ ? &*store_ : nullptr; }
  const std::optional<std::filesystem::path>& store_dir() const { return store_dir_; }
  std::uint64_t seq() const { return seq_; }
  bool is_seen(std::string_view name) const { return seen_.count(std::string(name)) != 0; }
  const version_vector::VersionVector& remote_vv() const { return remote_vv_; }
  const std::map<std::string, watermark::RecentMap>& remote_recent() const {
    return remote_recent_;
  }
  const std::set<std::string>& seen_tombstones() const { return seen_tombstones_; }

 private:
  SyncEngine(std::unique_ptr<backend::SyncBackend> backend, vault::VaultKeys keys,
             std::string device_id, EngineOptions options);

  std::uint64_t published_seq_floor(bool scan_clips);
  void read_watermarks(const crypto::Key& mac_key);
  void bound_seen_tombstones();
  void note_placeholder_attempt(const std::string& name, std::uint32_t attempts,
                                PollOutcome& out, std::vector<std::string>& settled);
  std::uint64_t now() const { return clock_(); }

  std::unique_ptr<backend::SyncBackend> backend_;
  vault::VaultKeys keys_;
  std::string device_id_;
  std::optional<clip_store::ClipStore> store_;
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
  std::unordered_map<std::string, std::uint32_t> placeholder_attempts_;
  std::unordered_map<std::string, std::uint32_t> second_copy_wait_;
  std::unordered_map<std::string, std::uint64_t> decrypt_failed_size_;  // size at the last failure
  std::set<std::string> known_pins_;
  std::set<std::string> seen_tombstones_;
  version_vector::VersionVector remote_vv_;
  std::map<std::string, watermark::RecentMap> remote_recent_;
  Clock clock_;
  ErrorRecorder record_error_;
  PollBudget budget_;
};

}  // namespace tolvarine_core::engine
