/*
 * Locates the spool folder, makes it private on demand and clears it at start-up. `root` only
 * works out the path, `dir` creates or tightens the folder on top of that, and `sweep` goes
 * through `root`, so clearing never creates anything.
 */
#include "transfers/spool.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "settings/dirs.hpp"

namespace tolvarine_desktop::transfers::spool {
namespace {

namespace fs = std::filesystem;
namespace log = tolvarine_core::base::log;

}  // namespace

std::optional<fs::path> root(const settings::AppPaths& paths) {
  auto data = settings::data_dir(paths);
  if (!data) return std::nullopt;
  return *data / "spool";
}

std::optional<fs::path> dir(const settings::AppPaths& paths) {
  auto folder = root(paths);
  if (!folder) return std::nullopt;
  // Hardening runs on every call, not just the first, so a folder whose mode was loosened in the
  // meantime is private again before its path is handed out.
  if (auto made = tolvarine_core::base::harden_dir(*folder); !made) {
    log::log(
        fmt::format("warn: spool directory unavailable ({}); large file offers will be refused",
                    made.error().user_message()));
    return std::nullopt;
  }
  return folder;
}

Swept sweep(const settings::AppPaths& paths) {
  const auto folder = root(paths);
  if (!folder) return {};
  const Swept swept = tolvarine_core::filesend::sweep_spool_files(*folder);
  if (swept.files > 0) {
    log::log(fmt::format("swept {} stranded file-send spool file(s), {} bytes", swept.files,
                         swept.bytes));
  }
  return swept;
}

}  // namespace tolvarine_desktop::transfers::spool
