// `VaultStore`: how confirmed vault writes reach the shared vault file, whatever the medium. An
// implementation reads the file afresh on every `load` (no cache), gives `NoVault` when there is
// none and the reader's error for a bad file, and replaces the whole file on `publish`. Callers
// bring their own thread; implementations take no locks for them.
#pragma once

#include "foundation/error.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_core::rotation {

class VaultStore {
 public:
  virtual ~VaultStore() = default;
  virtual Result<vault::VaultFileV3> load() = 0;
  virtual Result<void> publish(const vault::VaultFileV3& vault) = 0;
};

}  // namespace tolvarine_core::rotation
