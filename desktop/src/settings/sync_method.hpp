// The sync method: which medium keeps this user's clips in step, by its key in the settings file
// and in the mode events peers exchange ("folder", "webdav", "lan_only"). The key is read and
// written only here; everything else compares the method. Plain values, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarine_desktop::settings {

enum class SyncMethod : std::uint8_t { Folder, Webdav, LanOnly };

std::string_view name_of(SyncMethod m);
// The method whose key is exactly `key` (case-sensitive, no trimming); none for any other text.
std::optional<SyncMethod> sync_method_from_key(std::string_view key);

// The saved method: one of the three, nothing (files older than the key hold ""), or a key this
// build does not know, kept as it was read so that a save writes it back and the status shows it.
class SyncModeSetting {
 public:
  SyncModeSetting() = default;
  SyncModeSetting(SyncMethod method) : method_(method) {}  // NOLINT: a method is a setting

  static SyncModeSetting from_key(std::string key);
  // The text saved and shown: the method's key, the unknown key as read, or "".
  std::string key() const;

  std::optional<SyncMethod> method() const { return method_; }
  bool empty() const { return !method_ && other_.empty(); }
  // A key this build does not know, as read; none otherwise.
  std::optional<std::string> unknown_key() const;

  bool operator==(const SyncModeSetting&) const = default;
  bool operator==(SyncMethod method) const { return method_ == method; }

 private:
  std::optional<SyncMethod> method_;
  std::string other_;  // set only when `method_` is not
};

}  // namespace tolvarine_desktop::settings
