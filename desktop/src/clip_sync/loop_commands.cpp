/*
 * Carries user commands to the running sync loop, mostly as messages on its control channel.
 * Setting changes are saved first and then announced, so they also work with no loop running,
 * while clearing history and putting a clip back fail without one. An immediate poll and the list
 * of arrivals go through the shared state instead of the channel. Reading a stored clip needs the
 * engine for its keys but sends the loop nothing.
 */
#include "clip_sync/loop_commands.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/reply.hpp"
#include "base/strict_json.hpp"
#include "foundation/format.hpp"
#include "history/history_store.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::clip_sync {

namespace {

namespace log = tolvarine_core::base::log;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::base::Unexpected;

// Saves one field through the settings lock, then tells the loop.
template <class Field, class Message>
CmdResult<void> save_and_tell(settings::SettingsStore& settings, app::SyncService& sync,
                              std::string_view context, Field field, bool value, Message message) {
  // The member pointer picks the one field to change, so the other settings keep their stored
  // values.
  auto saved = settings.commit([&](settings::AppConfig& c) -> Result<void> {
    c.*field = value;
    return {};
  });
  // Returns before the loop is told, so a running loop never takes on a value that was not saved.
  if (!saved) return Unexpected(command::cmd_error(context, saved.error()));
  // No loop: the saved value is what the next one starts with.
  static_cast<void>(try_send_control(sync, sync_loop::Control(std::move(message))));
  return {};
}

}  // namespace

// For commands that mean nothing without a loop: an empty slot and a loop that has just ended both
// become the same "not running" error. Success means the message was queued, not that it was
// carried out.
CmdResult<void> send_control(app::SyncService& sync, sync_loop::Control message) {
  if (!try_send_control(sync, std::move(message))) {
    return Unexpected(command::cmd_text(std::string(kNotRunning)));
  }
  return {};
}

bool try_send_control(app::SyncService& sync, sync_loop::Control message) {
  // Stays false when the slot is empty, so callers cannot tell that from a loop that ended.
  bool sent = false;
  sync.with_control([&](std::optional<sync_loop::ControlSender>& slot) {
    if (!slot) return;
    // A loop that has just ended drops it, as a stopped one would.
    sent = slot->send(std::move(message)) == tolvarine_core::base::SendStatus::Sent;
    if (!sent) log::debug("sync: the loop ended before it took a message");
  });
  return sent;
}

CmdResult<bool> sync_poll_now(sync_loop::Shared& shared, tolvarine_core::base::Clock& clock) {
  // A flag and not a message, so a request made while no loop runs is kept until the next one
  // takes it.
  shared.poll_now.store(true);
  log::debug("sync: an explicit Retry now was requested");
  // The status record then shows no wait before the next poll.
  shared.next_poll_at_ms.store(clock.now_ms());
  return true;
}

CmdResult<Json> take_arrivals(sync_loop::Shared& shared) {
  // Starts as an array so that no arrivals give [] and not null.
  Json out = Json::array();
  for (const sync_loop::ArrivalEntry& entry : shared.arrivals.take()) {
    out.push_back(sync_loop::to_json(entry));
  }
  return out;
}

CmdResult<void> set_paused(settings::SettingsStore& settings, app::SyncService& sync, bool paused,
                           const PauseItem& tray) {
  auto done = save_and_tell(settings, sync, "set_paused", &settings::AppConfig::paused, paused,
                            sync_loop::control::SetPaused{paused});
  // Follows the save, not the loop: the tray changes even when no loop took the message, and stays
  // as it was when the save failed.
  if (done && tray) tray(paused);
  return done;
}

CmdResult<void> set_text_only(settings::SettingsStore& settings, app::SyncService& sync,
                              bool text_only) {
  // The field and the message must name the same setting and carry the same value, or the running
  // loop and the saved file would disagree.
  return save_and_tell(settings, sync, "set_text_only", &settings::AppConfig::text_only, text_only,
                       sync_loop::control::SetTextOnly{text_only});
}

