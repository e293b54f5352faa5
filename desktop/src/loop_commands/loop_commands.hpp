// The commands that steer the running sync loop: poll now, take the arrived files, pause, text
// only, pin syncing, delete every device's clips; and what other commands use to reach it: send
// a control message, put a clip back on the clipboard and read a clip of the history with the
// running engine's keys. Blocking calls for the command worker (never the UI thread); no lock is
// held across a wait, a dialog or a save. With sync not running, settings are still saved (the
// next loop starts with them); a command whose whole work is the message answers "Sync is not
// running." instead. Failures are command errors (`load_clip_payload`: a plain `Result` its
// callers turn into one).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "command/cmd_error.hpp"
#include "base/json_fwd.hpp"
#include "base/secret.hpp"
#include "sync_loop/control.hpp"

namespace tolvarine_desktop::loop_commands {

using command::CmdResult;
using tolvarine_core::Result;
using tolvarine_core::base::Json;

// How long a put-back waits for the loop, which may be inside a 30 s medium call.
inline constexpr std::chrono::milliseconds kPutBackWait{15'000};

inline constexpr std::string_view kClearTitle = "Delete all clips everywhere?";
inline constexpr std::string_view kClearMessage =
    "Delete all synced clips from every Tolvarine device?\n\nThis removes text, images, and file "
    "clips from this device and tells your other devices to remove them too.\n\nPinned clips "
    "are also deleted. This cannot be undone.";

inline constexpr std::string_view kNotRunning = "Sync is not running.";
inline constexpr std::string_view kStoppedBeforeActivating =
    "The sync engine stopped before activating the clipboard.";
inline constexpr std::string_view kClipboardTimedOut =
    "Timed out waiting for the system clipboard.";
inline constexpr std::string_view kContentsGone =
    "This clip's contents are no longer available on this device.";
inline constexpr std::string_view kNoHistoryDatabase = "No history database.";
inline constexpr std::string_view kDeleteCancelled = "Delete cancelled.";

// A blocking OK/Cancel dialog (the shell's): true for OK; an error when it could not be shown.
using ConfirmDialog = std::function<Result<bool>(std::string_view title, std::string_view message)>;
// Puts the tray's pause check mark in step; empty: the shell has no tray item.
using PauseItem = std::function<void(bool paused)>;

// Hands the message to the running loop; "Sync is not running." (context "command") when none
// runs or it has just ended, and the message is dropped.
CmdResult<void> send_control(app::SyncService& sync, sync_loop::Control message);
// The same, telling only whether the loop took it.
bool try_send_control(app::SyncService& sync, sync_loop::Control message);

// "sync_poll_now": true. The next tick of a loop (this one or the next to start) polls.
CmdResult<bool> sync_poll_now(app::AppState& state);
// "take_arrivals": the arrived files, oldest first, as [{"name", "path"}]; the queue is left
// empty.
CmdResult<Json> take_arrivals(app::AppState& state);

// "set_paused" {"paused"}, "set_text_only" {"textOnly"}, "set_sync_pins" {"enabled"}: saved,
// then told to the loop. A failed save (context: the command's name) changes nothing, in
// memory, in the file or in the loop. `set_paused` is also the tray's pause operation.
CmdResult<void> set_paused(settings::SettingsStore& settings, app::SyncService& sync, bool paused,
                           const PauseItem& tray = {});
CmdResult<void> set_text_only(settings::SettingsStore& settings, app::SyncService& sync,
                              bool text_only);
CmdResult<void> set_sync_pins(settings::SettingsStore& settings, app::SyncService& sync,
                              bool enabled);

// "clear_remote_history": asks, then has the loop delete the synced clips on every device; it
// does not wait for the loop. Cancel: "Delete cancelled."; a dialog failure has the context
// "clear_remote_history"; confirmed with no loop running: "Sync is not running.".
CmdResult<void> clear_remote_history(app::SyncService& sync, const ConfirmDialog& confirm);

// Puts a clip back on the clipboard through the loop and waits up to `wait` for its answer:
// the loop's own failure text, or one of the texts above. Holds the control slot only while
// sending.
CmdResult<void> activate_clipboard(app::SyncService& sync, std::string mime,
                                   std::span<const std::uint8_t> payload,
                                   std::chrono::milliseconds wait = kPutBackWait);

// The plain payload of a clip of the history database, opened with the running engine's keys
// (its header is not returned: the caller has the entry). Our own sentences come as
// `Error::message`; the database's and the keys' failures as they are. "Clip <name> is no
// longer available on this device." when the row is gone.
Result<tolvarine_core::base::SecretBytes> load_clip_payload(const settings::AppPaths& paths,
                                                            history::HistoryService& history,
                                                            app::SyncService& sync,
                                                            std::string_view name);
Result<tolvarine_core::base::SecretBytes> load_clip_payload(app::AppState& state,
                                                            std::string_view name);

}  // namespace tolvarine_desktop::loop_commands
