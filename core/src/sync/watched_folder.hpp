// The shared folder back end: the sync root lives in a local folder that a cloud-drive, NAS or
// removable-drive client keeps in step. Any thread (no state beyond the root's open descriptor
// and four paths); every call blocks on the file system and fails with `Io` carrying the
// system's errno, or a case below. Nothing under the root is reached through a symbolic link: a
// link where a folder or file of the layout belongs fails that call (`Io`, ELOOP). A root whose
// path no longer names the folder held (moved away, replaced, swapped for a link) fails every
// call as unavailable (`Io`, ESTALE); a clip reader looks once, at its first read.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/files.hpp"
#include "sync/backend.hpp"

namespace tolvarine_core::backend {

class WatchedFolder final : public SyncBackend {
 public:
  // Creates the root (and any missing parent) and "clips" and "vv" under it, and holds the root
  // open: a root later moved or swapped for a link is not followed; calls fail until the path
  // names the folder opened again.
  static Result<WatchedFolder> open(const std::filesystem::path& root);
  // Touches nothing on disk: for looking into a folder without creating anything. A root that
  // is not there yet is looked for again by each call.
  static WatchedFolder open_read_only(const std::filesystem::path& root);

  // Publishes the bytes under `target` only if nothing of that name exists (`AlreadyExists`),
  // through a fsynced temporary sibling that is hard-linked into place.
  static Result<void> write_atomic(const std::filesystem::path& target, const FileBytes& bytes);
  // As write_atomic, but renames the temporary onto the target, replacing it (a link there
  // too, never what it points at) atomically, and syncs the folder.
  static Result<void> write_atomic_overwrite(const std::filesystem::path& target,
                                             const FileBytes& bytes);
  // The whole regular file, none when it does not exist, `TooLarge` past `cap`; a symbolic link
  // in its place is refused.
  static Result<std::optional<FileBytes>> read_bytes_at(const std::filesystem::path& path,
                                                        std::uint64_t cap = UINT64_MAX);

  const std::filesystem::path& clips_dir() const { return clips_dir_; }
  const std::filesystem::path& vault_path() const { return vault_path_; }
  const std::filesystem::path& legacy_vault_path() const { return legacy_vault_path_; }
  const std::filesystem::path& vv_dir() const { return vv_dir_; }

  Result<void> put(std::string_view name, const FileBytes& bytes) override;
  Result<void> overwrite_clip(std::string_view name, const FileBytes& bytes) override;
  Result<std::vector<std::string>> list() override;
  // With each entry's inode number as the folder's listing gives it.
  Result<void> list_entries(ClipListing& listing) override;
  Result<FileBytes> get(std::string_view name) override;
  Result<void> remove(std::string_view name) override;
  Result<void> put_watermark(std::string_view device_id, const FileBytes& bytes) override;
  Result<std::vector<Watermark>> list_watermarks() override;
  std::optional<std::filesystem::path> local_clips_dir() const override { return clips_dir_; }
  // Checks the root and opens "clips" once, at the first read; the reads then come from that
  // folder, and tell the status of each file opened.
  std::unique_ptr<ClipReader> clip_reader() override;
  Result<std::optional<FileBytes>> read_root_file(std::string_view rel_path,
                                                  std::uint64_t cap) const override;
  Result<void> write_root_file(std::string_view rel_path, const FileBytes& bytes,
                               RootWrite how) const override;
  std::string shown_root_file(std::string_view rel_path) const override;
  std::optional<std::string_view> older_vault_file() const override;

  // Folders and files of this system's own beside the clips (the outbox of file offers), by
  // root-relative paths it builds itself; reached like everything else, no link followed.
  class FolderEntry;
  // Makes each folder of `rel_dir` that is missing (0777 before the umask).
  Result<void> make_root_dirs(std::string_view rel_dir) const;
  // Visits the regular files directly in the folder `rel_dir` whose names are UTF-8, not
  // ignorable and `wanted`, in the folder's own order, until `visit` answers false. A folder
  // that is not there visits nothing.
  Result<void> scan_root_folder(std::string_view rel_dir,
                                const std::function<bool(std::string_view)>& wanted,
                                const std::function<bool(const FolderEntry&)>& visit) const;
  // Removes a root file; one already gone counts as removed.
  Result<void> remove_root_file(std::string_view rel_path) const;

 private:
  class HeldClips;

  // The root's descriptor: the one held, or one opened for this call when none is.
  struct Root {
    base::Fd owned;
    int fd = -1;
  };

  // The root opened, and which folder it was.
  struct HeldRoot {
    base::Fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  WatchedFolder(const std::filesystem::path& root, std::shared_ptr<const HeldRoot> held);
  static Result<std::shared_ptr<const HeldRoot>> hold(const std::filesystem::path& root);
  std::filesystem::path root_file(std::string_view rel_path) const;
  Result<Root> root() const;
  Result<base::Fd> open_sub(const char* name, const std::filesystem::path& shown,
                            std::string_view verb = "open ") const;
  static Result<void> publish_path(const std::filesystem::path& target, const FileBytes& bytes,
                                   bool replace);

  std::shared_ptr<const HeldRoot> held_;
  std::filesystem::path clips_dir_;
  std::filesystem::path vault_path_;
  std::filesystem::path legacy_vault_path_;
  std::filesystem::path vv_dir_;
};

// A file met by `WatchedFolder::scan_root_folder`, valid during its visit only.
class WatchedFolder::FolderEntry {
 public:
  FolderEntry(int dir, std::string_view name, const std::filesystem::path& shown)
      : dir_(dir), name_(name), shown_(shown) {}
  std::string_view name() const { return name_; }
  // Its size as its status tells, the entry itself (not a link's target).
  Result<std::uint64_t> size() const;
  // The whole file; `TooLarge` past `cap`, `NotFound` once it is gone, and a link put in its
  // place meanwhile is refused.
  Result<FileBytes> read(std::uint64_t cap) const;

 private:
  int dir_;
  std::string_view name_;
  const std::filesystem::path& shown_;
};

}  // namespace tolvarine_core::backend
