// What every step of one sync loop works with: the engine, the shared record, the clipboard,
// the history database (when it opened), the writer queue and the neighbours. Built by the loop
// at start and passed by reference to its steps; used from the "sync" thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "history/history_store.hpp"
#include "sync/engine.hpp"
#include "sync_loop/clipboard.hpp"
#include "sync_loop/control.hpp"
#include "sync_loop/neighbours.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::sync_loop {

class BackendWriter;  // backend_writer.hpp

// The loop's own copies of the settings it needs; `Control` messages replace them.
struct LoopSettings {
  std::uint64_t history_limit = 0;
  bool sync_pins = false;
  std::uint64_t media_budget_bytes = 0;
  std::uint64_t media_max_age_ms = 0;
  std::uint64_t text_max_age_ms = 0;  // 0 = forever
  std::uint64_t sensitive_ttl_ms = 0;
};

struct LoopContext {
  tolvarine_core::engine::SyncEngine& engine;
  Shared& shared;
  Clipboard& clipboard;
  ControlSender control;                      // a clone, for the fetch threads
  history::HistoryStore* history = nullptr;   // null: the database is unavailable
  DesktopMesh* mesh = nullptr;                // null: no LAN mesh
  UsageRecorder* usage = nullptr;             // null: not counted
  BackendWriter* writer = nullptr;
  std::function<void(const std::string& title, const std::string& body)> notifier;
  const tolvarine_core::base::Clock& clock;
  std::string device_id;
  std::string transport;  // "folder" or "webdav"
  std::optional<std::filesystem::path> materialized_dir;
  LoopSettings settings;
};

}  // namespace tolvarine_desktop::sync_loop
