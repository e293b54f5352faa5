// The world a test's application state runs in: the given keychain, the clock and randomness
// (the system's unless given), the folders the environment names, which a test points at its
// temp HOME, and no account service.
#pragma once

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "keys/keychain.hpp"
#include "settings/app_paths.hpp"

namespace tolvarine_test {

// Nothing a test's state sends to the account service leaves this machine: without a service
// of the test's own, it goes to a loopback port nobody answers.
inline constexpr const char* kNoAccountService = "http://127.0.0.1:9/api/v1";

inline tolvarine_desktop::app::AppWorld app_world(
    tolvarine_desktop::keys::SecretVault& keychain,
    tolvarine_core::base::Clock& clock = tolvarine_core::base::system_clock(),
    tolvarine_core::base::RandomSource& random = tolvarine_core::base::system_random()) {
  tolvarine_desktop::app::AppWorld world(keychain, clock, random,
                                         tolvarine_desktop::settings::AppPaths::from_environment());
  world.account_base = kNoAccountService;
  return world;
}

}  // namespace tolvarine_test
