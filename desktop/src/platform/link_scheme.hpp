// The desktop hands "tolvarine://" links to us: a launcher "tolvarine.desktop" in the folder the
// caller names ($XDG_DATA_HOME/applications, else ~/.local/share/applications:
// settings::AppPaths) that runs our own binary with
// the link, made the scheme's default with `xdg-mime`. A later launch with a link reaches the
// running instance through the single-instance socket. Any worker thread: it writes a file and
// waits for xdg-mime. Only the write can fail (`Io`, or `Message` when no data folder can be
// named); a missing or failing xdg-mime is logged and otherwise ignored, as a desktop without
// it still finds the launcher by its MimeType.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "platform/desktop_entry.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Result;

inline constexpr const char* kLinkHandlerFile = "tolvarine.desktop";
inline constexpr const char* kLinkMimeType = "x-scheme-handler/tolvarine";

// The launcher's path in `applications_dir`; fails without one.
Result<std::filesystem::path> link_handler_path(
    const std::optional<std::filesystem::path>& applications_dir);
DesktopEntry link_handler_entry(const std::filesystem::path& program);

// `program`: what the launcher starts; none: this process's own binary.
Result<void> register_link_scheme(const std::optional<std::filesystem::path>& applications_dir,
                                  std::optional<std::filesystem::path> program = std::nullopt);

}  // namespace tolvarine_desktop::platform
