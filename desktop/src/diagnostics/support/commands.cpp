/*
 * Registers the diagnostics commands and implements the one that shows the log to the user.
 * `open_log_folder` prefers to reveal the log file itself and falls back to opening its folder
 * when there is no file yet.
 */
#include "diagnostics/support/commands.hpp"

#include <filesystem>
#include <system_error>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "settings/dirs.hpp"

namespace tolvarine_desktop::diagnostics {
namespace {

namespace fs = std::filesystem;
using command::bind;
using command::kSync;
using tolvarine_core::base::Unexpected;

// Names the command in its errors; keep it equal to the name in the table below.
constexpr std::string_view kOpenLogFolder = "open_log_folder";

constexpr command::CommandEntry kCommands[] = {
    {"diagnostics", kSync, bind<&collect_diagnostics>},
    {"open_log_folder", kSync, bind<&open_log_folder>},
    {"support_health", kSync, bind<&support_health>},
};

}  // namespace

CmdResult<void> open_log_folder(const settings::AppPaths& paths, command::AppHandle& app) {
  const auto dir = settings::log_dir(paths);
  if (!dir) {
    return Unexpected(command::cmd_typed(kOpenLogFolder, tolvarine_core::ErrorKind::Internal,
                                         std::string(kNoLogFolder)));
  }
  std::error_code ec;
  const fs::path file = *dir / tolvarine_core::base::log::kFileName;
  // With `ec` a failed check does not throw but counts as no file, which leads to the folder
  // instead.
  if (fs::exists(file, ec)) {
    fs::path shown = fs::canonical(file, ec);
    // A failed `canonical` returns an empty path, so the unresolved one is put back.
    if (ec) shown = file;
    if (auto revealed = app.reveal_path(shown); !revealed) {
      return Unexpected(command::cmd_error(kOpenLogFolder, revealed.error()));
    }
    return {};
  }
  if (auto opened = app.open_path(*dir); !opened) {
    return Unexpected(command::cmd_error(kOpenLogFolder, opened.error()));
  }
  return {};
}

command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::diagnostics
