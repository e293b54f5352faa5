// Taking the picture of one folder before a job plans: `scan` lists regular files (never
// following a link) by relative path, leaving out excluded names, the job's own working files and
// the archive folder, and holding back files changed too recently; `hash_pass` adds BLAKE3
// digests within a byte budget, reusing the snapshot's where a file is unchanged. Blocking file
// system calls on the caller's thread; no state between calls.
//
// Relative paths are the raw name bytes joined by "/": names that are not UTF-8 are kept as the
// directory gives them, so every file operation finds the file again; `display_path` is the
// lossy text for people.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "foldersync/job.hpp"

namespace tolvarine_core::foldersync {

using Digest = std::array<std::uint8_t, 32>;
using FileTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Which file a path named when it was listed: a rewrite in place that puts the modification
// time back still moves the change time on, and a file saved anew has another inode.
struct FileId {
  std::uint64_t inode = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileId&) const = default;
};

struct FileEntry {
  std::uint64_t size = 0;
  FileTime modified{};
  std::optional<Digest> hash;  // filled by hash_pass
  std::optional<FileId> id = {};
  bool operator==(const FileEntry&) const = default;
};

// Ordered byte-wise by relative path.
using FileMap = std::map<std::string, FileEntry>;

struct ScanResult {
  FileMap files;
  std::vector<std::string> unstable;  // in the order the walk met them
  // Temporary copies an earlier run left when it was killed ("<name>.syncing.<uuid>", regular
  // files only), for the run to remove; never listed.
  std::vector<std::string> leftovers;
};

struct SnapEntry {
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  std::optional<Digest> hash;
  // The source's file, as the run that stored the entry listed it; none in older snapshots.
  std::optional<FileId> id = {};
  bool operator==(const SnapEntry&) const = default;
};
using Snapshot = std::map<std::string, SnapEntry>;

// Whole Unix milliseconds; a time before the epoch gives 0.
std::uint64_t millis_of(FileTime t);
// The modification time of a stat result, to the nanosecond.
FileTime file_time_of(const struct timespec& ts);

// The budget of one hash pass of a job run.
inline constexpr std::uint64_t kHashBudget = 2'147'483'648ULL;

// Asked often during long work (each folder listed, every megabyte hashed): true ends it with
// `kRunStopped`, so that a quit never waits for a slow drive to be read whole.
using StopCheck = std::function<bool()>;

inline constexpr std::string_view kRunStopped =
    "folder sync run stopped before it finished; the next run goes on from there";

Result<ScanResult> scan(const std::filesystem::path& root, const JobConfig& job,
                        const StopCheck& stop = {});
// The same, measuring ages from `now` instead of the clock.
Result<ScanResult> scan_at(const std::filesystem::path& root, const JobConfig& job, FileTime now,
                           const StopCheck& stop = {});

// Whether the snapshot's file ids are of the folder being hashed (the source's are): then a
// digest is reused only for the very file it was taken of, not for one rewritten in place
// with its time put back. The other folder's files are judged by size and time alone.
enum class Ids : std::uint8_t { OfAnotherFolder, OfThisFolder };

// Returns the bytes it read and hashed.
Result<std::uint64_t> hash_pass(const std::filesystem::path& root, FileMap& files,
                                const Snapshot& previous, std::uint64_t budget,
                                const StopCheck& stop = {}, Ids ids = Ids::OfAnotherFolder);

Result<Digest> hash_file(const std::filesystem::path& path, const StopCheck& stop = {});

// Whether two listed files are to be treated as different content.
bool differs(const FileEntry& a, const FileEntry& b);

Snapshot to_snapshot(const FileMap& files);

std::string to_hex(const Digest& digest);

// The relative path as a path that is safe to join to a folder: not empty, not absolute, no ".."
// and no leading "." component. Fails with `LanProtocol` "unsafe folder sync path".
Result<std::filesystem::path> checked_relative(std::string_view rel);

// A relative path as people read it (invalid UTF-8 becomes U+FFFD).
std::string display_path(std::string_view rel);

// Whether `name` is one of the working files a copy leaves beside its target
// ("<name>.syncing.<uuid>", ".syncing.partial", ".syncing.partial.blocks").
bool is_working_file_name(std::string_view name);

// Whether `name` is a temporary copy as a run writes it: "<name>.syncing.<uuid v4>", the UUID
// hyphenated and lower-case. A resumable copy's partial file and ledger are not.
bool is_temporary_name(std::string_view name);

// Removes the leftovers a scan of `root` found. Each folder on the way is opened without
// following a link, and only a regular file is removed, so nothing outside `root` can go.
// Best effort: a file that cannot be removed stays, for the next run to try again. Returns
// how many were removed.
std::uint64_t remove_leftovers(const std::filesystem::path& root,
                               const std::vector<std::string>& leftovers);

// Whether a name-pattern of a job's exclude list matches one entry name.
bool matches_exclude(std::string_view pattern, std::string_view name);

}  // namespace tolvarine_core::foldersync
