// The desktop hands "tolvarine://" links to us: a launcher "tolvarine.desktop" in
// $XDG_DATA_HOME/applications (else ~/.local/share/applications) that runs our own binary with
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

// Fails when neither XDG_DATA_HOME (absolute) nor HOME is set.
Result<std::filesystem::path> link_handler_path();
DesktopEntry link_handler_entry(const std::filesystem::path& program);

// `program`: what the launcher starts; none: this process's own binary.
Result<void> register_link_scheme(std::optional<std::filesystem::path> program = std::nullopt);

}  // namespace tolvarine_desktop::platform
