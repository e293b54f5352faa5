#include "vault/legacy_vault.hpp"

namespace tolvarine_core::vault {

Result<crypto::Key> unlock(const VaultFile& vault, std::string_view passphrase) {
  if (vault.v != kFormatV2) return fail(Error::unsupported_version(vault.v));
  const crypto::KdfParams params{vault.m_cost, vault.t_cost, vault.parallelism};
  TVR_TRY(crypto::Key key, crypto::derive_key(passphrase, vault.salt, params));
  // verify_check_value compares in constant time; a key that fails is wiped on return.
  if (!crypto::verify_check_value(key, vault.check_value)) return fail(Case::WrongPassphrase);
  return key;
}

}  // namespace tolvarine_core::vault
