// Sending one sealed clip of this device on its way: to the LAN peers through the mesh and to
// the shared medium through the back-end writer queue, never waiting for either. A local-only
// clip goes nowhere. The sync thread only; no result (the writer reports its own failures).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/history_store.hpp"
#include "sync_loop/loop_context.hpp"

namespace tolvarine_desktop::sync_loop {

void publish_clip(LoopContext& ctx, const std::string& name,
                  const std::vector<std::uint8_t>& sealed, bool local_only);

// Adds the clip to the history database when it is open and, with `prune`, prunes the database
// to the loop's bounds. Failures are logged; the clip is on its way all the same.
void record_in_history(LoopContext& ctx, const history::NewClip& row, bool prune);
// The prune alone (the periodic pass).
void prune_to_bounds(LoopContext& ctx);

}  // namespace tolvarine_desktop::sync_loop
