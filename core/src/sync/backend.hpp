// The storage interface through which the engine, self-healing and the vault file reach a sync
// root (a shared folder or a WebDAV server), the root's layout and the rules both back ends
// share. Implementations block on the caller's thread and keep no locks; every failure is an
// `Error`.
//
// Sync-root layout (relative to the folder or the base address):
//   clips/<clip name>          sealed clip file ("{ms}-{device}-{rand}.tvr")
//   clips/<clip name>.del      tombstone: a 32-byte MAC over its name (marker_mac.hpp)
//   clips/<clip name>.pin      pin marker: likewise
//   vv/<device id>.vv          authenticated watermark file (at most 65,536 bytes are read)
//   vault.json                 the vault file
//   tolvarine/vault.json       the folder's older place of the vault file, only ever read
//   temporaries                folder: ".<target>.<uuid4>.tmp" beside the target;
//                              WebDAV: "clips/.reseal-<uuid4>.tmp"; never listed
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"

namespace tolvarine_core::backend {

// The content of one entry or file of the medium, as read or to be written.
using FileBytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kVaultFile = "vault.json";

// A clip file larger than this is refused whole; a bigger one is not a clip anyone could open.
inline constexpr std::uint64_t kClipReadCap = 209'715'200;
// Watermark files are small; reading stops here and a longer file then fails its MAC check.
inline constexpr std::uint64_t kWatermarkReadCap = 65'536;
// One watermark listing reads at most this many files and stops once it holds this many bytes:
// a real file is a few KiB and a sync root has a handful of devices, not hundreds.
inline constexpr std::size_t kMaxWatermarkFiles = 256;
inline constexpr std::uint64_t kMaxWatermarkBytes = std::uint64_t{8} << 20;

inline constexpr std::string_view kOverwriteNonClip = "overwrite_clip accepts clip filenames only";
inline constexpr std::string_view kInvalidDeviceId = "invalid device_id";

// A clip name, or a clip name followed by ".del" or ".pin".
bool is_clip_or_marker_name(std::string_view name);
// "<8 lower-case hex>.vv", 11 characters in all.
bool is_watermark_file_name(std::string_view name);

// Peers and listings hand names to put/get/remove; anything but a clip or marker name is refused
// before the medium is touched, so no name can reach outside "clips/".
Result<void> check_entry_name(std::string_view name);

using base::is_valid_utf8;

struct Watermark {
  std::string device_id;
  FileBytes bytes;  // at most kWatermarkReadCap leading bytes of the file
  bool operator==(const Watermark&) const = default;
};

enum class RootWrite : std::uint8_t { CreateOnly, Overwrite };

// A root file with the medium's tag for the very version read (a WebDAV entity tag), so that a
// later write can insist on replacing that version and no other. Empty where the medium has none.
struct TaggedFile {
  FileBytes bytes;
  std::string tag;
};

// A bound on the medium calls the thread that holds it makes meanwhile (one poll): past its
// deadline, or once its stop flag is raised, a call not yet begun fails at once with `Cancelled`
// and a WebDAV transfer in flight is cut off within about a second. A folder call stuck in the
// kernel cannot be cut short; its caller checks `over()` between calls and its owner must not
// wait for it. Lives on the stack of the thread it bounds; an inner bound stands in for an outer
// one until it goes.
class CallBound {
 public:
  CallBound(const base::Clock& clock, base::MonoTime deadline, const std::atomic<bool>& stop);
  ~CallBound();
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;

  bool over() const;
  // The bound of the calling thread; null outside any.
  static const CallBound* current();

 private:
  const base::Clock& clock_;
  const base::MonoTime deadline_;
  const std::atomic<bool>& stop_;
  const CallBound* const outer_;
};

// `Cancelled` when the calling thread's bound is over, for a back end to check before each call
// it makes of the medium.
Result<void> check_call_bound();

// Which file an entry of clips/ is and which version of it, as far as the medium tells without
// reading it (a folder: its status). Two equal known versions mean the same bytes unless a
// writer took care to hide its change; a new version may well hold the same bytes.
struct EntryVersion {
  std::uint64_t inode = 0;  // 0: the medium tells nothing
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;  // moves with every write, even one that puts the mtime back
  bool known() const { return inode != 0; }
  bool operator==(const EntryVersion&) const = default;
};

// A listing of clips/ (as SyncBackend::list) with, in step with `names`, each entry's file
// identity where the medium hands it out with the names for free (a folder's inode numbers, 0
// for one it did not give); empty where it hands out none.
struct ClipListing {
  std::vector<std::string> names;
  std::vector<std::uint64_t> inodes;
};

// Reads of entries of clips/ one after another, as a poll reads what it listed: the medium is
// checked once, when the reader is made, rather than before every read. Lives no longer than
// the pass it serves (one poll); a folder replaced meanwhile is noticed by the next reader.
class ClipReader {
 public:
  virtual ~ClipReader() = default;
  // As SyncBackend::get.
  virtual Result<FileBytes> get(std::string_view name) = 0;
  // As get; `read` becomes the version of the very file opened, known even when the read then
  // fails (`TooLarge`), or stays unknown where the medium tells none (by default).
  virtual Result<FileBytes> get_versioned(std::string_view name, EntryVersion& read);
  // The version clips/<name> holds now, without reading it; none where the medium cannot tell
  // (by default), `NotFound` when the entry is gone.
  virtual Result<std::optional<EntryVersion>> version_of(std::string_view name);
};

class SyncBackend {
 public:
  virtual ~SyncBackend() = default;

