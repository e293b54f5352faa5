// The outbox: sends that wait for their recipient, one small JSON file each in the file-transfer
// state folder, so that they outlive a restart. The store is only the folder: no cache, no lock;
// each save replaces an entry's file whole. Any thread; one writer of an entry at a time.
// Failures: `Api` "invalid outbox id" for an id that could name another file (nothing touched),
// `Io` and `Json` errors otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "settings/app_paths.hpp"

namespace tolvarine_desktop::transfers {

using tolvarine_core::Result;

struct OutboxEntry {
  std::string id;  // the send's transfer id, which also names the file
  std::string to_email;
  std::vector<std::string> paths;  // the files to send, in the order chosen
  std::uint64_t queued_at_ms = 0;
  std::uint32_t attempts = 0;
  bool operator==(const OutboxEntry&) const = default;
};

// 1 to 64 ASCII letters, digits, "-" and "_".
bool is_valid_outbox_id(std::string_view id);

// 16 random bytes as 32 lower-case hexadecimal digits.
Result<std::string> generate_transfer_id(
    tolvarine_core::base::RandomSource& random = tolvarine_core::base::system_random());

// The local data directory's "filesend_state", shared with the resume records; none when the
// platform names no such directory.
std::optional<std::filesystem::path> filesend_state_dir(const settings::AppPaths& paths);

class OutboxStore {
 public:
  // Makes the folder (0700, parents as needed); none when it cannot be had.
  static std::optional<OutboxStore> open(const std::filesystem::path& dir);

  Result<std::filesystem::path> path_for(std::string_view id) const;
  // Pretty-printed (two spaces), keys in the order of the record, file mode 0600.
  Result<void> save(const OutboxEntry& entry) const;
  // None for a missing file.
  Result<std::optional<OutboxEntry>> load(std::string_view id) const;
  // A missing file is no error.
  Result<void> remove(std::string_view id) const;
  // Every readable entry, oldest queued first; other files, and entries that do not read, stay
  // on disk unmentioned.
  Result<std::vector<OutboxEntry>> load_all() const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit OutboxStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace tolvarine_desktop::transfers
