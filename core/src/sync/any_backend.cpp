/*
 * Passes storage calls on to the one back end it owns and adds the steps of a confirmed vault
 * write on top. `load` files the version tag it read under the calling thread, and `publish` takes
 * that tag out again and sends it with the replacement, so the two belong on the same thread, in
 * that order. The tag map is shared between threads; its mutex is held only while the map is
 * touched, not during calls to the medium.
 */
#include "sync/any_backend.hpp"

#include <utility>

#include "sync/vault_medium.hpp"

namespace tolvarine_core::backend {

// Takes over the medium, which must not be null: the forwarding calls dereference it unchecked.
// The clock is only pointed to.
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
Result<std::optional<TaggedFile>> AnyBackend::read_root_file_tagged(std::string_view rel_path,
                                                                    std::uint64_t cap) const {
  return medium_->read_root_file_tagged(rel_path, cap);
}
Result<void> AnyBackend::replace_root_file(std::string_view rel_path, const FileBytes& bytes,
                                           std::string_view tag) const {
  return medium_->replace_root_file(rel_path, bytes, tag);
}

Result<vault::VaultFileV3> AnyBackend::load() {
  auto record = load_vault_v3_tagged(*this);
  {
    // A failed load leaves no tag behind for a later publish to send.
    std::lock_guard lock(tags_->mu);
    // The outer test is whether the read worked, the inner one whether a vault file was there. A
    // missing file drops an earlier tag too, or a later publish would insist on a version that is
    // gone.
    if (record && *record)
      tags_->by_thread[std::this_thread::get_id()] = (*record)->tag;
    else
      tags_->by_thread.erase(std::this_thread::get_id());
  }
  if (!record) return fail(std::move(record).error());
  if (!*record) return fail(Case::NoVault);
  return std::move((*record)->record);
}

Result<void> AnyBackend::publish(const vault::VaultFileV3& vault) {
  std::string tag;
  {
    // Used once: after this write the file is another version, which the next load tags.
    std::lock_guard lock(tags_->mu);
    // With no entry the tag stays empty. After one load and two publishes in a row, the first
    // publish sends the tag and the second sends none.
    if (auto it = tags_->by_thread.find(std::this_thread::get_id()); it != tags_->by_thread.end()) {
      tag = std::move(it->second);
      tags_->by_thread.erase(it);
    }
  }
  // The lock is released by now, so a slow write holds up no other thread's load or publish.
  return replace_vault_v3(*this, vault, tag);
}

void AnyBackend::settle() { clock_->sleep_for(kVaultSettle); }

}  // namespace tolvarine_core::backend