  // Creates clips/<name>; an existing entry is never replaced (`AlreadyExists`).
  virtual Result<void> put(std::string_view name, const FileBytes& bytes) = 0;
  // Replaces a clip file atomically (re-sealing under a new key). Clip names only.
  virtual Result<void> overwrite_clip(std::string_view name, const FileBytes& bytes) = 0;
  // Clip and marker names in clips/, in the medium's order, temporaries and foreign entries left
  // out.
  virtual Result<std::vector<std::string>> list() = 0;
  // As list, with the identities the medium gives out with it (by default none), into
  // `listing`, whose entries are replaced; a caller that lists on every poll hands the same one
  // back, so that the names' storage is reused.
  virtual Result<void> list_entries(ClipListing& listing);
  // The whole entry; `NotFound` when missing, `TooLarge` past kClipReadCap.
  virtual Result<FileBytes> get(std::string_view name) = 0;
  // Removes clips/<name>; an entry that is already gone counts as removed.
  virtual Result<void> remove(std::string_view name) = 0;
  // Creates or replaces vv/<device id>.vv atomically.
  virtual Result<void> put_watermark(std::string_view device_id, const FileBytes& bytes) = 0;
  // At most kMaxWatermarkFiles files of valid device ids, holding about kMaxWatermarkBytes.
  virtual Result<std::vector<Watermark>> list_watermarks() = 0;
  // The clips folder when the medium is a local folder.
  virtual std::optional<std::filesystem::path> local_clips_dir() const = 0;
  // For many gets in a row; by default each is this back end's own `get`. Never null.
  virtual std::unique_ptr<ClipReader> clip_reader();

  // Files of the root outside "clips/" and "vv/" (the vault file), by a fixed name of this
  // system relative to the root (`kVaultFile`), never a name from outside. None when the file
  // is missing; `TooLarge` past `cap`, never a cut body.
  virtual Result<std::optional<FileBytes>> read_root_file(std::string_view rel_path,
                                                          std::uint64_t cap) const = 0;
  // Publishes the whole file at once. `CreateOnly` leaves an existing file as it was and fails
  // with `AlreadyExists`, its text `shown_root_file(rel_path)`.
  virtual Result<void> write_root_file(std::string_view rel_path, const FileBytes& bytes,
                                       RootWrite how) const = 0;
  // A root file as errors name it: its full path on a folder, the relative name on a server.
  virtual std::string shown_root_file(std::string_view rel_path) const = 0;
  // Where an older version kept the vault file on this medium, relative to the root, if it had
  // such a place.
  virtual std::optional<std::string_view> older_vault_file() const = 0;

  // As read_root_file, with the tag of the version read. By default no tag: the medium cannot
  // tell one version from another.
  virtual Result<std::optional<TaggedFile>> read_root_file_tagged(std::string_view rel_path,
                                                                  std::uint64_t cap) const;
  // Replaces the file only while it still is the version `tag` names; one changed or removed
  // since fails with `VaultWriteLost` and nothing is written. An empty tag replaces whatever is
  // there (`RootWrite::Overwrite`), which is all a medium without tags can do.
  virtual Result<void> replace_root_file(std::string_view rel_path, const FileBytes& bytes,
                                         std::string_view tag) const;
  // The clock this handle waits on (a pause before writing over a broken vault file, the settle
  // of a confirmed write): the system's, unless its owner gave another.
  virtual base::Clock& clock() const { return base::system_clock(); }

 protected:
  SyncBackend() = default;
  SyncBackend(const SyncBackend&) = default;
  SyncBackend& operator=(const SyncBackend&) = default;
  SyncBackend(SyncBackend&&) = default;
  SyncBackend& operator=(SyncBackend&&) = default;
};

}  // namespace tolvarine_core::backend
