#include "sync_loop/publish.hpp"

#include "base/log.hpp"
#include "sync_loop/backend_writer.hpp"

namespace tolvarine_desktop::sync_loop {

namespace log = tolvarine_core::base::log;

void publish_clip(LoopContext& ctx, const std::string& name,
                  const std::vector<std::uint8_t>& sealed, bool local_only) {
  if (local_only) {
    log::log("kept clip " + name + " on this device only (sensitive)");
    return;
  }
  log::debug("publish clip " + name + ": " + std::to_string(sealed.size()) +
             " bytes, mesh=" + (ctx.mesh != nullptr ? "true" : "false"));
  if (ctx.mesh != nullptr) ctx.mesh->broadcast(name, sealed);
  // Without a store of its own the engine has already written the clip to the medium.
  if (!ctx.engine.store_dir()) return;
  const Queued queued = ctx.writer != nullptr ? ctx.writer->try_write(name, sealed) : Queued::Gone;
  if (queued != Queued::Yes)
    log::debug("publish clip " + name + ": backend writer queue full or gone");
}

}  // namespace tolvarine_desktop::sync_loop
