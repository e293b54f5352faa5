// The shell's own commands: links in the user's browser, the licence notice of the libraries,
// the native folder picker, hiding the picker window, and the tab another part of the
// application asked the main window to open. Any worker thread; the picker blocks until the
// user answers. Failures are command errors named after the command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell_slots.hpp"
#include "command/app_handle.hpp"
#include "command/cmd_error.hpp"

namespace tolvarine_desktop::shell {

using command::CmdResult;

inline constexpr std::string_view kWebsiteUrl = "https://tolvarine.app/";
inline constexpr std::string_view kContactUrl = "https://tolvarine.app/contact";
inline constexpr std::string_view kProjectUrl = "https://github.com/tolvarine/tolvarine-desktop";
inline constexpr std::string_view kLicencesUrl =
    "https://github.com/tolvarine/tolvarine-desktop/blob/main/THIRD-PARTY-LICENSES.md";
// The third link target: the code host of the project page (no page sends it today).
inline constexpr std::string_view kProjectTarget = "github";
inline constexpr std::string_view kLicencesFile = "THIRD-PARTY-LICENSES.md";

// The system opener on `url`, not waited for; a failure to start it has the context "open_url".
CmdResult<void> open_url_os(command::AppHandle& app, std::string_view url);
CmdResult<void> open_project_page(command::AppHandle& app);
// "website", "support" or the project target, exactly; anything else is "unknown link target:
// <target>".
CmdResult<void> open_link(command::AppHandle& app, std::string_view target);

// "<binary's dir>/../share/tolvarine", where the installed read-only files live.
std::optional<std::filesystem::path> resource_dir();
// The local notice when it is there, else its page in the browser.
CmdResult<void> open_third_party_licenses(
    command::AppHandle& app, std::optional<std::filesystem::path> resources = resource_dir());

// The folder the user chose, as text (invalid UTF-8 replaced), or nothing when cancelled.
CmdResult<std::optional<std::string>> pick_folder_path(command::AppHandle& app);

void hide_picker(command::AppHandle& app);

// The tab is kept until the page takes it (a later request replaces it), then the main window
// is shown.
void show_main_window_tab(app::ShellSlots& shell, command::AppHandle& app, std::string_view tab);

}  // namespace tolvarine_desktop::shell
