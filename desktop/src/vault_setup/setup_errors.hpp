// One sentence per setup failure a user can act on (a wrong password, a folder with a setup or
// without one, a device nobody approved yet...), so the same failure reads the same in every
// setup, join, recovery and pairing flow. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "command/cmd_error.hpp"

namespace tolvarine_desktop::vault_setup {

// Which flow failed: two variants read differently where the shared sentence would mislead.
enum class SetupFlow : std::uint8_t {
  General,
  Recovery,      // a wrong password is the recovery password, not the older setup password
  LegacyUnlock,  // a vault of another format is not necessarily an older one
};

inline constexpr std::string_view kWrongPassphrase = "That older setup password is not correct.";
inline constexpr std::string_view kWrongRecoveryPassword = "That recovery password is not correct.";
inline constexpr std::string_view kIncompatibleVault =
    "That setup is from an older version of Tolvarine and needs a one-time re-pair.";
inline constexpr std::string_view kOtherFormatVault =
    "That setup was made by a different version of Tolvarine and cannot be opened this way.";
inline constexpr std::string_view kMalformedJoinCode = "That does not look like a valid join code.";
inline constexpr std::string_view kSetupExists =
    "A Tolvarine setup already exists here. Connect to it instead of creating another one.";
inline constexpr std::string_view kNoSetup =
    "No Tolvarine setup was found here. Start a new setup, or connect using another device.";
inline constexpr std::string_view kNotApproved =
    "This device has not been approved yet. Add it from a Tolvarine device that already works.";
inline constexpr std::string_view kNoRecovery = "This setup has no recovery password.";
inline constexpr std::string_view kVaultWriteLost =
    "Another device changed your vault at the same moment, so this change was NOT saved. Wait a "
    "few seconds and try again.";

// The fixed sentence of a vault failure, else the error's own text.
std::string setup_error_message(const tolvarine_core::Error& error,
                                SetupFlow flow = SetupFlow::General);

// That sentence as a typed command error: the core error's kind is kept (not retryable for any
// of the sentences), logged and recorded by whoever answers it.
command::CmdError setup_cmd_error(std::string_view context, const tolvarine_core::Error& error,
                                  SetupFlow flow = SetupFlow::General);

}  // namespace tolvarine_desktop::vault_setup
