// The engine's encrypted local memory of recent clips: each sealed clip file with a little
// metadata, this device's capture sequence and its version vector, so that they survive restarts
// without reading the shared medium. On disk it is a small sealed index ("clip_store.enc") and one
// sealed file per clip in "clip_store.records/", so a change costs the size of the change: the
// clip files a change adds are durable before the index that names them replaces the old one.
// The engine owns the one instance and calls it under its own lock (no locking here), except
// for `write`, which it calls without its lock for one staged change at a time. Failures are
// `Error`s; a failed write leaves the previous index whole. The owner may pass
// `base::WriteFaults` (it must outlive the store): every file write consults it, so a test can
// fail one write at a chosen step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "foundation/crypto.hpp"
#include "foundation/version_vector.hpp"
#include "foundation/watermark.hpp"

namespace tolvarine_core::clip_store {

inline constexpr std::string_view kStoreFileName = "clip_store.enc";
inline constexpr std::size_t kDefaultCapacity = 100;
// A tombstone, whether of a clip the store held or a deletion seen only as a marker, is kept
// this long after it was recorded, as long as the shared history keeps a deletion; a writer of
// markers cannot grow the store for good.
inline constexpr std::uint64_t kTombstoneLifetimeMs = 2'592'000'000;  // 30 days
// Tombstones hold no bytes and never count toward the capacity; this is their own bound, the
// engine's memory of deletions. Beyond it the oldest go first.
inline constexpr std::size_t kMaxTombstones = 4096;
// HKDF info of the at-rest key. It seals every device's local store: never change it.
inline constexpr std::string_view kAtRestLabel = "tolvarine clip store at rest v1";
// Envelope versions: 1 and 2 held every clip's bytes inline (1 as arrays of numbers, 2 as
// base64) and are converted once at opening; 3 (written) names one record file per clip.
inline constexpr std::uint32_t kEnvelopeVersion = 3;
inline constexpr std::string_view kRecordsDirName = "clip_store.records";
// HKDF info of the key that names record files; a new at-rest key gives new names.
inline constexpr std::string_view kRecordNameLabel = "tolvarine clip store record names v1";
// A change's new index, written beside the index until its record files are durable; a process
// that ends before the rename leaves it for the next opening to finish.
inline constexpr std::string_view kStagedSuffix = ".staged";
inline constexpr std::string_view kResetLine =
    "tolvarine: resetting unreadable clip store (old cipher or corrupt)";
// An unreadable store is renamed to this prefix plus the Unix time in ms, never deleted.
inline constexpr std::string_view kUnreadablePrefix = "clip_store.enc.unreadable-";
inline constexpr std::string_view kUnreadableRecordsPrefix = "clip_store.records.unreadable-";

inline constexpr std::string_view kShorterThanNonce = "clip store file is shorter than its nonce";
inline constexpr std::string_view kNoFileName = "clip store path has no file name";
inline constexpr std::string_view kNoParent = "clip store path has no parent directory";
inline constexpr std::string_view kUnsupportedVersion = "unsupported clip store format version";
inline constexpr std::string_view kSeqExhausted = "clip sequence exhausted";
inline constexpr std::string_view kNotNextSeq = "capture sequence is not the next store sequence";
inline constexpr std::string_view kRecordSeqMismatch =
    "capture record sequence does not match store sequence";
inline constexpr std::string_view kRecordFileMismatch = "clip store record file does not match its entry";

// The store's own 32-byte key, wiped when dropped.
struct ClipStoreAtRestKey {
  crypto::Key key;
  ClipStoreAtRestKey clone() const { return {key.clone()}; }
};

ClipStoreAtRestKey derive_at_rest_key(const crypto::Key& vault_key);

// One clip as it goes in and as `get` gives it back, bytes and all.
struct ClipRecord {
  std::string id;      // the clip file name; unique in the store
  std::string device;  // empty for a bare tombstone
  std::uint64_t ts = 0;  // a tombstone: when it was recorded (0 in older bare ones)
  std::string mime;
  bool pinned = false;      // never removed by retention
  bool tombstoned = false;  // never removed by retention; tvr_bytes then empty
  std::vector<std::uint8_t> tvr_bytes;  // the complete sealed clip file
  bool operator==(const ClipRecord&) const = default;
};

// One entry of the index: what the store keeps in memory for a clip. Its bytes stay in the
// record file until `get` asks for them.
struct StoredRecord {
  std::string id;
  std::string device;
  std::uint64_t ts = 0;
  std::string mime;
  bool pinned = false;
  bool tombstoned = false;
  std::uint64_t seq = 0;  // the clip header's; 0 when the bytes are no clip file
  std::string file;       // the record file's name; empty for a tombstone
  // Bytes whose record file a failed write did not leave on disk; the next write writes them.
  std::shared_ptr<const std::vector<std::uint8_t>> pending;
  bool operator==(const StoredRecord& o) const {
    return id == o.id && device == o.device && ts == o.ts && mime == o.mime &&
           pinned == o.pinned && tombstoned == o.tombstoned && seq == o.seq && file == o.file;
  }
};

// The index as a file holds it; a version 1 or 2 file gives its records in `legacy`, with bytes.
struct Envelope {
  std::uint32_t version = kEnvelopeVersion;
  std::vector<StoredRecord> records;
  std::vector<ClipRecord> legacy;
  std::uint64_t this_device_seq = 0;
  version_vector::VersionVector version_vector;
  bool name_binding_swept = false;
};

// What the name-binding sweep at opening did.
struct SweepReport {
  std::uint64_t examined = 0;
  std::uint64_t dropped = 0;
  std::uint64_t unjudgeable = 0;
  bool rewrite_ok = false;
};

// How `open` found the file; the engine looks elsewhere for its sequence unless `Read`.
enum class OpenedFrom { Absent, Read, Reset };

using SeqRange = version_vector::MissingRange;

class ClipStore {
 public:
  // `Io` when the folder cannot be made or the file cannot be read; `Json` and
  // `MalformedClipStore` (unsupported version) leave the file untouched. A file no key of
  // ours opens is moved aside and the store starts empty. `clock` dates tombstones and moved
  // files, `random` draws every nonce; both must outlive the store.
  static Result<ClipStore> open(const std::filesystem::path& folder, ClipStoreAtRestKey key,
                                const base::Clock& clock, base::RandomSource& random,
                                const base::WriteFaults* faults = nullptr);
  static Result<ClipStore> open_with_capacity(const std::filesystem::path& folder,
                                              ClipStoreAtRestKey key, std::size_t capacity,
                                              const base::Clock& clock, base::RandomSource& random,
                                              const base::WriteFaults* faults = nullptr);

