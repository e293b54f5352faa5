// Clipboard sync as one unit that runs or does not: its start, stop, restart and switch of sync
// method, and the slots they leave running (the control sender, the engine, the "sync" thread,
// the LAN mesh), what the status record shows of the medium while sync is stopped (and the one
// worker that reads it), and the vault watch. A start, restart or switch works with what its
// `SyncInputs` name and nothing else; its steps (keys, medium, engine, loop) are the sync-control
// layer's and are defined there (sync_control/engine_lifecycle.cpp, mode_switch.cpp), as they
// need more than this layer may include. Any thread: every slot has its own lock; the one nested
// order is the switch lock before the settings lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mode_event.hpp"
#include "app/vault_watch_slot.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"
#include "base/wakeup.hpp"
#include "base/worker.hpp"
#include "foundation/crypto.hpp"
#include "lan/records.hpp"
#include "lan/socket.hpp"
#include "mesh/mesh_state.hpp"
#include "settings/app_config.hpp"
#include "settings/app_paths.hpp"
#include "sync/engine.hpp"
#include "sync_loop/control.hpp"
#include "sync_loop/neighbours.hpp"
#include "sync_loop/receive.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::diagnostics {
class RecentErrors;
}
namespace tolvarine_desktop::history {
class HistoryService;
}
namespace tolvarine_desktop::keys {
class KeysService;
}
namespace tolvarine_desktop::p2p {
class Handle;
}
namespace tolvarine_desktop::settings {
class SettingsStore;
}
namespace tolvarine_desktop::sync_control {
struct WebdavSecrets;
}
namespace tolvarine_desktop::usage {
class Recorder;
}
namespace tolvarine_desktop::sync_loop {
struct LoopInputs;
}

