/*
 * Finds a key by epoch and copies whole key sets.
 */
#include "foundation/vault_keys.hpp"

namespace tolvarine_core::crypto {

const Key* VaultKeys::key_for(std::uint32_t key_epoch) const {
  // The pointer refers into this object, so it must not outlive it or a change to `history`.
  if (key_epoch == epoch) return &current;
  for (const auto& [old_epoch, key] : history) {
    if (old_epoch == key_epoch) return &key;
  }
  return nullptr;
}

VaultKeys VaultKeys::clone() const {
  VaultKeys copy{current.clone(), epoch, {}};
  copy.history.reserve(history.size());
  for (const auto& [old_epoch, key] : history) copy.history.emplace_back(old_epoch, key.clone());
  return copy;
}

}  // namespace tolvarine_core::crypto
