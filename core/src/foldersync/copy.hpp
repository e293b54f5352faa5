// The file operations of a folder sync run, each so that no destination file is ever half
// written or silently replaced: `safe_copy` copies through a temporary sibling that is checked
// against the source before it takes the target's name (large files through `resumable_copy`,
// which keeps 4 MiB blocks and a ledger across attempts); archive and rename claim names that
// must still be free. Every path is a folder of the job joined with a relative path that passed
// `checked_relative`, and every directory written into is proved to lie inside its folder.
// Blocking calls on the job's thread. Failures: `Io` from the system, `LanProtocol` with a fixed
// sentence, `MalformedClip` "bad file name", `AlreadyExists` with the relative path.
//
// Working files beside a target (the scan never lists them):
//   <name>.syncing.<uuid v4>           a small copy, or a ledger, being written
//   <name>.syncing.partial             a resumable copy's blocks so far
//   <name>.syncing.partial.blocks      its ledger: {"v":1,"size":N,"mtime_ms":T,"block":4194304,
//                                       "hashes":["<64 hex>",...]} one digest per block written
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "foldersync/job.hpp"

namespace tolvarine_core::foldersync {

// Files of this size or more are copied resumably.
inline constexpr std::uint64_t kResumableMinBytes = 16'777'216;
inline constexpr std::uint64_t kBlockBytes = 4'194'304;

struct CopyOutcome {
  std::uint64_t bytes = 0;          // written in this attempt
  std::uint64_t resumed_bytes = 0;  // kept from an earlier attempt, verified
  bool operator==(const CopyOutcome&) const = default;
};

// Where tests and the run's owner look into a long copy.
struct CopyHooks {
  // After each block of a resumable copy is written, flushed and recorded in the ledger, with
  // the number of blocks the ledger now lists.
  std::function<void(std::uint64_t blocks)> after_block;
  // After a copy has taken the source's size and time and opened it, before it reads a byte:
  // where tests change a source in the middle of a copy.
  std::function<void()> source_opened;
};

struct BlockLedger {
  std::uint32_t v = 1;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  std::uint64_t block = kBlockBytes;
  std::vector<std::string> hashes;
  bool operator==(const BlockLedger&) const = default;
};

// `replace`: rename over an existing target; otherwise the target name must still be free.
Result<CopyOutcome> safe_copy(const std::filesystem::path& source_root,
                              const std::filesystem::path& destination_root, std::string_view rel,
                              bool replace, const CopyHooks& hooks = {});

Result<CopyOutcome> resumable_copy(const std::filesystem::path& source,
                                   const std::filesystem::path& destination,
                                   const struct stat& source_meta, std::string_view rel,
                                   bool replace, const CopyHooks& hooks = {});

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
                                  const std::filesystem::path& path);

// "<name>.syncing.<uuid>" beside `path`.
Result<std::filesystem::path> unique_sibling(const std::filesystem::path& path);

// Deletes `path` and makes the deletion durable (fsync of its directory).
Result<void> remove_file_durably(const std::filesystem::path& path);

}  // namespace tolvarine_core::foldersync
