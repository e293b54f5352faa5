// `VaultStore`: how confirmed vault writes reach the shared vault file, whatever the medium. An
// implementation reads the file afresh on every `load` (no cache), gives `NoVault` when there is
// none and the reader's error for a bad file, and replaces the whole file on `publish`. Callers
// bring their own thread; implementations take no locks for them.
#pragma once

#include "base/error.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_core::rotation {

class VaultStore {
 public:
  virtual ~VaultStore() = default;
  virtual Result<vault::VaultFileV3> load() = 0;
  // May fail with `VaultWriteLost` where the medium can tell that the file changed since this
  // caller's last `load`: nothing was written, and a confirmed write starts over with a load.
  virtual Result<void> publish(const vault::VaultFileV3& vault) = 0;
  // Called after a read-back has shown a change and before it counts, then the file is read
  // once more: a writer that loaded the vault before our publish may still land its stale copy
  // a moment later and undo the change. A medium whose writes all land at once need not wait.
  // It may sleep, on the caller's thread: callers hold no lock that other threads need.
  virtual void settle() {}
};

}  // namespace tolvarine_core::rotation