  const StoredRecord* find(std::string_view name) const;
  // The record with its bytes read from its record file; nothing when no such record.
  Result<std::optional<ClipRecord>> get(std::string_view name) const;

  Result<std::uint64_t> next_seq_candidate() const;

  // A change in three steps, so that the owner need not hold its lock across the fsyncs: staged
  // from the published state under the owner's lock, written without it, then published under
  // it again. One change at a time: the owner stages the next only once the last is published,
  // and until then every reader sees the store as it was.
  class Change {
   public:
    bool empty() const { return !staged_; }  // nothing to write or publish
    // For a change whose effect has already left the device (a clip handed out): should its
    // write fail, memory keeps it, its bytes pending for the next write, as for an upsert.
    void keep_on_failure() { keep_on_failure_ = true; }

   private:
    friend class ClipStore;
    bool staged_ = false;
    bool keep_on_failure_ = false;  // upsert and pin: memory keeps a change the write failed
    bool prepared_ = false;
    bool written_ = false;
    std::vector<StoredRecord> records_;
    std::uint64_t this_device_seq_ = 0;
    version_vector::VersionVector version_vector_;
    std::vector<std::filesystem::path> stale_;  // unnamed files to remove before writing
    struct Written {
      std::vector<std::filesystem::path> record_files;  // written, not yet synced
      std::vector<base::WriteFaults> record_faults;
      base::WriteFaults index_faults;
      std::vector<StoredRecord> kept;             // the rows the staged index holds
      std::set<std::string, std::less<>> named;  // the record files it names
    } written_files_;
  };
  // The writes below, staged; a failed one keeps what its one-call form says it keeps.
  Result<Change> stage_capture(ClipRecord record, std::uint64_t seq);
  Change stage_upsert(ClipRecord record);
  Change stage_pinned(std::string_view name, bool pinned);
  Change stage_tombstoned(std::span<const std::string> names);
  // Writes the record files and the index; touches nothing the owner's readers see, so it runs
  // without the owner's lock (but never beside another write of this store).
  Result<void> write(Change& change) const;
  // The first half of `write`, which `write` then finishes: every file written, none synced and
  // the old index still in place. From here a process that ends loses nothing: the next opening
  // puts the change in place. A machine that stops loses the change, never the old index.
  Result<void> prepare(Change& change) const;
  // Makes a written change the store's; a failed one changes nothing, unless it is an upsert or
  // a pin, whose rows are then kept with their bytes pending for the next write.
  void publish(Change change);

