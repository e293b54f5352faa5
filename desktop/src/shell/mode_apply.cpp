/*
 * Applies sync mode switches announced by other devices, on a thread of its own. Requests arrive
 * through a channel whose sender is handed to the shell state; the loop reduces each burst to its
 * newest acceptable request, keeps a minimum spacing between applications, and then passes the
 * survivor to the handler for its mode. A request counts only if it is newer than the mode time
 * stored in the configuration. Failures while handling are logged and the loop goes on; it ends
 * when the channel closes or the stop signal is raised.
 */
#include "shell/mode_apply.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/secret.hpp"
#include "keys/keychain.hpp"
#include "sync_control/engine_lifecycle.hpp"
#include "sync_control/mode_switch.hpp"
#include "sync_control/webdav_settings.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace log = tolvarine_core::base::log;
using std::chrono::seconds;
using tolvarine_core::base::Clock;
using tolvarine_core::base::MonoTime;
using tolvarine_core::base::Receiver;

// The whole buffer, not just the text: a moved-from short string keeps its old bytes.
void wipe_text(std::string& text) {
  // Growing to the capacity brings the bytes past the current length into range for the wipe. It
  // does not reallocate, so no copy is left behind elsewhere.
  text.resize(text.capacity());
  tolvarine_core::base::wipe(text.data(), text.size());
  text.clear();
}

std::string label_of(const app::ModeApply& request) {
  return request.device_name.empty() ? request.device_id : request.device_name;
}

// What the mesh already refuses; checked again because the thread trusts nothing it is fed. A
// request that fails here never competes with the valid ones in a burst.
bool acceptable(const app::ModeApply& request, const Clock& clock) {
  const app::ModeEvent& event = request.event;
  if (!settings::sync_method_from_key(event.mode)) return false;
  if (event.ts == 0) return false;
  const std::uint64_t now = clock.now_ms();
  // The sum is capped at the largest 64-bit value, because a wrapped limit would be small and
  // refuse ordinary events. An event dated exactly at the limit is refused too.
  const std::uint64_t limit = now > std::numeric_limits<std::uint64_t>::max() - kModeClockSkewMs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : now + kModeClockSkewMs;
  if (event.ts >= limit) {
    log::log("lan: mode event from " + label_of(request) +
             " dropped; it is dated more than a day ahead of this device's clock");
    return false;
  }
  if (event.webdav && event.webdav->size() > kWebdavBlobMax) {
    log::log("lan: webdav mode event from " + label_of(request) +
             " dropped; its settings are over " + std::to_string(kWebdavBlobMax) + " characters");
    return false;
  }
  return true;
}

// The newest wins; of two with the same time, the later one.
void consider(std::optional<app::ModeApply>& kept, app::ModeApply request, const Clock& clock) {
  // With times 100, 200 and 150 the request of 200 is kept; a second one of 200 then replaces it.
  // A refused request leaves the kept one untouched.
  if (!acceptable(request, clock)) return;
  if (!kept || request.event.ts >= kept->event.ts) kept = std::move(request);
}

// Takes only what is already queued and returns once nothing is ready, so a burst costs one
// application instead of one for each request.
void drain(Receiver<app::ModeApply>& requests, std::optional<app::ModeApply>& kept,
           const Clock& clock) {
  for (auto next = requests.try_recv(); next; next = requests.try_recv()) {
    consider(kept, std::move(*next), clock);
  }
}

