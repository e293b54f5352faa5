// Turning two folder listings into ordered steps: the one-way plan (with renames recognised
// against the previous snapshot) and the two-way plan (each path compared three ways against the
// snapshot). Pure: reads nothing on disk, never fails. Where a path changed kind (a file became
// a folder or back), the deletions standing where a new file must land come before the copies,
// and are never taken for renames.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foldersync/job.hpp"
#include "foldersync/scan.hpp"

namespace tolvarine_core::foldersync {

struct Action {
  enum class Kind : std::uint8_t { Copy, Update, Delete, Skip, Rename };
  Kind kind = Kind::Copy;
  std::string path;  // Rename: the `from` path
  std::string to;    // Rename only
  bool operator==(const Action&) const = default;
};

struct TwoWayAction {
  enum class Kind : std::uint8_t {
    ToDestination,
    ToSource,
    DeleteDestination,
    DeleteSource,
    Conflict,
    Unstable,
    RenameDestination,
    RenameSource
  };
  Kind kind = Kind::ToDestination;
  std::string path;  // renames: the `from` path
  std::string to;    // renames only
  bool operator==(const TwoWayAction&) const = default;
};

// (from, to) pairs.
using RenamePairs = std::vector<std::pair<std::string, std::string>>;

// Smaller files are never treated as renamed: too many small files share content.
inline constexpr std::uint64_t kRenameMinBytes = 1024;

std::vector<Action> plan(const FileMap& source, const std::vector<std::string>& source_unstable,
                         const FileMap& destination, SyncMode mode);

// `holder`, where given, is the side whose file at a deleted path would be renamed: it must
// still hold the content the snapshot knew, or the rename would carry other bytes to the new
// name.
RenamePairs detect_renames(const std::vector<std::string>& deleted,
                           const std::vector<std::string>& copied, const Snapshot& previous,
                           const FileMap& source, const FileMap* holder = nullptr);

std::vector<Action> plan_with_prev(const Snapshot& previous, const FileMap& source,
                                   const std::vector<std::string>& source_unstable,
                                   const FileMap& destination, SyncMode mode);

std::vector<TwoWayAction> plan_two_way(const Snapshot& previous, const FileMap& source,
                                       const std::vector<std::string>& source_unstable,
                                       const FileMap& destination,
                                       const std::vector<std::string>& destination_unstable);

// For logs and test output: "copy a.txt", "rename a.bin -> b.bin".
std::string describe(const Action& action);
std::string describe(const TwoWayAction& action);

}  // namespace tolvarine_core::foldersync
