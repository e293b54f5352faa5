#include "sync/any_backend.hpp"

namespace tolvarine_core::backend {

SyncBackend& AnyBackend::active() {
  return std::visit([](auto& b) -> SyncBackend& { return b; }, impl_);
}
const SyncBackend& AnyBackend::active() const {
  return std::visit([](const auto& b) -> const SyncBackend& { return b; }, impl_);
}

Result<void> AnyBackend::put(std::string_view name, const Bytes& bytes) {
  if (auto* f = folder()) {
    TVR_TRY_VOID(check_entry_name(name));
    return WatchedFolder::write_atomic(f->clips_dir() / std::string(name), bytes);
  }
  return active().put(name, bytes);
}
Result<void> AnyBackend::overwrite_clip(std::string_view name, const Bytes& bytes) {
  return active().overwrite_clip(name, bytes);
}
Result<std::vector<std::string>> AnyBackend::list() { return active().list(); }
Result<Bytes> AnyBackend::get(std::string_view name) { return active().get(name); }
Result<void> AnyBackend::remove(std::string_view name) { return active().remove(name); }
Result<void> AnyBackend::put_watermark(std::string_view device_id, const Bytes& bytes) {
  return active().put_watermark(device_id, bytes);
}
Result<std::vector<Watermark>> AnyBackend::list_watermarks() { return active().list_watermarks(); }
std::optional<std::filesystem::path> AnyBackend::local_clips_dir() const {
  return active().local_clips_dir();
}

}  // namespace tolvarine_core::backend
