// Browser access as the desktop runs it: the one browser access manager of the process, the
// bodies of the owner's commands (a start configured from the settings and the running sync, a
// stop, sessions, the code and the permission), the keep-awake inhibitor held while the server
// is on, the owner-event passes that turn sign-ins into window events and a notification and
// copy the server's audit lines into the log, and the face through which the sync loop tells
// open browsers about history changes. Any thread: the manager locks inside itself, the
// keep-awake slot has a lock of its own, and no two locks are held at once. Failures reach the
// pages as command errors whose context is the command's name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/stop_signal.hpp"
#include "command/cmd_error.hpp"
#include "foundation/relstats.hpp"
#include "settings/settings_store.hpp"
#include "sync_loop/control.hpp"
#include "web/manager.hpp"
#include "web_access/keep_awake.hpp"

namespace tolvarine_core::base {
class RandomSource;
}
namespace tolvarine_core::engine {
class SyncEngine;
}
namespace tolvarine_desktop::history {
class LocalOnlyRegistry;
}
namespace tolvarine_desktop::sync_loop {
class WebNotifier;
struct Shared;
}  // namespace tolvarine_desktop::sync_loop

namespace tolvarine_desktop::web_access {

using command::CmdResult;
namespace manager = tolvarine_core::web::manager;
using tolvarine_core::web::SessionInfo;

// Sixteen characters: the operating system shows "web-owner-event", the log the whole name.
inline constexpr const char* kOwnerEventsThread = "web-owner-events";
inline constexpr std::string_view kKeepAwakeReason = "Web Access is on";
inline constexpr std::uint16_t kFirstPort = 7777;
inline constexpr std::uint16_t kLastPort = 7877;
// The owner-event passes: often while the server runs, rarely while it is off; the audit lines
// are copied every eighth pass.
inline constexpr std::chrono::milliseconds kPassWhileOn{250};
inline constexpr std::chrono::milliseconds kPassWhileOff{1'000};
inline constexpr std::uint64_t kAuditEveryPasses = 8;

using AdvertiserFactory = std::function<
    tolvarine_core::Result<std::unique_ptr<tolvarine_core::web::advertise::WebAdvertiser>>()>;

// What the service meets outside itself. Empty hooks: nothing sent, shown or recorded, no
// running sync (the server then starts without clips), no announcement on the network.
struct WebAccessWorld {
  std::shared_ptr<sync_loop::Shared> shared;  // required
  std::optional<std::filesystem::path> history_db;
  std::shared_ptr<history::LocalOnlyRegistry> local_only;  // required with `history_db`
  std::function<std::shared_ptr<tolvarine_core::engine::SyncEngine>()> engine;
  std::function<std::optional<sync_loop::ControlSender>()> control;
  std::function<void(std::string_view event, const tolvarine_core::base::Json& payload)> emit;
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::function<void(std::string_view context, std::string_view message)> record_error;
  AdvertiserFactory advertiser;
  InhibitOptions keep_awake;
  std::uint16_t first_port = kFirstPort;
  std::uint16_t last_port = kLastPort;
  tolvarine_core::base::RandomSource* random = nullptr;  // none: the system's
};

// The answer of "web_status" and "web_start": the server's status and the firewall hint, which
// is always false on this platform.
struct DesktopWebStatus {
  manager::WebStatus status;
  bool firewall_hint = false;
  tolvarine_core::base::Json to_json() const;
};

class WebAccessService {
 public:
  WebAccessService(settings::SettingsStore& settings, WebAccessWorld world);
  ~WebAccessService();  // the server stopped, the inhibitor ended
  WebAccessService(const WebAccessService&) = delete;
  WebAccessService& operator=(const WebAccessService&) = delete;

  DesktopWebStatus status();
  // Builds a fresh configuration, starts the server (blocking for the advertiser's probes) and
  // takes the keep-awake inhibitor; a failed start leaves a held inhibitor as it was.
  CmdResult<DesktopWebStatus> start();
  CmdResult<void> stop();
  std::vector<SessionInfo> sessions();
  bool disconnect(const std::string& session_id);
  std::size_t disconnect_all();
  CmdResult<std::string> regenerate_code();
  // Stores `mode` as given; only "read_add" lets browsers add clips. A failed save changes
  // neither the settings nor the server.
  CmdResult<void> set_permission(const std::string& mode);

  // Ends a held inhibitor; harmless when none is held.
  void release_awake();
  // Shutdown: the server stopped and the inhibitor ended, quietly; harmless twice.
  void shut_down();
  // The child holding the inhibitor, while one is held.
  std::optional<pid_t> keep_awake_pid() const;

  // What the sync loop's record holds to tell browsers about history changes. It holds the
  // manager weakly: a loop that outlives the service tells nobody.
  std::shared_ptr<sync_loop::WebNotifier> notices() const;

  manager::WebAccessManager& manager() { return *manager_; }
  // Starts, sign-ins, clips added and bytes served, for the diagnostics.
  const tolvarine_core::relstats::Counters& counters() const { return counters_; }

  // One subscription to the server's owner events, read one pass at a time.
  class OwnerEvents {
   public:
    explicit OwnerEvents(WebAccessService& web);
    // Takes every waiting event without blocking: a sign-in becomes "web-session-connected" and
    // a notification (unless notifications are off), the server's stop ends the inhibitor; events
    // lost to lag count as received. Any received give one "web-status-changed". Every eighth pass
    // copies the audit lines into the log. Answers how long to wait before the next pass.
    std::chrono::milliseconds pass();

   private:
    WebAccessService& web_;
    tolvarine_core::web::Broadcast<tolvarine_core::web::OwnerEvent>::Receiver events_;
    std::uint64_t passes_ = 0;
  };

  // The "web-owner-events" thread's body, on the calling thread, until `stop`.
  void run_owner_events(const tolvarine_core::base::StopSignal& stop);

 private:
  class Notices;
  void session_connected(const SessionInfo& session);
  void emit(std::string_view event, const tolvarine_core::base::Json& payload) const;
  std::unique_ptr<tolvarine_core::web::advertise::WebAdvertiser> make_advertiser() const;
  std::shared_ptr<tolvarine_core::web::source::WebClipSource> make_clip_source() const;

  settings::SettingsStore& settings_;
  const WebAccessWorld world_;
  // Counted into by the server, which the destructor stops before this goes.
  tolvarine_core::relstats::Counters counters_;
  std::shared_ptr<manager::WebAccessManager> manager_;
  std::shared_ptr<Notices> notices_;
  mutable std::mutex awake_mu_;
  std::optional<KeepAwake> awake_;
};

}  // namespace tolvarine_desktop::web_access
