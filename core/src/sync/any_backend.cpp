#include "sync/any_backend.hpp"

#include <utility>

#include "sync/vault_medium.hpp"

namespace tolvarine_core::backend {

AnyBackend::AnyBackend(std::unique_ptr<SyncBackend> medium, base::Clock& clock)
    : medium_(std::move(medium)), clock_(&clock) {}

Result<void> AnyBackend::put(std::string_view name, const FileBytes& bytes) {
  return medium_->put(name, bytes);
}
Result<void> AnyBackend::overwrite_clip(std::string_view name, const FileBytes& bytes) {
  return medium_->overwrite_clip(name, bytes);
}
Result<std::vector<std::string>> AnyBackend::list() { return medium_->list(); }
Result<FileBytes> AnyBackend::get(std::string_view name) { return medium_->get(name); }
Result<void> AnyBackend::remove(std::string_view name) { return medium_->remove(name); }
Result<void> AnyBackend::put_watermark(std::string_view device_id, const FileBytes& bytes) {
  return medium_->put_watermark(device_id, bytes);
}
Result<std::vector<Watermark>> AnyBackend::list_watermarks() { return medium_->list_watermarks(); }
std::optional<std::filesystem::path> AnyBackend::local_clips_dir() const {
  return medium_->local_clips_dir();
}
Result<std::optional<FileBytes>> AnyBackend::read_root_file(std::string_view rel_path,
                                                            std::uint64_t cap) const {
  return medium_->read_root_file(rel_path, cap);
}
Result<void> AnyBackend::write_root_file(std::string_view rel_path, const FileBytes& bytes,
                                         RootWrite how) const {
  return medium_->write_root_file(rel_path, bytes, how);
}
std::string AnyBackend::shown_root_file(std::string_view rel_path) const {
  return medium_->shown_root_file(rel_path);
}
std::optional<std::string_view> AnyBackend::older_vault_file() const {
  return medium_->older_vault_file();
}

Result<vault::VaultFileV3> AnyBackend::load() {
  TVR_TRY(std::optional<vault::VaultFileV3> record, load_vault_v3(*this));
  if (!record) return fail(Case::NoVault);
  return std::move(*record);
}

Result<void> AnyBackend::publish(const vault::VaultFileV3& vault) {
  return overwrite_vault_v3(*this, vault);
}

void AnyBackend::settle() { clock_->sleep_for(kVaultSettle); }

}  // namespace tolvarine_core::backend
