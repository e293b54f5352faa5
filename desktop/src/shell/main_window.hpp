// The main window's rules that need no toolkit: the rule that pulls a window restored off every
// screen back onto the primary one, and the drag-and-drop events the page is sent. The window
// itself is built by GuiApp on the UI thread (gui_app.hpp); the pending tab and the open flag
// are shell_commands.hpp's and shutdown.hpp's. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "platform/gui/gtk_screen.hpp"
#include "platform/gui/page_spec.hpp"

namespace tolvarine_desktop::shell {

using platform::gui::DragEvent;
using platform::gui::Rect;

inline constexpr std::string_view kMainTitle = "Tolvarine";
inline constexpr int kMainWidth = 460;  // inner size at creation, logical pixels
inline constexpr int kMainHeight = 760;

// The monitors' work areas as the rule reads them: the primary one first, then every monitor
// not already listed (equal in all four values).
std::vector<Rect> monitor_list(const std::optional<Rect>& primary, const std::vector<Rect>& all);

// Where a window at `window` must go so that it can be seen: nothing when it overlaps a
// monitor by a positive area; otherwise centred on the first monitor of the list and no larger
// than it. Nothing as well when the list is empty.
std::optional<Rect> offscreen_correction(const Rect& window, const std::vector<Rect>& monitors);

inline constexpr std::string_view kOffscreenLog =
    "saved window position is off-screen; centering on the primary display";

// "tvr://drag-enter", "tvr://drag-over", "tvr://drag-drop", "tvr://drag-leave".
std::string_view drag_event_name(DragEvent::Kind kind);
// {"position": {"x", "y"}} for enter and over, {"paths", "position"} for a drop, null for a
// leave; a coordinate that is not finite becomes null.
tolvarine_core::base::Json drag_event_payload(const DragEvent& event);

}  // namespace tolvarine_desktop::shell
