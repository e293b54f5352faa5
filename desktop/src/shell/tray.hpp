// The tray icon and its menu: the version, the main window at a tab, sending files, the recent
// clips to put back on the clipboard, pause and quit. The menu is described as plain values by
// pure functions here and shown by the platform's tray layer; a refresh every 1.5 s rebuilds it
// when the history, the pause or the contacts changed. Texts from the clipboard and from peers
// are labels as they stand, never markup.
//
// Threads: the pure functions anywhere. `start_tray` from a worker (it waits for the UI thread
// to build the icon). Menu clicks arrive on the UI thread and are acted on by a serial worker of
// the tray's, since pausing saves the settings and a put-back waits for the sync loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "clip_sync/loop_commands.hpp"
#include "command/app_handle.hpp"
#include "platform/gui/tray_indicator.hpp"
#include "shell/threads.hpp"
#include "sync_loop/records.hpp"

namespace tolvarine_desktop::shell {

class GuiApp;

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTitle = "Tolvarine";
inline constexpr std::string_view kTrayPauseId = "pause";  // the check item's entry id
inline constexpr std::size_t kTrayClips = 8;
inline constexpr std::size_t kTrayLabelChars = 44;
inline constexpr std::chrono::milliseconds kTrayRefreshPeriod{1500};
inline constexpr int kTrayIconSide = 32;

// 32 x 32 RGBA, rows top to bottom: a grey clipboard on a transparent ground.
std::string tray_icon_rgba();

// The label of a recent clip's entry: tabs and line breaks as spaces, trimmed, at most 44
// characters (not bytes) and "..." when cut; "(clip)" when nothing is left.
std::string tray_clip_label(std::string_view preview);

struct TrayClip {
  std::uint64_t id = 0;
  std::string label;
  bool operator==(const TrayClip&) const = default;
};
// The recent list's first 8 text and image clips (newest first), with their labels.
std::vector<TrayClip> tray_recent_clips(const std::deque<sync_loop::HistoryEntry>& history);

// The menu, top to bottom: version, open, "Send files..." (one entry per contact address, else
// a disabled "No contacts yet"; then "Send to someone else..."), settings, troubleshoot, about,
// the recent clips under their heading when there are any, pause (checked when paused), quit.
platform::gui::TrayMenu build_tray_menu(bool paused, const std::vector<TrayClip>& clips,
                                        const std::vector<std::string>& contacts);

// What the refresh compares: history_rev << 1, | 1 while paused; the counter wraps as a 64-bit
// number. The count of contact-list fetches stands beside it.
std::uint64_t tray_signature(std::uint64_t history_rev, bool paused);

// The clip number of an entry id "clip:<n>" ("+" allowed before the digits); nothing for any
// other id, an empty or lone-sign number, or one that does not fit 64 bits.
std::optional<std::uint64_t> tray_clip_number(std::string_view entry_id);

// What a click on `entry_id` does, on a worker: the main window (at a tab), pause or resume
// through the pause command's own code (`mark` then shows the saved state on the check item),
// quit, or the clip put back on the clipboard. Failures are logged ("error: pause toggle: ...",
// "error: tray quick-clip: ...", "error: tray quick-clip activation: ..."); a clip that left the
// recent list and any unknown id do nothing.
void on_tray_entry(app::AppState& state, command::AppHandle& app, std::string_view entry_id,
                   const clip_sync::PauseItem& mark);

// Builds the first menu and the icon (its PNG in "tray" of our private runtime directory) on
// the UI thread, hands the icon to `app`, and starts the refresh loop on `threads`. Fails when
// the icon or the menu cannot be built; the application must not start without its tray then.
Result<void> start_tray(app::AppState& state, GuiApp& app, ShellThreads& threads);

}  // namespace tolvarine_desktop::shell
