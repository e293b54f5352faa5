// The file operations of a folder sync run, each so that no destination file is ever half
// written or silently replaced: `safe_copy` copies through a temporary sibling that is checked
// against the source and flushed before it takes the target's name (large files through
// `resumable_copy`, which keeps 4 MiB blocks and a ledger across attempts); archive and rename
// claim names that must still be free. A run of many small copies splits `safe_copy` into its
// parts (`prepare_copy`, `stage_copy`, one `flush_file_system` for the lot, `claim_staged`), so
// that one flush stands for hundreds of files. Every path is a folder of the job joined with a
// relative path that passed `checked_relative`, and every directory written into is proved to
// lie inside its folder. Blocking calls on the job's thread. Failures: `Io` from the system,
// `LanProtocol` with a fixed sentence, `MalformedClip` "bad file name", `AlreadyExists` with the
// relative path.
//
// Working files beside a target (the scan never lists them):
//   <name>.syncing.<uuid v4>           a small copy, or a ledger, being written
//   <name>.syncing.partial             a resumable copy's blocks so far
//   <name>.syncing.partial.blocks      its ledger: {"v":1,"size":N,"mtime_ms":T,"block":4194304,
//                                       "hashes":["<64 hex>",...]} one digest per block written
// Neither the partial file nor its ledger is flushed while the copy runs: after a power cut the
// ledger may list blocks the disk lost, and that is why a resume re-hashes every block it keeps.
#pragma once

#include <sys/stat.h>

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
#include "foldersync/scan.hpp"

namespace tolvarine_core::foldersync {

// Files of this size or more are copied resumably.
inline constexpr std::uint64_t kResumableMinBytes = 16'777'216;
inline constexpr std::uint64_t kBlockBytes = 4'194'304;

struct CopyOutcome {
  std::uint64_t bytes = 0;          // written in this attempt
  std::uint64_t resumed_bytes = 0;  // kept from an earlier attempt, verified
  // False when the copy was done but its target had changed meanwhile: the work is kept
  // beside it for the next attempt, the target left as it was.
  bool claimed = true;
  bool operator==(const CopyOutcome&) const = default;
};

// Asked once a long copy is complete and durable, right before it takes its target's name:
// whether the target is still what the caller planned to replace (or still free).
using MayClaim = std::function<Result<bool>()>;

// Where tests and the run's owner look into a long copy.
struct CopyHooks {
  // After each block of a resumable copy is written and recorded in the ledger, with the number
  // of blocks the ledger now lists.
  std::function<void(std::uint64_t blocks)> after_block = {};
  // After a copy has taken the source's size and time and opened it, before it reads a byte:
  // where tests change a source in the middle of a copy.
  std::function<void()> source_opened = {};
  // Stands in for syncfs(2) on the descriptor, returning 0 or an errno: where tests make the
  // flush of a batch fail. Called on whichever thread finishes the batch.
  std::function<int(int fd)> sync_file_system = {};
  // Before an execution flushes a directory whose names it claimed, returning 0 or an errno:
  // where tests make that flush fail and see that a moved file's source is still there.
  std::function<int(const std::filesystem::path& dir)> sync_directory = {};
  // Asked before each step of an execution and each block a resumable copy verifies or writes:
  // true stops the run there with `kRunStopped`. What is done stays done; a resumable copy
  // keeps its blocks. A stop must not wait for a 64 GiB file.
  std::function<bool()> stop_requested = {};
  // After each step and each block, on the execution's thread: the steps settled and the bytes
  // copied so far (kept blocks of a resumed copy included).
  std::function<void(std::uint64_t steps_done, std::uint64_t bytes_done)> progress = {};
};

struct BlockLedger {
  std::uint32_t v = 1;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  std::uint64_t block = kBlockBytes;
  std::vector<std::string> hashes;
  // Which file the blocks came from (inode, then modification and change times in ns):
  // a source rewritten in place with its size and time restored is not taken for the one
  // copied. Empty in a ledger written without it, which is then judged by size and time.
  std::string source;
  bool operator==(const BlockLedger&) const = default;
};

// What one execution has proved about its folders, for its later copies to reuse: each
// folder's resolved path, and the directories already shown to lie inside it (trusted again
// only while the same path still names the same directory).
class InsideProofs {
 public:
  Result<std::filesystem::path> real_root(const std::filesystem::path& root);
  // Whether `dir` was proved to lie inside `root` and still names the directory it named then.
  bool proven(const std::filesystem::path& root, const std::filesystem::path& dir) const;
  void prove(const std::filesystem::path& root, const std::filesystem::path& dir);