CmdResult<void> set_sync_pins(settings::SettingsStore& settings, app::SyncService& sync,
                              bool enabled) {
  return save_and_tell(settings, sync, "set_sync_pins", &settings::AppConfig::sync_pins, enabled,
                       sync_loop::control::SetSyncPins{enabled});
}

// Checks in order: a dialog exists, it worked, the user said yes, a loop took the message. Returns
// once the message is queued, before any clip is deleted.
CmdResult<void> clear_remote_history(app::SyncService& sync, const ConfirmDialog& confirm) {
  if (!confirm) {
    return Unexpected(
        command::cmd_msg("clear_remote_history", "No confirmation dialog is available."));
  }
  auto answer = confirm(kClearTitle, kClearMessage);
  if (!answer) return Unexpected(command::cmd_error("clear_remote_history", answer.error()));
  // The outer result says whether the dialog worked, the inner bool what the user chose.
  if (!*answer) return Unexpected(command::cmd_text(std::string(kDeleteCancelled)));
  return send_control(sync, sync_loop::control::ClearRemoteHistory{});
}

// Sends the clip with a one-time reply channel and waits up to `wait` for the answer. An empty
// optional in the reply means success, a text is the loop's reason for refusing.
CmdResult<void> activate_clipboard(app::SyncService& sync, std::string mime,
                                   std::span<const std::uint8_t> payload,
                                   std::chrono::milliseconds wait) {
  // Named ends, not a structured binding: the lambda below captures one of them.
  auto ends = tolvarine_core::base::reply_pair<std::optional<std::string>>();
  auto& sender = ends.sender;
  auto& reply = ends.reply;
  // The lambda cannot return from this function, so it leaves its refusal here for the check
  // before the wait.
  std::optional<std::string_view> refused;
  sync.with_control([&](std::optional<sync_loop::ControlSender>& slot) {
    if (!slot) {
      refused = kNotRunning;
      return;
    }
    // Copies the payload, since the caller's bytes may be gone after a timeout while the message
    // is still queued.
    sync_loop::control::PutBack put{
        std::move(mime), sync_loop::Bytes(payload.begin(), payload.end()), std::move(sender)};
    if (slot->send(std::move(put)) != tolvarine_core::base::SendStatus::Sent) {
      refused = kStoppedBeforeActivating;
    }
  });
  if (refused) return Unexpected(command::cmd_text(std::string(*refused)));
  // Waits outside with_control(), so the slot is not held meanwhile. A timeout does not withdraw
  // the message.
  auto got = reply.wait_for(wait);
  // A loop that ended with the message unread drops the reply: the same as no answer.
  if (!got) return Unexpected(command::cmd_text(std::string(kClipboardTimedOut)));
  if (*got) return Unexpected(command::cmd_text(std::move(**got)));
  return {};
}

Result<tolvarine_core::base::SecretBytes> load_clip_payload(const settings::AppPaths& paths,
                                                            history::HistoryService& history,
                                                            app::SyncService& sync,
                                                            std::string_view name) {
  if (name.empty()) return fail(Error::message(std::string(kContentsGone)));
  // This shared pointer keeps the engine and its keys alive until the clip is open, even if sync
  // stops meanwhile.
  const std::shared_ptr<tolvarine_core::engine::SyncEngine> engine = sync.engine();
  if (!engine) return fail(Error::message(std::string(kNotRunning)));
  const auto path = history::history_db_path(paths);
  if (!path) return fail(Error::message(std::string(kNoHistoryDatabase)));
  TVR_TRY(history::HistoryService::Lease db, history.store(*path));
  TVR_TRY(const std::optional<std::string> raw, db->raw_by_name(name));
  // A name without a row gets its own message; a row that cannot be opened returns the decoder's
  // error instead.
  if (!raw) {
    return fail(
        Error::message("Clip " + std::string(name) + " is no longer available on this device."));
  }
  // The vault keys are fixed for the engine's life: opening needs no engine lock.
  TVR_TRY(tolvarine_core::format::OpenedClip opened,
          tolvarine_core::format::decode_clip_with_keys(
              engine->keys(), {reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()}));
  // A member is not moved implicitly on return, so the move is spelled out.
  return std::move(opened.plaintext);
}

}  // namespace tolvarine_desktop::clip_sync
