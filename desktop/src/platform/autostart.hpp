// Launch at login through the XDG autostart folder: "tolvarine.desktop" in the folder the
// caller names ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart: settings::AppPaths),
// starting our own binary with no arguments. Behind an interface so that the settings commands
// can be tested against one that fails. Any thread. Errors are `Io` (or `Message` when there is
// no folder) with the path in their text.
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
  // `dir`: the autostart folder (none: the environment named no configuration folder).
  // `program`: what the entry starts; none: this process's own binary (/proc/self/exe).
  explicit XdgAutostart(std::optional<std::filesystem::path> dir,
                        std::optional<std::filesystem::path> program = std::nullopt)
      : dir_(std::move(dir)), program_(std::move(program)) {}
  Result<void> enable() override;
  Result<void> disable() override;
  Result<bool> is_enabled() override;

 private:
  std::optional<std::filesystem::path> dir_;
  std::optional<std::filesystem::path> program_;
};

// The autostart entry's path in `dir`; fails without one.
Result<std::filesystem::path> autostart_entry_path(const std::optional<std::filesystem::path>& dir);

}  // namespace tolvarine_desktop::platform
