// config.json as a test reaches it: under the folders the test's own environment names (its
// TempHome), with real randomness for new ids. The application passes its AppPaths instead.
#pragma once

#include "base/random.hpp"
#include "settings/app_config.hpp"
#include "settings/app_paths.hpp"
#include "settings/config_file.hpp"

namespace tolvarine_desktop::settings::testing {

// The folders as the test's environment names them now.
inline AppPaths env_paths() {
  return AppPaths::from_environment();
}

inline Result<AppConfig> load_or_create(WriteFaults faults = {}) {
  return settings::load_or_create(env_paths(), tolvarine_core::base::system_random(), faults);
}

inline Result<void> save(const AppConfig& config, WriteFaults faults = {}) {
  return settings::save(env_paths(), config, faults);
}

inline Result<AppConfig> fresh_config() {
  return AppConfig::fresh(tolvarine_core::base::system_random());
}

}  // namespace tolvarine_desktop::settings::testing
