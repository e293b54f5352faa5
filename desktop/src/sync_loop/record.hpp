// Recording a clip: its row in the history database (when the loop has one) and its entry in
// the recent list. Every road a clip comes by (a copy, a file sent on purpose, a poll, a peer, a
// restart, a lost store) records it here; what differs between them is the clip's fields and
// the `RecordStore` options. Used from the "sync" thread only; database failures are logged,
// never returned: the list entry is made either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sync_loop/loop_context.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::sync_loop {

struct ClipRecord {
  std::string_view name;
  std::uint64_t ts = 0;
  std::string_view device;
  std::string_view mime;
  Payload payload;  // the plaintext: the preview and the hash are made of it
  // The sealed clip the database keeps; none: the row is already there (list only).
  std::optional<std::string_view> stored;
  bool sensitive = false;
  bool local_only = false;
  bool saved = true;  // false: a file that waits for Save
  std::optional<std::string> saved_path;
  bool pinned = false;
};

// Whether the database is pruned after the row goes in (always, or only when it went in), and
// how a failed write is logged: a warning naming the step, or an error (a local copy).
enum class Prune : std::uint8_t { No, Yes, WhenStored };
enum class FailureLog : std::uint8_t { Warn, Error };

struct RecordStore {
  Prune prune = Prune::No;
  FailureLog failures = FailureLog::Warn;
};

void record_clip(LoopContext& ctx, ClipRecord clip, RecordStore store = {});

}  // namespace tolvarine_desktop::sync_loop