  // All or nothing: on an error neither memory nor file changes.
  Result<void> commit_capture(ClipRecord record, std::uint64_t seq);
  // Memory keeps the change even when the write fails (the bytes wait in memory for the next
  // write); the error is returned.
  Result<void> upsert(ClipRecord record);
  Result<void> mark_pinned(std::string_view name, bool pinned);
  Result<void> mark_tombstoned(std::string_view name);
  // Marks every name at once in one write, all or nothing: on an error neither memory nor
  // file changes. Names already tombstoned cost nothing; nothing new writes nothing.
  Result<void> mark_tombstoned_all(std::span<const std::string> names);
  // Raises `this_device_seq` to `seq` when it is lower, so that numbers this device already
  // published elsewhere are never given out again. All or nothing.
  Result<void> raise_sequence_floor(std::uint64_t seq);

  // Record files that changes made so far stopped naming (retention, deletion). Freeing a
  // large file takes milliseconds, so the owner removes them with `remove_files` after it
  // releases its own lock; whatever it leaves is removed by the next change or opening.
  std::vector<std::filesystem::path> take_unnamed_files() { return std::exchange(unnamed_, {}); }

  // Names of stored clips whose (device, seq) lies in a range, by device id, then seq.
  std::vector<std::string> names_for_ranges(const std::vector<SeqRange>& ranges) const;
  // This device's newest `limit` clips by seq.
  watermark::RecentMap recent_seq_names(std::string_view device_id, std::size_t limit) const;

  // Another wall clock to date bare tombstones and expire them; `clock` must outlive the store.
  void set_clock(const base::Clock& clock) { clock_ = &clock; }
  // Index files written so far by this instance, so that tests can count writes.
  std::uint64_t writes() const { return writes_; }

  const std::filesystem::path& path() const { return path_; }
  const std::vector<StoredRecord>& records() const { return records_; }
  const std::filesystem::path& records_dir() const { return records_dir_; }
  std::size_t capacity() const { return capacity_; }
  std::uint64_t this_device_seq() const { return this_device_seq_; }
  const version_vector::VersionVector& version_vector() const { return version_vector_; }
  bool name_binding_swept() const { return name_binding_swept_; }
  const std::optional<SweepReport>& last_sweep() const { return last_sweep_; }
  OpenedFrom opened_from() const { return opened_from_; }
  // Where an unreadable file was moved at opening, when it could be moved.
  const std::optional<std::filesystem::path>& moved_aside() const { return moved_aside_; }

