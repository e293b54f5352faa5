// The vault watch: a running device follows a re-key made elsewhere (a device removed or gone)
// without waiting for its next start. On its own thread, never the loop's or the UI's, it reads
// the vault file read-only every period, and at once when the sync loop meets a clip under a key
// epoch this device lacks; when the vault proves an epoch ahead of the running engine's to the
// running key (a successor of it in this device's entry) it restarts sync, whose start adopts
// the new key. A higher number alone restarts nothing. Until then this device would keep sealing its clips
// under the old key, which the device that was removed still holds.
#pragma once

#include "app/app_state.hpp"

namespace tolvarine_desktop::sync_control {

using tolvarine_core::Result;

// Starts the state's watch unless it runs already, and points the sync loop's unknown-epoch hook
// at it. The engine start calls it; idle while no engine runs. Fails only when no thread starts.
Result<void> start_vault_watch(app::AppState& state);

}  // namespace tolvarine_desktop::sync_control
