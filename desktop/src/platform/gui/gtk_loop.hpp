// The GTK main loop and the one way other threads reach it. `init` makes the calling thread the
// UI thread; only that thread touches widgets. `post` is the bridge from workers: it queues a
// function for the UI thread and answers false once the loop has ended (the function is then
// dropped, never run). Any thread may call `post`, `posted_pending`, `quit` and `on_ui_thread`.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"

struct _GError;

namespace tolvarine_desktop::platform::gui {

using tolvarine_core::Result;

// Opens the display (the environment's DISPLAY or WAYLAND_DISPLAY). A Platform error when there
// is none. The command line is left alone: this program takes no toolkit options.
Result<void> init();

// Runs the loop until `quit`, then drops what was posted and never ran; UI thread only.
void run();
// Ends `run` soon; a second call does nothing.
void quit();

// Queues `fn` to run on the UI thread after what is already queued; false when the loop has
// ended (or never started) and `fn` will not run.
bool post(std::function<void()> fn);
// Whether something posted has not finished running yet: what another thread sends past the
// loop from now on would overtake it.
bool posted_pending();

bool on_ui_thread();

// Runs `fn` on the UI thread after `ms` milliseconds (UI thread only).
void after(unsigned ms, std::function<void()> fn);

// Runs `fn` on the UI thread when the process is asked to end (TERM, INT, HUP: a logout, a
// Ctrl+C), instead of dying with work still queued. UI thread only; call it once.
void on_end_signal(std::function<void()> fn);

// False on Wayland, where windows have no global position to read or set.
bool positions_are_global();

// A GLib error's message ("unknown" without one); the error is freed. Any thread.
std::string take_gerror(_GError* error);

}  // namespace tolvarine_desktop::platform::gui
