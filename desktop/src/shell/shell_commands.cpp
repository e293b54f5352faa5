/*
 * Each command passes one request to the application handle and turns a failure into a command
 * error. Web pages all go through one opener function, so a browser that cannot start is reported
 * as "open_url" whichever command asked; an unknown target, the local notice and the folder picker
 * report under their own names. Nothing is kept here between calls: a requested tab is stored in
 * the shell's slots.
 */
#include "shell/shell_commands.hpp"

#include <system_error>

#include "base/utf8.hpp"
#include "sync_control/storage_setup.hpp"

namespace tolvarine_desktop::shell {

using command::cmd_error;
using tolvarine_core::base::Unexpected;

CmdResult<void> open_url_os(command::AppHandle& app, std::string_view url) {
  if (auto opened = app.open_url(url); !opened) {
    return Unexpected(cmd_error("open_url", opened.error()));
  }
  return {};
}

CmdResult<void> open_project_page(command::AppHandle& app) {
  return open_url_os(app, kProjectUrl);
}

CmdResult<void> open_link(command::AppHandle& app, std::string_view target) {
  if (target == "website") return open_url_os(app, kWebsiteUrl);
  if (target == "support") return open_url_os(app, kContactUrl);
  if (target == kProjectTarget) return open_url_os(app, kProjectUrl);
  return Unexpected(command::cmd_msg("open_link", "unknown link target: " + std::string(target)));
}

std::optional<std::filesystem::path> resource_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // The first step up drops the file name, the second its directory: /usr/bin/tolvarine gives
  // /usr/share/tolvarine, whatever the working directory is.
  return exe.parent_path().parent_path() / "share" / "tolvarine";
}

CmdResult<void> open_third_party_licenses(command::AppHandle& app,
                                          std::optional<std::filesystem::path> resources) {
  if (resources) {
    const auto notice = *resources / kLicencesFile;
    // With an error code the check does not throw, and a notice that is missing or cannot be
    // examined leads to the web page. Once the file is found, a failed open is returned and the
    // page is not tried.
    std::error_code ec;
    if (std::filesystem::is_regular_file(notice, ec)) {
      if (auto opened = app.open_path(notice); !opened) {
        return Unexpected(cmd_error("open_third_party_licenses", opened.error()));
      }
      return {};
    }
  }
  return open_url_os(app, kLicencesUrl);
}

CmdResult<std::optional<std::string>> pick_folder_path(command::AppHandle& app) {
  auto chosen = app.pick_folder();
  if (!chosen) return Unexpected(cmd_error("pick_folder_path", chosen.error()));
  // Two levels: the outer result says whether the dialog worked, the inner one whether a folder
  // was chosen, so cancelling is a success without a value.
  if (!*chosen) return std::optional<std::string>();
  if (!(*chosen)->local()) {
    return Unexpected(
        command::cmd_msg("pick_folder_path", std::string(sync_control::kNotLocalFolder)));
  }
  return std::optional<std::string>(tolvarine_core::base::utf8_lossy((*chosen)->path.string()));
}

void hide_picker(command::AppHandle& app) {
  app.hide_window(command::kPickerWindow);
}

void show_main_window_tab(app::ShellSlots& shell, command::AppHandle& app, std::string_view tab) {
  // Stored before the window is shown, so a page that loads because of it already finds its tab.
  shell.set_pending_tab(std::string(tab));
  app.show_window(command::kMainWindow);
}

}  // namespace tolvarine_desktop::shell
