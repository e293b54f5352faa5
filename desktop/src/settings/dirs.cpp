/*
 * Derives the configuration, data, log and downloads folders from the homes held in AppPaths.
 * Without the home it needs, a lookup returns nothing, or an error in the case of app_dir.
 * data_dir and log_dir merely join names, while app_dir and lan_only_root also work on the disk.
 * Starting the log and reading its tail both go through log_dir, so they agree on the place.
 */
#include "settings/dirs.hpp"

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"

namespace tolvarine_desktop::settings {
namespace {

using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::error::IoError;
using tolvarine_core::error::IoKind;

}  // namespace

std::optional<std::filesystem::path> downloads_dir(const AppPaths& paths) {
  const auto& cfg = paths.config_home;
  if (!cfg) return std::nullopt;
  // A file that cannot be opened leaves the stream failed, so the loop does not run and nothing is
  // returned.
  std::ifstream in(*cfg / "user-dirs.dirs");
  std::string line;
  std::optional<std::filesystem::path> found;
  // Lines look like XDG_DOWNLOAD_DIR="$HOME/Downloads"; the last assignment wins, as in a shell.
  while (std::getline(in, line)) {
    // The opening quote belongs to the key, so an unquoted or indented assignment does not match.
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    if (line.rfind(kKey, 0) != 0) continue;
    const auto end = line.rfind('"');
    // With no closing quote, rfind finds the opening one at index 17, below the key's length of
    // 18; the length computed next would wrap around.
    if (end < kKey.size()) continue;
    std::string value = line.substr(kKey.size(), end - kKey.size());
    if (value.rfind("$HOME", 0) == 0) {
      // Only an absolute home stands in for $HOME, as for the XDG homes.
      const auto& h = paths.home;
      if (!h || !h->is_absolute()) continue;
      std::string rest = value.substr(5);
      // "$HOMEWORK/x" leaves "WORK/x", which is a different variable. Skipping a line keeps the
      // value found earlier.
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      // The leading slashes had to be stripped: joining a path with "/Downloads" would discard the
      // home and give "/Downloads".
      found = rest.empty() ? *h : *h / rest;
    } else if (!value.empty() && value.front() == '/') {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

Result<std::filesystem::path> app_dir(const AppPaths& paths) {
  const auto& cfg = paths.config_home;
  if (!cfg) return fail(Error::io(IoError::of(IoKind::NotFound, "no platform config directory")));
  const std::filesystem::path dir = *cfg / kAppFolder;
  std::error_code ec;
  // An existing directory is not an error here. The error_code overload reports failures through
  // `ec` and not by a filesystem exception.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::io_errno(ec.value(), "create " + dir.string()));
  return dir;
}

std::optional<std::filesystem::path> data_dir(const AppPaths& paths) {
  const auto& data = paths.data_home;
  if (!data) return std::nullopt;
  return *data / kAppFolder;
}

std::optional<std::filesystem::path> lan_only_root(const AppPaths& paths) {
  const auto data = data_dir(paths);
  if (!data) return std::nullopt;
  const std::filesystem::path root = *data / "localsync";
  // The path is still the method's root: the engine's own use of it reports what then fails.
  if (auto made = tolvarine_core::base::harden_dir(root); !made) {
    tolvarine_core::base::log::log("warn: settings: could not make " + root.string() +
                                   " private: " + made.error().user_message());
  }
  return root;
}

std::optional<std::filesystem::path> log_dir(const AppPaths& paths) {
  const auto data = data_dir(paths);
  if (!data) return std::nullopt;
  return *data / "logs";
}

std::string read_log_tail(const AppPaths& paths, std::size_t max_bytes) {
  const auto dir = log_dir(paths);
  return dir ? tolvarine_core::base::log::read_tail(*dir, max_bytes) : std::string();
}

void init_log(const AppPaths& paths) {
  // Without a data home this passes nullopt on, so init() is still called.
  tolvarine_core::base::log::init(log_dir(paths));
}

}  // namespace tolvarine_desktop::settings
