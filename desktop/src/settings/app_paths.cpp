/*
 * Works out the folders from four environment variables in one routine, resolve, which takes the
 * lookup as a function. from_environment passes it getenv and below_home a lookup that answers
 * from its arguments, so both follow the same rules. The runtime folder always gets a value; the
 * others may stay empty.
 */
#include "settings/app_paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace tolvarine_desktop::settings {
namespace {

namespace fs = std::filesystem;

using Lookup = std::function<std::optional<std::string>(const char*)>;

std::optional<fs::path> not_empty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

// Relative values are invalid by the XDG rules and would follow the working directory.
std::optional<fs::path> absolute(const std::optional<std::string>& value) {
  auto p = not_empty(value);
  if (!p || !p->is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> below(const std::optional<fs::path>& xdg,
                              const std::optional<fs::path>& home, const char* below_home) {
  if (xdg) return xdg;
  if (home) return *home / below_home;
  return std::nullopt;
}

std::optional<fs::path> under(std::optional<fs::path> base, const char* name) {
  if (!base) return std::nullopt;
  return *base / name;
}

AppPaths resolve(const Lookup& env) {
  AppPaths p;
  p.home = not_empty(env("HOME"));
  // HOME is kept in two forms because the folders differ in what they accept: with HOME=rel,
  // config_home stays empty while autostart_dir becomes rel/.config/autostart.
  const auto absolute_home = absolute(env("HOME"));
  const auto xdg_config = absolute(env("XDG_CONFIG_HOME"));
  const auto xdg_data = absolute(env("XDG_DATA_HOME"));
  p.config_home = below(xdg_config, absolute_home, ".config");
  p.data_home = below(xdg_data, absolute_home, ".local/share");
  p.autostart_dir = under(below(xdg_config, p.home, ".config"), "autostart");
  p.files_data_home = below(xdg_data, p.home, ".local/share");
  p.applications_dir = under(p.files_data_home, "applications");
  p.runtime_env = env("XDG_RUNTIME_DIR");
  if (p.runtime_env && !p.runtime_env->empty() && p.runtime_env->front() == '/') {
    p.runtime_dir = fs::path(*p.runtime_env) / "tolvarine";
  } else {
    // The user id keeps users apart in the shared /tmp. A relative value such as "run" also ends
    // here, though runtime_env still holds it.
    p.runtime_dir = "/tmp/tolvarine-" + std::to_string(::getuid());
  }
  return p;
}

}  // namespace

AppPaths AppPaths::from_environment() {
  return resolve([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // Unset and empty must stay distinct, since runtime_env passes the difference on to its
    // readers.
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
}

AppPaths AppPaths::below_home(const fs::path& home, std::optional<std::string> runtime_env) {
  // Capturing by reference is enough, as resolve calls the lookup only before it returns.
  return resolve([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.string();
    if (std::string_view(name) == "XDG_RUNTIME_DIR") return runtime_env;
    return std::nullopt;
  });
}

}  // namespace tolvarine_desktop::settings
