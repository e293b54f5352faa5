// The closed set of storage back ends the engine runs over: a shared folder or a WebDAV server.
// Forwards every operation to its case; usable directly or as a `SyncBackend&`. Threads and
// failures are those of the case it holds. It is also the `VaultStore` of confirmed vault writes
// (vault_medium.cpp): `load` reads the vault file afresh, `publish` replaces it.
#pragma once

#include <variant>

#include "sync/backend.hpp"
#include "sync/watched_folder.hpp"
#include "sync/webdav.hpp"
#include "vault/rotation.hpp"

namespace tolvarine_core::backend {

class AnyBackend final : public SyncBackend, public rotation::VaultStore {
 public:
  AnyBackend(WatchedFolder folder) : impl_(std::move(folder)) {}  // NOLINT: a case is a backend
  AnyBackend(webdav::WebDav dav) : impl_(std::move(dav)) {}       // NOLINT

  WatchedFolder* folder() { return std::get_if<WatchedFolder>(&impl_); }
  const WatchedFolder* folder() const { return std::get_if<WatchedFolder>(&impl_); }
  webdav::WebDav* webdav() { return std::get_if<webdav::WebDav>(&impl_); }
  const webdav::WebDav* webdav() const { return std::get_if<webdav::WebDav>(&impl_); }

  Result<void> put(std::string_view name, const Bytes& bytes) override;
  Result<void> overwrite_clip(std::string_view name, const Bytes& bytes) override;
  Result<std::vector<std::string>> list() override;
  Result<Bytes> get(std::string_view name) override;
  Result<void> remove(std::string_view name) override;
  Result<void> put_watermark(std::string_view device_id, const Bytes& bytes) override;
  Result<std::vector<Watermark>> list_watermarks() override;
  std::optional<std::filesystem::path> local_clips_dir() const override;

  // `NoVault` when the medium holds no vault file.
  Result<vault::VaultFileV3> load() override;
  Result<void> publish(const vault::VaultFileV3& vault) override;
  // Waits kVaultSettle: long enough for a device on the same medium that read the vault just
  // before our publish to land its own write.
  void settle() override;

 private:
  SyncBackend& active();
  const SyncBackend& active() const;
  std::variant<WatchedFolder, webdav::WebDav> impl_;
};

}  // namespace tolvarine_core::backend
