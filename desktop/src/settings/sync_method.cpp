/*
 * Maps sync methods to their settings keys and back by position in one table, and keeps text that
 * matches no key.
 */
#include "settings/sync_method.hpp"

#include <array>
#include <utility>

namespace tolvarine_desktop::settings {
namespace {

// In the order of the enumeration.
constexpr std::array<std::string_view, 3> kKeys = {"folder", "webdav", "lan_only"};

}  // namespace

std::string_view name_of(SyncMethod m) {
  // A value outside the enumeration, such as 3, makes at() throw std::out_of_range.
  return kKeys.at(static_cast<std::size_t>(m));
}

std::optional<SyncMethod> sync_method_from_key(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (key == kKeys[i]) return static_cast<SyncMethod>(i);
  }
  return std::nullopt;
}

SyncModeSetting SyncModeSetting::from_key(std::string key) {
  SyncModeSetting s;
  s.method_ = sync_method_from_key(key);
  // "webdav" matches index 1 and leaves other_ empty; "lan" matches nothing and is kept here, so
  // key() returns it unchanged.
  if (!s.method_) s.other_ = std::move(key);
  return s;
}

std::string SyncModeSetting::key() const {
  return method_ ? std::string(name_of(*method_)) : other_;
}

std::optional<std::string> SyncModeSetting::unknown_key() const {
  if (method_ || other_.empty()) return std::nullopt;
  return other_;
}

}  // namespace tolvarine_desktop::settings