namespace tolvarine_desktop::app {

class Telemetry;

using sync_loop::Locked;
using tolvarine_core::Result;

using sync_loop::DesktopMesh;

// What the mesh is started with; the settings' peers are already parsed.
struct MeshStartInputs {
  std::string device_id;
  std::string device_name;
  std::uint16_t port = 0;
  const tolvarine_core::crypto::Key* auth_key = nullptr;  // valid during the call
  // What a new device probing the network is told this device syncs; none: probes are refused.
  std::optional<std::string> vault_id;
  std::vector<settings::TrustedDevice> trusted;
  std::vector<tolvarine_core::lan::SocketAddr> manual_peers;  // resolved, in the settings' order
  std::shared_ptr<tolvarine_core::engine::SyncEngine> engine;
  std::optional<sync_loop::ControlSender> control;  // always set by the start
  // Wakes the sync loop for what arrives from peers; none: they wait for its next tick.
  std::shared_ptr<tolvarine_core::base::Wakeup> wakeup;
};
class AppState;
using MeshStarter = std::function<Result<std::shared_ptr<DesktopMesh>>(
    AppState& state, const MeshStartInputs& inputs)>;

// How long a stop of sync waits for the sync thread: long enough for the loop's writer to flush
// what is queued (its own bounded wait) and a tick; a thread the medium holds longer is handed
// to the process's own group (base/thread.hpp).
inline constexpr std::chrono::milliseconds kSyncStopWait{15'000};

inline constexpr const char* kStorageProbeThreadName = "status-probe";

inline constexpr const char* kPassphraseVariable = "TOLVARINE_PASSPHRASE";

// What sync takes from the process environment, read once at start-up (`from_environment`) and
// handed in from there; a test names its own.
struct SyncEnvironment {
  // TOLVARINE_PASSPHRASE: the development mode, where the key comes from this passphrase over a
  // format-2 vault and the keychain is bypassed. Empty: off.
  std::string dev_passphrase;

  static SyncEnvironment from_environment();
  bool passphrase_mode() const { return !dev_passphrase.empty(); }
};

// What a start, restart or switch of sync works with besides the service's own slots; every
// reference outlives the call. The sync-control layer fills it from the application state
// (`sync_control::sync_inputs`).
struct SyncInputs {
  settings::SettingsStore& config;
  keys::KeysService& keys;
  history::HistoryService& history;
  diagnostics::RecentErrors& recent_errors;
  p2p::Handle& p2p;
  const settings::AppPaths& paths;
  tolvarine_core::base::Clock& clock;
  tolvarine_core::base::RandomSource& random;
  const std::shared_ptr<sync_loop::Shared>& shared;
  const std::shared_ptr<usage::Recorder>& usage;
  // What every loop started does with a received file (read at each start).
  const Locked<sync_loop::SaveReceivedFile>& received_file_steps;
  const SyncEnvironment& env;
  // The world's hooks, as `AppWorld` describes them; empty as there.
  std::function<Result<std::shared_ptr<DesktopMesh>>(const MeshStartInputs&)> start_mesh;
  const std::function<void(const std::string& title, const std::string& body)>& notify;
  const std::function<void(sync_loop::LoopInputs&)>& prepare_loop;
  const std::function<std::unique_ptr<tolvarine_core::backend::SyncBackend>(
      std::unique_ptr<tolvarine_core::backend::SyncBackend>)>& wrap_medium;
  // Run after a start that left sync running, without the lifecycle lock (its restarts take
  // it): the vault watch. Empty: nothing.
  std::function<Result<void>()> after_start;
  // Where "setup_done" goes once a method is set up; none: nowhere.
  Telemetry* telemetry = nullptr;
};

// What the status record shows of the medium and the keychain while sync is stopped; read in
// the background (a WebDAV probe can take 30 s) and shown from here.
struct StorageFacts {
  bool vault_exists = false;
  bool key_stored = false;
  bool needs_migration = false;
  std::optional<std::string> storage_attention;
  std::uint64_t read_at_ms = 0;
  std::string config_fingerprint;  // the settings the facts were read for
};

// The "sync" thread. Its handle sees the body's end once the loop has released all it used.
struct SyncThread {
  tolvarine_core::base::ThreadHandle thread;

  // Joins the thread once its body has ended, waiting at most `wait`. One the medium still
  // holds then (a read stuck on a stalled mount) goes to the process's own group, which joins
  // it once the medium answers: it owns everything it uses. True when it was joined.
  bool finish(std::chrono::milliseconds wait);
};

class SyncService {
 public:
  using Guard = std::unique_lock<std::mutex>;

  // `stop_wait`: how long a stop waits for the sync thread before it lets the thread go.
  explicit SyncService(std::chrono::milliseconds stop_wait = kSyncStopWait)
      : stop_wait_(stop_wait) {}
  // As `shut_down`.
  ~SyncService();
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // Stops the vault watch first, then sends a running loop its stop and waits for it as a stop
  // of sync does; a thread the medium still holds then ends on its own, touching nothing of the
  // service. Idempotent.
  void shut_down();

  // Starts the medium, the vault keys (with the start-up repairs of the vault file), the engine
  // and its local clip store, the control channel, the "sync" thread and, when enabled, the LAN
  // mesh; then `in.after_start`. Blocks the calling thread (never the UI thread); one start or
  // stop at a time, so two starts never run two sync threads. A start that fails leaves nothing
  // running. True: running (already, or now). False: not configured, no vault key cached, or
  // only an older-format vault on the medium (the guided re-setup). An error: the failed step's.
  Result<bool> start(const SyncInputs& in);
  // Nothing running is fine; never fails. Cuts a poll in progress short and waits at most the
  // stop wait for the sync thread: one the medium still holds (a folder read on a stalled
  // mount) is let go to end on its own, so a quit or a switch never waits on the medium.
  void stop();
  // Stops and starts sync again, as one step against other starts and stops, but only while
  // `running` is still the engine that runs: a stop or restart by anyone else in between wins.
  // None: that engine no longer runs and nothing was done. Otherwise the start's answer.
  std::optional<Result<bool>> restart_if(const SyncInputs& in,
                                         const tolvarine_core::engine::SyncEngine* running);

  // Switches the sync method (shared folder, WebDAV server, local network only), from the user
  // or from another device that announced its switch. Nothing is saved until the new storage
  // has been opened and has the vault file; then the settings are saved, sync restarts on the
  // new storage, the storage is seeded with the local history and the switch is announced to
  // the peers (WebDAV settings sealed under the vault key). Blocks for the whole switch;
  // switches never interleave (the switch lock). `webdav`: settings given by the user or a
  // peer; `folder`: the user's chosen sync root; `switched_by`: the device that asked, none for
  // a switch made here. The error's text is the sentence to show.
  Result<void> switch_method(const SyncInputs& in, settings::SyncMethod mode,
                             const std::optional<sync_control::WebdavSecrets>& webdav,
                             const std::optional<std::filesystem::path>& folder, std::uint64_t ts,
                             const std::optional<std::string>& switched_by);
  // Follows a switch another device announced (the mesh has already checked it is newer than
  // anything this device knows). `peer` names the device in the notice. Logs what it drops.
  void follow_mode_event(const SyncInputs& in, const ModeEvent& event, const std::string& peer);

  // One start or stop at a time, so two starts never run two sync threads.
  [[nodiscard]] Guard lock_lifecycle() { return Guard(lifecycle_lock_); }
  // Held for the whole of a sync-method switch; taken before the settings lock.
  [[nodiscard]] Guard lock_mode_switch() { return Guard(mode_switch_lock_); }

  // Present exactly while sync runs.
  std::optional<sync_loop::ControlSender> control() const { return control_.get(); }
  bool running() const {
    return control_.with([](const auto& sender) { return sender.has_value(); });
  }
  // Runs `f(std::optional<ControlSender>&)` under the slot's lock.
  template <class F>
  decltype(auto) with_control(F&& f) {
    return control_.with(std::forward<F>(f));
  }
  void set_control(std::optional<sync_loop::ControlSender> sender) {
    control_.set(std::move(sender));
  }
  std::optional<sync_loop::ControlSender> take_control() { return control_.take(); }

  // The running engine; the commands that read clips hold their own reference.
  std::shared_ptr<tolvarine_core::engine::SyncEngine> engine() const { return engine_.get(); }
  void set_engine(std::shared_ptr<tolvarine_core::engine::SyncEngine> engine) {
    engine_.set(std::move(engine));
  }
  std::shared_ptr<tolvarine_core::engine::SyncEngine> take_engine() { return engine_.take(); }

  // The running LAN mesh, for whoever must reach the mesh that runs now.
  std::shared_ptr<DesktopMesh> mesh() const { return mesh_.get(); }
  // Runs `f(const std::shared_ptr<DesktopMesh>&)` under the slot's lock.
  template <class F>
  decltype(auto) with_mesh(F&& f) const {
    return mesh_.with(std::forward<F>(f));
  }
  void set_mesh(std::shared_ptr<DesktopMesh> mesh) { mesh_.set(std::move(mesh)); }
  std::shared_ptr<DesktopMesh> take_mesh() { return mesh_.take(); }

  // Makes `thread` the sync thread. One left by a loop that ended on its own is leaving: the
  // process's own group joins it once it has.
  void install_thread(tolvarine_core::base::ThreadHandle thread);
  // Waits at most the stop wait for the sync thread (see `SyncThread::finish`) and forgets it.
  void finish_thread();

  // The version an update check found, shown by the status record.
  std::optional<std::string> update_available() const { return update_available_.get(); }
  void set_update_available(std::optional<std::string> version) {
    update_available_.set(std::move(version));
  }
  // Whether this build can look for updates at all, so the page offers its controls only then.
  bool update_server() const { return update_server_.load(); }
  void set_update_server(bool configured) { update_server_.store(configured); }

  // What the status record shows of the medium while sync is stopped.
  std::optional<StorageFacts> storage_facts() const { return storage_facts_.get(); }
  // Runs `f(const std::optional<StorageFacts>&)` under the facts' lock.
  template <class F>
  decltype(auto) with_storage_facts(F&& f) const {
    return storage_facts_.with(std::forward<F>(f));
  }
  // Whether a probe reads the facts now.
  bool storage_probe_running() const { return storage_probe_running_.load(); }
  // Hands `read` to the probe's thread unless a probe runs already; its facts replace the
  // shown ones. One probe at a time: the flag is won before the probe is handed over and given
  // back with the facts, under the facts' lock (or at once when `read` throws). `read` runs
  // after the call returns, so it holds copies or what outlives the service. Fails when the
  // probe's thread cannot take it; then no probe runs.
  Result<void> start_storage_probe(std::function<StorageFacts()> read);

  // Restarts sync when the vault was re-keyed elsewhere; started by the first engine start.
  // The shutdown stops it first, so it never starts a loop the shutdown has not seen.
  VaultWatchSlot& vault_watch() { return vault_watch_; }

 private:
  // Under the lifecycle lock.
  Result<bool> start_locked(const SyncInputs& in);
  void stop_locked();

  const std::chrono::milliseconds stop_wait_;

  Locked<std::optional<sync_loop::ControlSender>> control_;
  std::mutex sync_thread_lock_;  // held by the stop while it joins; the sync thread never takes it
  // The "sync" thread while it runs (under `sync_thread_lock_`).
  std::optional<SyncThread> sync_thread_;
  Locked<std::shared_ptr<DesktopMesh>> mesh_;
  Locked<std::shared_ptr<tolvarine_core::engine::SyncEngine>> engine_;
  std::mutex lifecycle_lock_;
  std::mutex mode_switch_lock_;

  Locked<std::optional<std::string>> update_available_;
  std::atomic<bool> update_server_{false};
  Locked<std::optional<StorageFacts>> storage_facts_;
  std::atomic<bool> storage_probe_running_{false};
  // The status record's background reads of the medium and keychain, one at a time on one
  // thread. Declared after the fields it reads and writes, so that it is joined before they go.
  tolvarine_core::base::Worker storage_probe_{kStorageProbeThreadName,
                                              {.name_os_thread = true, .on_panic = {}}};

  // Declared last: the shutdown stops it before anything else, and so does its destruction.
  VaultWatchSlot vault_watch_;
};

}  // namespace tolvarine_desktop::app
