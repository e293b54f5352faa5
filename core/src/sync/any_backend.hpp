// One handle on a sync medium, whichever it is: owns a back end, offers every storage operation
// of it, and is the `VaultStore` of confirmed vault writes over the medium's vault file (`load`
// reads it afresh, `publish` replaces it). Threads and failures are those of the back end it
// holds; `settle` sleeps on the caller's thread.
#pragma once

#include <chrono>
#include <concepts>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/clock.hpp"
#include "sync/backend.hpp"
#include "vault/rotation.hpp"

namespace tolvarine_core::backend {

// How long a confirmed vault write waits before its last read-back (`AnyBackend::settle`).
// A writer elsewhere takes a read, a sealing and one write to land a stale copy; this covers
// that with a wide margin on a loaded machine and costs a user action no noticeable time.
inline constexpr std::chrono::milliseconds kVaultSettle{300};

class AnyBackend final : public SyncBackend, public rotation::VaultStore {
 public:
  // `clock` outlives the handle; tests pass a fake one so that no settle sleeps for real.
  explicit AnyBackend(std::unique_ptr<SyncBackend> medium, base::Clock& clock);
  template <std::derived_from<SyncBackend> B>
  requires(!std::same_as<B, AnyBackend>)
      AnyBackend(B medium, base::Clock& clock)  // NOLINT: any back end is one
      : AnyBackend(std::make_unique<B>(std::move(medium)), clock) {}

  Result<void> put(std::string_view name, const FileBytes& bytes) override;
  Result<void> overwrite_clip(std::string_view name, const FileBytes& bytes) override;
  Result<std::vector<std::string>> list() override;
  Result<void> list_entries(ClipListing& listing) override {
    return medium_->list_entries(listing);
  }
  Result<FileBytes> get(std::string_view name) override;
  Result<void> remove(std::string_view name) override;
  Result<void> put_watermark(std::string_view device_id, const FileBytes& bytes) override;
  Result<std::vector<Watermark>> list_watermarks() override;
  std::optional<std::filesystem::path> local_clips_dir() const override;
  std::unique_ptr<ClipReader> clip_reader() override { return medium_->clip_reader(); }
  Result<std::optional<FileBytes>> read_root_file(std::string_view rel_path,
                                                  std::uint64_t cap) const override;
  Result<void> write_root_file(std::string_view rel_path, const FileBytes& bytes,
                               RootWrite how) const override;
  std::string shown_root_file(std::string_view rel_path) const override;
  std::optional<std::string_view> older_vault_file() const override;
  Result<std::optional<TaggedFile>> read_root_file_tagged(std::string_view rel_path,
                                                          std::uint64_t cap) const override;
  Result<void> replace_root_file(std::string_view rel_path, const FileBytes& bytes,
                                 std::string_view tag) const override;
  // The clock given at construction.
  base::Clock& clock() const override { return *clock_; }

  // `NoVault` when the medium holds no vault file. Remembers, for the calling thread, the
  // medium's tag of the version read.
  Result<vault::VaultFileV3> load() override;
  // Replaces only the version this thread's last `load` read, where the medium tells versions
  // apart (WebDAV): `VaultWriteLost`, nothing written, when another writer replaced it since;
  // the confirmed write then loads again. Without a tag (a folder, no load before) it replaces
  // whatever is there. Per thread, so confirmed writes sharing this handle never borrow each
  // other's tag.
  Result<void> publish(const vault::VaultFileV3& vault) override;
  // Waits kVaultSettle on the clock, on the caller's thread, which holds no lock (the
  // confirmed writes take none): long enough for a device on the same medium that read the
  // vault just before our publish to land its own write.
  void settle() override;

 private:
  struct ReadTags {
    std::mutex mu;
    // One entry per thread that loaded and has not published since: a handful.
    std::unordered_map<std::thread::id, std::string> by_thread;
  };

  std::unique_ptr<SyncBackend> medium_;
  base::Clock* clock_;
  std::unique_ptr<ReadTags> tags_ = std::make_unique<ReadTags>();  // keeps the handle movable
};

}  // namespace tolvarine_core::backend