 private:
  ClipStore(const std::filesystem::path& folder, ClipStoreAtRestKey key, std::size_t capacity,
            const base::Clock& clock, base::RandomSource& random, const base::WriteFaults* faults);
  StoredRecord stored_from(ClipRecord record) const;
  // Writes the record files `records` still holds in memory, then the index of `records` less
  // the expired bare tombstones, then removes record files no entry names any more. On success
  // `records` is what was written (pruned, nothing pending); on an error it is as it was.
  Result<void> persist(std::vector<StoredRecord>& records, std::uint64_t this_device_seq,
                       const version_vector::VersionVector& vv);
  using Written = Change::Written;
  // `persist` in the steps of a `Change`: the record files and the staged index, unsynced...
  Result<void> prepare_files(const std::vector<StoredRecord>& records,
                             std::uint64_t this_device_seq, const version_vector::VersionVector& vv,
                             Written& out) const;
  // ...then every sync, the staged index renamed into place between them.
  Result<void> sync_files(const Written& written) const;
  std::filesystem::path staged_index_path() const;
  base::WriteFaults faults_at(int index) const;
  // At opening: a staged index left by a process that ended between the halves of a write, put
  // in place when it is this store's and its new record files are whole; else removed.
  void finish_staged(std::optional<Envelope>& current);
  void adopt_written(std::set<std::string, std::less<>> named);
  Change staged(std::vector<StoredRecord> records, std::uint64_t this_device_seq,
                version_vector::VersionVector vv, bool keep_on_failure);
  Result<void> apply(Change change);  // write and publish
  Result<void> write_index(const std::vector<StoredRecord>& records, std::uint64_t this_device_seq,
                           const version_vector::VersionVector& vv, int index) const;
  Result<void> write_record_file(const std::string& name, std::span<const std::uint8_t> bytes,
                                 int index) const;
  // Removes every record file in the folder that no entry of `keep` names (at opening).
  void remove_unnamed_record_files(const std::vector<StoredRecord>& keep) const;
  friend Result<bool> reseal_store(const std::filesystem::path& folder,
                                   const ClipStoreAtRestKey& old_key,
                                   const ClipStoreAtRestKey& new_key, const base::Clock& clock,
                                   base::RandomSource& random, const base::WriteFaults* faults);

  std::filesystem::path path_;
  std::filesystem::path records_dir_;
  ClipStoreAtRestKey key_;
  crypto::Key name_key_;
  std::vector<StoredRecord> records_;
  std::vector<std::filesystem::path> unnamed_;
  std::set<std::string, std::less<>> indexed_files_;  // named by the index last written or read
  mutable bool records_dir_ready_ = false;
  std::size_t capacity_;
  const base::WriteFaults* faults_;
  const base::Clock* clock_;
  base::RandomSource* random_;
  std::uint64_t writes_ = 0;
  std::uint64_t this_device_seq_ = 0;
  version_vector::VersionVector version_vector_;
  bool name_binding_swept_ = true;
  std::optional<SweepReport> last_sweep_;
  OpenedFrom opened_from_ = OpenedFrom::Absent;
  std::optional<std::filesystem::path> moved_aside_;
};

// Opens the index file's bytes: `MalformedClipStore` (shorter than the nonce, no file name,
// unsupported version), `Decrypt`, `Json`.
Result<Envelope> decrypt_records(const ClipStoreAtRestKey& key, const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes);

// Brings the store in `folder` from the old key to the new one: each record file under its new
// name, then the index, then the old record files go. False when there is no index; true when
// it was resealed or was already under the new key; `Decrypt` when neither key opens it.
Result<bool> reseal_store(const std::filesystem::path& folder, const ClipStoreAtRestKey& old_key,
                          const ClipStoreAtRestKey& new_key, const base::Clock& clock,
                          base::RandomSource& random, const base::WriteFaults* faults = nullptr);

// Removes the files, ignoring failures: a file left behind costs only space, and the store's
// next opening removes it.
void remove_files(const std::vector<std::filesystem::path>& paths);

// A tombstone recorded `kTombstoneLifetimeMs` or more before `now_ms`. Undated ones (older
// files) are kept until a marker dates them or the tombstone bound drops them.
bool tombstone_expired(const StoredRecord& record, std::uint64_t now_ms);

// Drops the oldest records (by ts, stable) that are neither pinned nor tombstoned until at most
// `capacity` records that are not tombstones remain or no candidate is left.
void apply_retention_to(std::vector<StoredRecord>& records, std::size_t capacity);

// The path's file name as UTF-8 bytes (the associated data of the store file), or none.
std::optional<std::string> store_file_aad(const std::filesystem::path& path);

}  // namespace tolvarine_core::clip_store
