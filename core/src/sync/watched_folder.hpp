// The shared folder back end: the sync root lives in a local folder that a cloud-drive, NAS or
// removable-drive client keeps in step. Any thread (no state beyond four paths); every call
// blocks on the file system and fails with `Io` carrying the system's errno, or a case below.
#pragma once

#include <filesystem>
#include <optional>

#include "sync/backend.hpp"

namespace tolvarine_core::backend {

class WatchedFolder final : public SyncBackend {
 public:
  // Creates "clips" and "vv" (and any missing parent) under the root.
  static Result<WatchedFolder> open(const std::filesystem::path& root);
  // Touches nothing on disk: for looking into a folder without creating anything.
  static WatchedFolder open_read_only(const std::filesystem::path& root);

  // Publishes the bytes under `target` only if nothing of that name exists (`AlreadyExists`),
  // through a fsynced temporary sibling that is hard-linked into place.
  static Result<void> write_atomic(const std::filesystem::path& target, const FileBytes& bytes);
  // As write_atomic, but renames the temporary onto the target, replacing it atomically.
  static Result<void> write_atomic_overwrite(const std::filesystem::path& target,
                                             const FileBytes& bytes);
  // The whole regular file, none when it does not exist, `TooLarge` past `cap`.
  static Result<std::optional<FileBytes>> read_bytes_at(const std::filesystem::path& path,
                                                        std::uint64_t cap = UINT64_MAX);

  const std::filesystem::path& clips_dir() const { return clips_dir_; }
  const std::filesystem::path& vault_path() const { return vault_path_; }
  const std::filesystem::path& legacy_vault_path() const { return legacy_vault_path_; }
  const std::filesystem::path& vv_dir() const { return vv_dir_; }

  Result<void> put(std::string_view name, const FileBytes& bytes) override;
  Result<void> overwrite_clip(std::string_view name, const FileBytes& bytes) override;
  Result<std::vector<std::string>> list() override;
  Result<FileBytes> get(std::string_view name) override;
  Result<void> remove(std::string_view name) override;
  Result<void> put_watermark(std::string_view device_id, const FileBytes& bytes) override;
  Result<std::vector<Watermark>> list_watermarks() override;
  std::optional<std::filesystem::path> local_clips_dir() const override { return clips_dir_; }
  Result<std::optional<FileBytes>> read_root_file(std::string_view rel_path,
                                                  std::uint64_t cap) const override;
  Result<void> write_root_file(std::string_view rel_path, const FileBytes& bytes,
                               RootWrite how) const override;
  std::string shown_root_file(std::string_view rel_path) const override;
  std::optional<std::string_view> older_vault_file() const override;

 private:
  explicit WatchedFolder(const std::filesystem::path& root);
  std::filesystem::path root_file(std::string_view rel_path) const;

  std::filesystem::path clips_dir_;
  std::filesystem::path vault_path_;
  std::filesystem::path legacy_vault_path_;
  std::filesystem::path vv_dir_;
};

}  // namespace tolvarine_core::backend
