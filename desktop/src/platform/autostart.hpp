// Launch at login through the XDG autostart folder: "tolvarine.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), starting our own binary with no
// arguments. Behind an interface so that the settings commands can be tested against one that
// fails. Any thread; every call reads the environment afresh. Errors are `Io` (or `Message`
// when no configuration folder can be named) with the path in their text.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Result;

inline constexpr const char* kAutostartFileName = "tolvarine.desktop";

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;  // nothing to remove is success
  virtual Result<bool> is_enabled() = 0;
};

class XdgAutostart final : public Autostart {
 public:
  // `program`: what the entry starts; none: this process's own binary (/proc/self/exe).
  explicit XdgAutostart(std::optional<std::filesystem::path> program = std::nullopt)
      : program_(std::move(program)) {}
  Result<void> enable() override;
  Result<void> disable() override;
  Result<bool> is_enabled() override;

 private:
  std::optional<std::filesystem::path> program_;
};

// The autostart entry's path; fails when neither XDG_CONFIG_HOME (absolute) nor HOME is set.
Result<std::filesystem::path> autostart_entry_path();

}  // namespace tolvarine_desktop::platform
