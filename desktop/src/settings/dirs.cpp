#include "settings/dirs.hpp"

#include <cerrno>
#include <cstdlib>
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

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  // Relative values are invalid by the XDG rules and would follow the working directory.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home() {
  return absolute_env("HOME");
}

std::optional<std::filesystem::path> xdg_or_home(const char* var, const char* below_home) {
  if (auto p = absolute_env(var)) return p;
  if (auto h = home()) return *h / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> config_home() {
  return xdg_or_home("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> data_home() {
  return xdg_or_home("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> downloads_dir() {
  const auto cfg = config_home();
  if (!cfg) return std::nullopt;
  std::ifstream in(*cfg / "user-dirs.dirs");
  std::string line;
  std::optional<std::filesystem::path> found;
  // Lines look like XDG_DOWNLOAD_DIR="$HOME/Downloads"; the last assignment wins, as in a shell.
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    if (line.rfind(kKey, 0) != 0) continue;
    const auto end = line.rfind('"');
    if (end < kKey.size()) continue;
    std::string value = line.substr(kKey.size(), end - kKey.size());
    if (value.rfind("$HOME", 0) == 0) {
      const auto h = home();
      if (!h) continue;
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      found = rest.empty() ? *h : *h / rest;
    } else if (!value.empty() && value.front() == '/') {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

Result<std::filesystem::path> app_dir() {
  const auto cfg = config_home();
  if (!cfg) return fail(Error::io(IoError::of(IoKind::NotFound, "no platform config directory")));
  const std::filesystem::path dir = *cfg / kAppFolder;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::io_errno(ec.value(), "create " + dir.string()));
  return dir;
}

std::optional<std::filesystem::path> data_dir() {
  const auto data = data_home();
  if (!data) return std::nullopt;
  return *data / kAppFolder;
}

std::optional<std::filesystem::path> lan_only_root() {
  const auto data = data_dir();
  if (!data) return std::nullopt;
  const std::filesystem::path root = *data / "localsync";
  // The path is still the method's root: the engine's own use of it reports what then fails.
  if (auto made = tolvarine_core::base::harden_dir(root); !made) {
    tolvarine_core::base::log::log("warn: settings: could not make " + root.string() +
                                   " private: " + made.error().user_message());
  }
  return root;
}

std::optional<std::filesystem::path> log_dir() {
  const auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "logs";
}

std::string read_log_tail(std::size_t max_bytes) {
  const auto dir = log_dir();
  return dir ? tolvarine_core::base::log::read_tail(*dir, max_bytes) : std::string();
}

void init_log() {
  tolvarine_core::base::log::init(log_dir());
}

}  // namespace tolvarine_desktop::settings
