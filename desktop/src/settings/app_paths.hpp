// Where this installation's files go, as the environment named them when the application
// started: read once (`from_environment`) into the application's world and handed to the code
// that needs a folder, so no call re-reads the environment and a test names its own home. A
// plain value; nothing is created here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvarine_desktop::settings {

struct AppPaths {
  // $HOME when set and not empty, as given.
  std::optional<std::filesystem::path> home;
  // $XDG_CONFIG_HOME when absolute, else $HOME/.config when $HOME is absolute.
  std::optional<std::filesystem::path> config_home;
  // $XDG_DATA_HOME when absolute, else $HOME/.local/share when $HOME is absolute.
  std::optional<std::filesystem::path> data_home;
  // The desktop's folders for login entries and link handlers, and the data home received
  // files are written below: as above, except that they take any $HOME that is not empty.
  std::optional<std::filesystem::path> autostart_dir;
  std::optional<std::filesystem::path> applications_dir;
  std::optional<std::filesystem::path> files_data_home;
  // $XDG_RUNTIME_DIR as given, empty included (it tells other copies of us apart); none unset.
  std::optional<std::string> runtime_env;
  // "tolvarine" in $XDG_RUNTIME_DIR when that is absolute, else /tmp/tolvarine-<uid>.
  std::filesystem::path runtime_dir;

  static AppPaths from_environment();
  // What an environment with only HOME (absolute) and XDG_RUNTIME_DIR set would give.
  static AppPaths below_home(const std::filesystem::path& home,
                             std::optional<std::string> runtime_env = std::nullopt);

  bool operator==(const AppPaths&) const = default;
};

}  // namespace tolvarine_desktop::settings
