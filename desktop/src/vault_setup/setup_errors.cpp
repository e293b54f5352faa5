/*
 * Turns a core error into the words a setup flow shows. The error's case picks a fixed sentence,
 * the flow swaps two of them, and a case with no sentence falls through to the error's own text;
 * setup_cmd_error then sends that result on with a context and a kind.
 */
#include "vault_setup/setup_errors.hpp"

namespace tolvarine_desktop::vault_setup {

using tolvarine_core::Case;

std::string setup_error_message(const tolvarine_core::Error& error, SetupFlow flow) {
  switch (error.code()) {
    case Case::WrongPassphrase:
      return std::string(flow == SetupFlow::Recovery ? kWrongRecoveryPassword : kWrongPassphrase);
    case Case::IncompatibleVaultVersion:
      return std::string(flow == SetupFlow::LegacyUnlock ? kOtherFormatVault : kIncompatibleVault);
    case Case::MalformedJoinBundle:
      return std::string(kMalformedJoinCode);
    case Case::AlreadyExists:
      return std::string(kSetupExists);
    case Case::NoVault:
      return std::string(kNoSetup);
    case Case::NotTrustedDevice:
      return std::string(kNotApproved);
    case Case::NoRecovery:
      return std::string(kNoRecovery);
    case Case::VaultWriteLost:
      return std::string(kVaultWriteLost);
    default:
      return error.user_message();
  }
}

command::CmdError setup_cmd_error(std::string_view context, const tolvarine_core::Error& error,
                                  SetupFlow flow) {
  // A plain-text error (Case::Message) goes out as Internal whatever kind it reports.
  const tolvarine_core::ErrorKind kind =
      error.code() == Case::Message ? tolvarine_core::ErrorKind::Internal : error.kind();
  return command::cmd_typed(context, kind, setup_error_message(error, flow));
}

}  // namespace tolvarine_desktop::vault_setup
