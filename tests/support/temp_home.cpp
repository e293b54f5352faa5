/*
 * Points the home variables at a fresh directory and puts the environment back at the end. Changes
 * go through set_env, which saves the old value for the destructor; dir_ is removed after that,
 * once the variables have been restored.
 */
#include "support/temp_home.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace tolvarine_test {

TempHome::TempHome() {
  set_env("HOME", dir_.path().string());
  set_env("XDG_CONFIG_HOME", config_home().string());
  set_env("XDG_DATA_HOME", data_home().string());
}

TempHome::~TempHome() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
  const bool seen =
      std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
  // Only the first change to a name is saved, so setting it to 1 and then to 2 still restores what
  // it held before the 1.
  if (!seen) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

unsigned mode_bits(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps setuid, setgid and sticky: 0100644 gives 0644.
  return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace tolvarine_test
