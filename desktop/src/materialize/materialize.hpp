// Received file sets and images written as private files (0600 in a 0700 folder) so that
// their paths can go on the clipboard, and the sweep that removes them after 15 minutes.
// materialize* run on the sync thread, sweep on a worker at the same time: names never collide
// and creation is exclusive, so no lock is needed. Failures are Io errors (with the system's
// text) or Platform errors with a text shown as it stands; sweep never fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvarine_desktop::materialize {

using tolvarine_core::Result;

// One file of a received set: the name as the sender gave it, and its bytes.
struct NamedBytes {
  std::string name;
  std::string_view bytes;
};

inline constexpr std::chrono::seconds kSweepAge{900};
inline constexpr std::string_view kScreenshotName = "Tolvarine Screenshot.png";

// Creates missing parents with the default mode, then the folder itself as 0700; an existing
// folder is set to 0700. An Io error naming the step and the path.
Result<void> create_private_dir(const std::filesystem::path& dir);

class Materializer {
 public:
  // `data_dir` is the per-user local data directory, settings::AppPaths::files_data_home
  // (nothing: there is none).
  explicit Materializer(std::optional<std::filesystem::path> data_dir)
      : data_dir_(std::move(data_dir)) {}

  // <data>/tolvarine/materialized, prepared; nothing when it cannot be.
  std::optional<std::filesystem::path> dir() const;

  // Without a data directory: Platform "No place to write files on this system."; a refused
  // name: Platform "a file in this clip has an unsafe name" (the files before it stay).
  Result<std::vector<std::filesystem::path>> materialize(std::span<const NamedBytes> entries) const;
  // Without a data directory: Platform "No place to write the image on this system."
  Result<std::filesystem::path> materialize_png(std::string_view png) const;
  // Regular files modified before now - max_age are removed; the count removed.
  std::size_t sweep(std::chrono::seconds max_age, std::chrono::system_clock::time_point now) const;

 private:
  std::optional<std::filesystem::path> data_dir_;
};

// Where cloud clients can evict file contents this would pin sealed clips locally; Linux has
// no such operation, so it only looks.
void keep_clips_local(const std::filesystem::path& folder);

}  // namespace tolvarine_desktop::materialize