// The next request; none once the channel is closed or the loop is stopped.
std::optional<app::ModeApply> wait_for_request(Receiver<app::ModeApply>& requests,
                                               const StopSignal* stop) {
  auto got = stop == nullptr ? requests.recv() : requests.recv(*stop);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// Sleeps until `until` as `clock` reads it; false when stopped. Without a stop signal the sleep
// is the clock's own; with one, the time left is waited on the signal, so a stop ends it at once.
bool sleep_until(Clock& clock, MonoTime until, const StopSignal* stop) {
  if (stop == nullptr) {
    clock.sleep_until(until);
    return true;
  }
  // The time is read again after each wait, so a wait that ends early by this clock is followed by
  // another for the rest.
  for (auto now = clock.monotonic(); now < until; now = clock.monotonic()) {
    if (!stop->wait_for(until - now)) return false;
  }
  return !stop->stopped();
}

void apply_webdav(app::AppState& state, const app::ModeApply& request, const std::string& label,
                  const ApplySwitch& apply) {
  if (!request.event.webdav) {
    log::log("lan: webdav mode event from " + label + " had no blob; dropped");
    return;
  }
  // The secrets are declared outside the block so that they outlast the vault key, which is held
  // only for the unsealing.
  std::optional<sync_control::WebdavSecrets> secrets;
  {
    auto key = keys::load_key(state.keys.keychain());
    if (!key) {
      log::log("lan: webdav mode event from " + label +
               " dropped; loading vault key failed: " + key.error().user_message());
      return;
    }
    if (!*key) {
      log::log("lan: webdav mode event from " + label + " dropped; no vault key available");
      return;
    }
    auto opened = sync_control::unseal_webdav(**key, *request.event.webdav);
    if (!opened) {
      log::log("lan: webdav mode event from " + label +
               " had an unreadable credentials blob; dropped");
      return;
    }
    secrets = std::move(*opened);
    // Has to follow the move: the password now lives in secrets, and this clears what the source
    // string may still hold.
    wipe_text(opened->pass);
  }  // the key is wiped here
  // A peer's settings pass the rule the user's own do: its password never goes out in the clear.
  if (auto allowed = sync_control::check_webdav_credentials(secrets->url); !allowed) {
    log::log("lan: webdav mode event from " + label +
             " dropped; its server address is refused: " + allowed.error().user_message());
  } else if (auto applied =
                 apply(state, settings::SyncMethod::Webdav, secrets, request.event.ts, label);
             !applied) {
    log::log("error: applying remote mode switch (webdav) from " + label + ": " +
             applied.error().user_message());
  }
  // Reached whether the address was refused, the switch failed or it succeeded. The earlier
  // returns leave before secrets is filled.
  wipe_text(secrets->pass);
}

void handle(app::AppState& state, const app::ModeApply& request, const ModeApplyWorld& world,
            const ApplySwitch& apply) {
  const std::string label = label_of(request);
  // Compared here rather than on arrival, since the stored mode may have changed while the request
  // waited out the spacing. An equal time is dropped as well, so a repeat of the switch already in
  // force does nothing.
  if (request.event.ts <= state.config.snapshot()->sync_mode_ts) return;

  const auto mode = settings::sync_method_from_key(request.event.mode);
  if (!mode) return;
  if (*mode == settings::SyncMethod::LanOnly) {
    if (auto applied = apply(state, *mode, std::nullopt, request.event.ts, label); !applied) {
      log::log("error: applying remote mode switch (lan_only) from " + label + ": " +
               applied.error().user_message());
    }
  } else if (*mode == settings::SyncMethod::Folder) {
    // Without a folder there is nothing to switch to, so the current mode stays and the user is
    // told, if a notifier was given.
    if (!state.config.snapshot()->sync_root) {
      log::log("lan: mode event from " + label +
               " wants cloud-folder sync but this device has no folder configured yet; deferred");
      if (world.notifier) {
        if (auto shown = world.notifier->notify("Tolvarine", kFolderMissingNotice); !shown) {
          log::debug("notification not shown: " + shown.error().user_message());
        }
      }
      return;
    }
    if (auto applied = apply(state, *mode, std::nullopt, request.event.ts, label); !applied) {
      log::log("error: applying remote mode switch (folder) from " + label + ": " +
               applied.error().user_message());
    }
  } else if (*mode == settings::SyncMethod::Webdav) {
    apply_webdav(state, request, label, apply);
  }
}

}  // namespace

// Blocks its thread until the channel closes or a stop comes. A null stop leaves the closing of
// the channel as the only way out.
void run_mode_apply(app::AppState& state, Receiver<app::ModeApply> requests,
                    const ModeApplyWorld& world, const StopSignal* stop) {
  Clock& clock = world.clock;
  // A switch supplied by the caller replaces the real one; otherwise the sync engine of the state
  // is used.
  const ApplySwitch apply =
      world.apply ? world.apply
                  : ApplySwitch([](app::AppState& s, settings::SyncMethod mode,
                                   const std::optional<sync_control::WebdavSecrets>& webdav,
                                   std::uint64_t ts, const std::string& label) {
                      return s.sync.switch_method(sync_control::sync_inputs(s), mode, webdav,
                                                  std::nullopt, ts, label);
                    });
  // Empty until the first application, which therefore starts without a wait.
  std::optional<MonoTime> last_began;
  for (;;) {
    auto first = wait_for_request(requests, stop);
    if (!first) return;
    std::optional<app::ModeApply> kept;
    consider(kept, std::move(*first), clock);
    drain(requests, kept, clock);
    if (!kept) continue;

    if (last_began) {
      // Whole seconds are counted, rounded down: 1.9 s passed counts as 1, so the wait can run up
      // to a second long but never short.
      const auto passed = std::chrono::duration_cast<seconds>(clock.monotonic() - *last_began);
      if (passed < kModeApplySpacing) {
        if (!sleep_until(clock, clock.monotonic() + (kModeApplySpacing - passed), stop)) return;
        // Requests that came in during the wait compete too, so a newer one replaces the kept one
        // before anything is applied.
        drain(requests, kept, clock);
      }
    }
    // Set before the work, so the spacing runs from start to start and a slow switch uses up part
    // of it.
    last_began = clock.monotonic();
    handle(state, *kept, world, apply);
  }
}

// The thread keeps a reference to the state, which must outlive it. The sender is published only
// after the thread has started, so a failed start returns its error with no sender registered.
Result<void> start_mode_apply(app::AppState& state, ShellThreads& threads, ModeApplyWorld world) {
  auto [sender, receiver] = tolvarine_core::base::channel<app::ModeApply>();
  // std::function wants a copyable body; the receiver is not.
  auto inbox = std::make_shared<Receiver<app::ModeApply>>(std::move(receiver));
  TVR_TRY_VOID(threads.start(kModeApplyThreadName,
                             [&state, inbox, world = std::move(world)](const StopSignal& stop) {
                               // The receiver is moved out of the shared holder, so this body can
                               // serve only one run.
                               run_mode_apply(state, std::move(*inbox), world, &stop);
                             }));
  state.shell.set_mode_apply(std::move(sender));
  return {};
}

}  // namespace tolvarine_desktop::shell
