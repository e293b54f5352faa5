/*
 * Keeps a running device on the vault's current key by comparing the key epoch in the vault file
 * with the epoch sync runs on. A thread waits on the watch slot, for the period or an early
 * wake-up, and then takes one look, whose checks give up quietly until a newer epoch is proved to
 * the running key. The unknown-epoch hook does no reading itself; it just wakes that thread. What
 * one look leaves for the next is the last restart, which holds back repeats for the same epoch.
 */
#include "sync_control/vault_watch.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "keys/medium.hpp"
#include "keys/startup_key.hpp"
#include "sync/vault_medium.hpp"
#include "sync_control/engine_lifecycle.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

namespace log = tolvarine_core::base::log;

// Kept on the watch thread's stack and handed from look to look, so it needs no lock and starts
// empty with each thread.
struct LastRestart {
  std::uint32_t epoch = 0;
  tolvarine_core::base::MonoTime at{};
};

std::string epoch_text(std::uint64_t e) {
  return std::to_string(e);
}

// The vault file, or none when it cannot be read now (the next period tries again).
std::optional<tolvarine_core::vault::VaultFileV3> read_vault(app::AppState& state) {
  auto medium = state.keys.open_medium_read_only(state.config.copy());
  if (!medium) {
    log::debug("vault watch: storage not opened: " + medium.error().user_message());
    return std::nullopt;
  }
  auto vault = tolvarine_core::backend::load_vault_v3(**medium);
  if (!vault) {
    log::debug("vault watch: vault.json not read: " + vault.error().user_message());
    return std::nullopt;
  }
  // The load succeeded but found no file, which is a different case from the read error above.
  if (!*vault) {
    log::debug("vault watch: no vault.json in the storage");
    return std::nullopt;
  }
  return std::move(**vault);
}

void record_failure(app::AppState& state, const std::string& message) {
  log::log("error: vault: " + message);
  state.recent_errors.record_error("vault watch", message);
}

void look_once(app::AppState& state, const app::VaultWatchOptions& options,
               std::optional<LastRestart>& last) {
  // This device is re-keying the vault itself and restarts sync when it is done.
  if (state.sync.vault_watch().own_change_running()) return;
  // This engine is also the one named to restart_if below, so the epoch compared here belongs to
  // the engine that would be replaced.
  const auto engine = state.sync.engine();
  if (!engine) return;
  const std::uint32_t running = engine->keys().epoch;
  const auto vault = read_vault(state);
  if (!vault) return;
  log::debug("vault watch: the vault is at key epoch " + epoch_text(vault->key_epoch) +
             "; sync runs on " + epoch_text(running));
  if (vault->key_epoch <= running) return;
  // Anyone who can write the folder can raise the number (a planted file, woken by a planted
  // clip): only a file that proves its epoch to the running key is worth a restart.
  auto identity = state.keys.identity().vault_device_keypair();
  if (!identity) {
    log::debug("vault watch: no device identity to check the vault with: " +
               identity.error().user_message());
    return;
  }
  const auto found =
      keys::epoch_proved_for(state.paths(), *vault, *identity, engine->keys().current);
  if (!found) {
    log::debug("vault watch: key epoch " + epoch_text(vault->key_epoch) +
               " is not proven to this device's key; sync keeps its keys");
    return;
  }
  // From here on the proved epoch counts, not the number the file claims.
  if (*found <= running) return;
  const auto now = state.clock().monotonic();
  // With a gap of 60 s and a period of 200 ms, a restart that left sync behind is repeated after a
  // minute, not five times a second. A different proved epoch does not wait for the gap.
  if (last && last->epoch == *found && now - last->at < options.restart_gap) {
    log::debug("vault watch: key epoch " + epoch_text(*found) +
               " is still ahead; sync was restarted for it moments ago");
    return;
  }
  // Noted before the attempt, so a restart that fails also counts towards the gap.
  last = LastRestart{*found, now};
  log::log("vault: the vault key was rotated elsewhere (epoch " + epoch_text(running) + " -> " +
           epoch_text(*found) + "); restarting sync to adopt it");
  // The answer has three layers: no value when the engine was no longer the one passed in, then an
  // error from the start, then false when sync did not come up.
  auto restarted = state.sync.restart_if(sync_inputs(state), engine.get());
  if (!restarted) {
    log::debug("vault watch: sync was stopped or restarted meanwhile; nothing to do");
    return;
  }
  if (!*restarted) {
    record_failure(
        state, "restarting sync on the new vault key failed: " + restarted->error().user_message());
    return;
  }
  if (!**restarted) {
    record_failure(state, "sync did not start again after the vault key was rotated");
    return;
  }
  if (const auto now_running = state.sync.engine();
      now_running && now_running->keys().epoch < *found) {
    // The start kept the cached key (the file changed meanwhile): the period retries.
    log::log("vault: sync still runs on key epoch " + epoch_text(now_running->keys().epoch) +
             "; the vault is at " + epoch_text(*found));
  }
}

void watch(app::AppState& state, app::VaultWatchSlot& slot) {
  std::optional<LastRestart> last;
  for (;;) {
    // Options are read anew on each round, so a change applies from the next wait.
    const app::VaultWatchOptions options = slot.options();
    if (slot.wait(options.period) == app::VaultWatchSlot::Wake::Stopped) return;
    look_once(state, options, last);
  }
}

}  // namespace

Result<void> start_vault_watch(app::AppState& state) {
  app::VaultWatchSlot& slot = state.sync.vault_watch();
  if (slot.started()) return {};
  // Set before the thread starts; a later call returns above and leaves the hook in place.
  state.shared->unknown_epoch_hook.set(std::make_shared<const std::function<void(std::uint64_t)>>(
      [wake = slot.waker()](std::uint64_t epoch) {
        log::debug("vault watch: a clip is sealed under key epoch " + epoch_text(epoch) +
                   ", which this device does not have; reading vault.json now");
        wake();
      }));
  // The thread holds the state by reference, so the state must outlive the watch.
  return slot.start_once([&state](app::VaultWatchSlot& watching) { watch(state, watching); });
}

}  // namespace tolvarine_desktop::sync_control
