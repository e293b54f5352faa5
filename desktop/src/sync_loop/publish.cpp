#include "sync_loop/publish.hpp"

#include "base/log.hpp"
#include "sync_loop/backend_writer.hpp"
#include "sync_loop/recent.hpp"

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

void record_in_history(LoopContext& ctx, const history::NewClip& row, bool prune) {
  if (!ctx.history) return;
  if (auto put = ctx.history->insert_flagged(row); !put) {
    log::log("error: history: " + put.error().user_message());
    return;
  }
  if (prune) prune_to_bounds(ctx);
}

void prune_to_bounds(LoopContext& ctx) {
  if (!ctx.history) return;
  const LoopSettings& s = ctx.settings;
  auto pruned =
      prune_history(*ctx.history, ctx.shared,
                    prune_bounds(s.history_limit, s.media_budget_bytes, s.media_max_age_ms,
                                 s.text_max_age_ms, s.sensitive_ttl_ms, ctx.clock));
  if (!pruned) log::log("error: prune history: " + pruned.error().user_message());
}

}  // namespace tolvarine_desktop::sync_loop
