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
  // Without a store of its own the engine has already written the clip to the medium.
  const bool has_store = ctx.engine.store_dir().has_value();
  const bool to_writer = has_store && ctx.writer != nullptr;
  // One copy, shared by the mesh's recent cache and the writer's queue.
  SharedBytes shared =
      ctx.mesh != nullptr || to_writer ? std::make_shared<const Bytes>(sealed) : nullptr;
  if (ctx.mesh != nullptr) ctx.mesh->broadcast(name, shared);
  if (!has_store) return;
  const Queued queued = to_writer ? ctx.writer->try_write(name, std::move(shared)) : Queued::Gone;
  if (queued != Queued::Yes)
    log::debug("publish clip " + name + ": backend writer queue full or gone");
}

}  // namespace tolvarine_desktop::sync_loop
