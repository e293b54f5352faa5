// The keys this device holds for one vault: the current key with its epoch and the earlier keys
// of the key history, so that clips sealed before a re-key still open. A plain value: one
// thread at a time; every key is wiped when the set is dropped. Nothing here fails.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/crypto.hpp"

namespace tolvarine_core::crypto {

struct VaultKeys {
  Key current;
  std::uint32_t epoch = 0;  // the vault file's "key_epoch" when the set was built
  // Earlier keys, ascending by epoch after a re-key; empty when there are none.
  std::vector<std::pair<std::uint32_t, Key>> history;

  // The key that sealed records of `key_epoch`, or null when this device never held it.
  const Key* key_for(std::uint32_t key_epoch) const;
  VaultKeys clone() const;
};

}  // namespace tolvarine_core::crypto
