// Sending one sealed clip of this device on its way: to the LAN peers through the mesh and to
// the shared medium through the back-end writer queue, never waiting for either. A local-only
// clip goes nowhere. The sync thread only; no result (the writer reports its own failures).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync_loop/loop_context.hpp"

namespace tolvarine_desktop::sync_loop {

void publish_clip(LoopContext& ctx, const std::string& name,
                  const std::vector<std::uint8_t>& sealed, bool local_only);

}  // namespace tolvarine_desktop::sync_loop
