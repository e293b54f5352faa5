// The world a test's application state runs in: the given keychain, the clock and randomness
// (the system's unless given), and the folders the environment names, which a test points at
// its temp HOME.
#pragma once

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "keys/keychain.hpp"
#include "settings/app_paths.hpp"

namespace tolvarine_test {

inline tolvarine_desktop::app::AppWorld app_world(
    tolvarine_desktop::keys::SecretVault& keychain,
    tolvarine_core::base::Clock& clock = tolvarine_core::base::system_clock(),
    tolvarine_core::base::RandomSource& random = tolvarine_core::base::system_random()) {
  return tolvarine_desktop::app::AppWorld(
      keychain, clock, random, tolvarine_desktop::settings::AppPaths::from_environment());
}

}  // namespace tolvarine_test