 private:
  struct Id {
    dev_t dev;
    ino_t ino;
  };
  // By the paths' bytes: comparing paths component by component costs more than the stat.
  std::map<std::string, std::filesystem::path, std::less<>> roots_;
  std::map<std::string, std::map<std::string, Id, std::less<>>, std::less<>> dirs_;
};

// `replace`: rename over an existing target; otherwise the target name must still be free.
// Prepares, stages with a flush of the one file, claims and flushes the directory; or copies
// resumably from 16 MiB on.
Result<CopyOutcome> safe_copy(const std::filesystem::path& source_root,
                              const std::filesystem::path& destination_root, std::string_view rel,
                              bool replace, const CopyHooks& hooks = {});

// A copy whose checks passed: the source is a regular file inside its folder, and the
// target's parent exists inside its folder.
struct PreparedCopy {
  std::filesystem::path source;
  std::filesystem::path destination;
  struct stat source_meta {};
  bool resumable() const {
    return static_cast<std::uint64_t>(source_meta.st_size) >= kResumableMinBytes;
  }
};

Result<PreparedCopy> prepare_copy(const std::filesystem::path& source_root,
                                  const std::filesystem::path& destination_root,
                                  std::string_view rel, InsideProofs* proofs = nullptr);

// `Later`: the caller makes a staged file durable (`flush_file_system`) before its claim.
enum class Flush : std::uint8_t { Now, Later };

// A small copy written to a temporary sibling of its target and checked against its source,
// not yet named. Dropping it deletes the temporary file unless it was claimed.
class StagedCopy {
 public:
  StagedCopy() = default;
  ~StagedCopy();
  StagedCopy(StagedCopy&& other) noexcept;
  StagedCopy& operator=(StagedCopy&& other) noexcept;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;

  const std::filesystem::path& temp() const { return temp_; }
  const PreparedCopy& prepared() const { return prepared_; }
  std::uint64_t bytes() const { return bytes_; }
  // The file system the temporary file is on: the one to flush before it is claimed.
  dev_t device() const { return device_; }

 private:
  friend Result<StagedCopy> stage_copy(PreparedCopy, Flush, const CopyHooks&);
  friend Result<void> claim_staged(StagedCopy&, std::string_view, bool);
  void remove() noexcept;

  PreparedCopy prepared_;
  std::filesystem::path temp_;  // empty once claimed
  std::uint64_t bytes_ = 0;
  dev_t device_ = 0;
};

Result<StagedCopy> stage_copy(PreparedCopy prepared, Flush flush, const CopyHooks& hooks);

// Gives a durable staged copy its target's name (see `safe_copy` for `replace`); the directory
// is not flushed.
Result<void> claim_staged(StagedCopy& staged, std::string_view rel, bool replace);

// Makes everything written to the file system that holds `path` durable.
Result<void> flush_file_system(const std::filesystem::path& path, const CopyHooks& hooks = {});

// Makes the entries of a directory (names claimed or removed in it) durable.
Result<void> flush_directory(const std::filesystem::path& dir);

Result<CopyOutcome> resumable_copy(const std::filesystem::path& source,
                                   const std::filesystem::path& destination,
                                   const struct stat& source_meta, std::string_view rel,
                                   bool replace, const CopyHooks& hooks = {},
                                   const MayClaim& may_claim = {});

Result<void> write_ledger(const std::filesystem::path& path, const BlockLedger& ledger);
// The ledger in `text`, if it is one (any key order, unknown keys ignored).
std::optional<BlockLedger> parse_ledger(std::string_view text);

// Moves the file into the archive folder under the first free name (rel, rel.2, rel.3, ...).
Result<void> archive_file(const std::filesystem::path& root, std::string_view archive_folder,
                          std::string_view rel);

// Archives, or deletes when the job allows deletes; false when the job allows neither.
Result<bool> archive_or_remove(const std::filesystem::path& root, std::string_view rel,
                               const JobConfig& job);

// Never replaces a file at `to`: a name taken since the scan fails with `AlreadyExists`.
Result<void> rename_inside(const std::filesystem::path& root, std::string_view from,
                           std::string_view to);

// Creates the parent of `path` and proves it lies inside `root`, before and after creating.
Result<void> ensure_parent_inside(const std::filesystem::path& root,
                                  const std::filesystem::path& path,
                                  InsideProofs* proofs = nullptr);

// "<name>.syncing.<uuid>" beside `path`.
Result<std::filesystem::path> unique_sibling(const std::filesystem::path& path);

}  // namespace tolvarine_core::foldersync
