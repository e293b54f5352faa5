// What the loop does with each control message, one at a time in the order the channel hands
// them over, at the top of a tick. Messages change the loop's own settings copies and the
// engine's flags, put clips back on the clipboard, capture clips from the browser or an approved
// file selection, delete and pin clips everywhere, clear every device's synced clips, and stop
// the loop. Failures go to the loop's error state or the log; only `Stop` ends the loop. The
// sync thread only.
#pragma once

#include "sync_loop/control.hpp"
#include "sync_loop/loop_context.hpp"
#include "sync_loop/receive.hpp"

namespace tolvarine_desktop::sync_loop {

// What a handler may touch beyond the loop's context: the receiving steps (with the apply
// dependencies and the pending-apply slot), and this tick's poll request.
struct HandlerDeps {
  LoopContext& ctx;
  ReceiveDeps& receive;
  bool& poll_this_tick;
};

enum class Drain : std::uint8_t { Continue, Stop };

Drain handle_control(HandlerDeps& deps, Control& message);

// Takes every waiting message without blocking and handles it. Stop: a `Stop` was handled or
// every sender is gone; messages queued behind a `Stop` are left unhandled.
Drain drain_control(HandlerDeps& deps, ControlReceiver& receiver);

}  // namespace tolvarine_desktop::sync_loop
