// Following the sync-method switches that this user's other devices announce. The mesh puts each
// announcement into the shell's mode-apply slot; one thread, "mode-apply", takes them, merges a
// burst into its newest switch, starts at most one switch per 20 s, ignores a switch older than
// the one in force, opens the WebDAV settings a WebDAV switch carries (under the vault key) and
// switches. Peer-supplied WebDAV addresses meet the same rule as the user's own (http only to
// this machine). Every failure ends with a log line; only a "folder" switch on a device without
// a folder tells the user, through a notification. Producers send from any thread; a switch
// blocks the loop's own thread while it restarts the engine, never a mesh thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "platform/notifications.hpp"
#include "shell/threads.hpp"
#include "sync_control/webdav_seal.hpp"

namespace tolvarine_desktop::shell {

inline constexpr const char* kModeApplyThreadName = "mode-apply";
inline constexpr std::chrono::seconds kModeApplySpacing{20};
// A peer's clock may run ahead of ours by up to a day; a switch dated further ahead would make
// every later switch look stale.
inline constexpr std::uint64_t kModeClockSkewMs = 86'400'000;
// The longest sealed WebDAV text a peer may send (its settings JSON is at most ~6 KiB).
inline constexpr std::size_t kWebdavBlobMax = 8'192;
inline constexpr const char* kFolderMissingNotice =
    "Your other device switched to cloud-folder sync - pick your folder in Settings";

// Makes the switch: `app::SyncService::switch_method` with no folder of its own, `label` as the
// device that asked.
using ApplySwitch =
    std::function<Result<void>(app::AppState& state, settings::SyncMethod mode,
                               const std::optional<sync_control::WebdavSecrets>& webdav,
                               std::uint64_t ts, const std::string& label)>;

struct ModeApplyWorld {
  // Spacing and the "ahead" bound read this clock (monotonic and wall time); it outlives the loop.
  tolvarine_core::base::Clock& clock;
  std::shared_ptr<platform::Notifier> notifier{};  // none: the notice is only logged
  ApplySwitch apply{};                             // empty: the real switch
};

// The loop, on the calling thread, until every sender is gone or `stop` fires. A stop ends any
// wait at once; a switch under way is not cut short.
void run_mode_apply(app::AppState& state, tolvarine_core::base::Receiver<app::ModeApply> requests,
                    const ModeApplyWorld& world, const StopSignal* stop = nullptr);

// A new unbounded channel, its sender in the shell's mode-apply slot (replacing any earlier one),
// and the loop on the guarded thread "mode-apply" of `threads`. Fails only when the thread cannot
// be started.
Result<void> start_mode_apply(app::AppState& state, ShellThreads& threads, ModeApplyWorld world);

}  // namespace tolvarine_desktop::shell
