// What the loop does with what other devices produced: the outcome of a poll (new clips,
// deletions, pin changes, second copies wanted), a clip a LAN peer pushed, a second copy a fetch
// thread brought back, and LAN marker events. Every received clip goes the same way: the
// history database, the usage count, the vault-heal evidence, maybe the clipboard, maybe a saved
// file, the recent list. The sync thread only; no failure here stops the next clip or event.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sync/engine.hpp"
#include "sync_loop/apply.hpp"
#include "sync_loop/control.hpp"
#include "sync_loop/loop_context.hpp"

namespace tolvarine_desktop::sync_loop {

// The file steps for a received clip (saving it where the user wants received files, telling
// the user); the saved path as text, or none (not a single file, not saved, or saving is off).
using SaveReceivedFile =
    std::function<std::optional<std::string>(const tolvarine_core::engine::RemoteClip& clip)>;

struct ReceiveDeps {
  LoopContext& ctx;
  ApplyDeps& apply;
  std::optional<PendingApply>& pending;
  // The fetch threads keep their own reference; null: no LAN mesh.
  std::shared_ptr<DesktopMesh> mesh;
  SaveReceivedFile save_file;  // empty: files are never saved on arrival
};

void handle_poll_outcome(ReceiveDeps& deps, tolvarine_core::engine::PollOutcome& outcome);
void handle_lan_clip(ReceiveDeps& deps, control::LanClip& message);
void handle_second_copy(ReceiveDeps& deps, control::SecondCopy& message);
void handle_lan_markers(ReceiveDeps& deps, const control::LanMarkers& message);

// Drops every recent-list entry of that name, counts the change and tells the browser.
void forget_clip(Shared& shared, const std::string& name);

}  // namespace tolvarine_desktop::sync_loop
