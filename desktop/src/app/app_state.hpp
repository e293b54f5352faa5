// The one object the commands, the shell and the background threads share: the settings, the
// running sync unit's slots (control sender, engine, sync thread, mesh), the sync-method switch
// lock and timestamp, the recent errors and the keys' owners. Every field has its own lock or is
// atomic; code takes them one at a time. The world (keychain, clock, randomness, the LAN mesh,
// desktop notifications, how the sync loop meets the clipboard) comes in through `AppWorld`, so
// tests run the real code against a private keyring, a temp HOME and an Xvfb display.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "diagnostics/recent_errors.hpp"
#include "foundation/crypto.hpp"
#include "history/history_store.hpp"
#include "history/search_state.hpp"
#include "keys/device_identity.hpp"
#include "keys/keychain.hpp"
#include "keys/self_heal.hpp"
#include "keys/shared_settings.hpp"
#include "settings/app_config.hpp"
#include "sync/engine.hpp"
#include "sync_loop/control.hpp"
#include "sync_loop/loop.hpp"
#include "sync_loop/neighbours.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::app {

using sync_loop::Locked;
using tolvarine_core::Result;

// A switch of the sync method as the mesh pushes it to the trusted peers.
struct ModeEvent {
  std::string mode;
  std::uint64_t ts = 0;
  std::optional<std::string> webdav;  // sealed WebDAV settings, "webdav" only
  bool operator==(const ModeEvent&) const = default;
};

// The running LAN mesh as the engine's owner sees it. Calls return at once.
class DesktopMesh : public sync_loop::MeshHandle {
 public:
  virtual void shutdown() = 0;
  virtual void mode_event(ModeEvent event) = 0;
  virtual std::size_t online_peers() const = 0;
};

// What the mesh is started with; the settings' peers are already parsed.
struct MeshStartInputs {
  std::string device_id;
  std::string device_name;
  std::uint16_t port = 0;
  const tolvarine_core::crypto::Key* auth_key = nullptr;  // valid during the call
  std::vector<settings::TrustedDevice> trusted;
  std::vector<std::string> manual_peers;  // "host:port", resolved, in the settings' order
  std::shared_ptr<tolvarine_core::engine::SyncEngine> engine;
  std::optional<sync_loop::ControlSender> control;  // always set by the start
};
using MeshStarter =
    std::function<Result<std::shared_ptr<DesktopMesh>>(const MeshStartInputs& inputs)>;

struct AppWorld {
  keys::SecretVault* keychain = nullptr;  // required; outlives the state
  tolvarine_core::base::Clock* clock = &tolvarine_core::base::system_clock();
  tolvarine_core::base::RandomSource* random = &tolvarine_core::base::system_random();
  tolvarine_core::base::WriteFaults config_faults{};  // writes of config.json
  MeshStarter start_mesh;                             // empty: this build has no LAN mesh
  // A desktop notification; failures are the shower's to ignore. Empty: none shown.
  std::function<void(const std::string& title, const std::string& body)> notify;
  // Last word on how a sync loop about to start meets the clipboard (display, back end).
  std::function<void(sync_loop::LoopInputs&)> prepare_loop;
  // A native OK/Cancel question; true for OK. Empty: the answer is Cancel.
  std::function<bool(const std::string& title, const std::string& text)> confirm;
  // Empties the remembered LAN peers (they hold the old vault key). Empty: no peers kept.
  std::function<void()> forget_peers;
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

class AppState {
 public:
  AppState(settings::AppConfig config, AppWorld world);
  // Sends a running loop its stop and waits for it: a state never outlives its sync thread.
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Runs `change` on a copy, saves the copy and installs it only once saved; the settings lock
  // is held throughout, so saves never interleave. A failure leaves memory and file as they were.
  Result<void> commit_settings(const std::function<Result<void>(settings::AppConfig&)>& change);
  // Makes the next saves of config.json fail at a step (tests of what a failed save leaves).
  void set_config_faults(tolvarine_core::base::WriteFaults faults);

  keys::SecretVault& keychain() { return *world_.keychain; }
  tolvarine_core::base::Clock& clock() const { return *world_.clock; }
  const AppWorld& world() const { return world_; }

  keys::SharedSettings config;
  std::shared_ptr<sync_loop::Shared> shared;

  // Present exactly while sync runs.
  Locked<std::optional<sync_loop::ControlSender>> control;
  std::mutex sync_thread_lock;  // held by the stop while it joins; the sync thread never takes it
  std::optional<std::thread> sync_thread;
  std::shared_ptr<Locked<std::shared_ptr<DesktopMesh>>> mesh =
      std::make_shared<Locked<std::shared_ptr<DesktopMesh>>>();
  Locked<std::shared_ptr<tolvarine_core::engine::SyncEngine>> engine;
  // One start or stop at a time, so two starts never run two sync threads.
  std::mutex lifecycle_lock;

  // Held for the whole of a sync-method switch; taken before the settings lock.
  std::mutex mode_switch_lock;
  // The newest sync-method timestamp this device knows (shared with the mesh hooks).
  std::shared_ptr<std::atomic<std::uint64_t>> sync_mode_ts =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  Locked<std::optional<std::string>> update_available;
  Locked<std::optional<StorageFacts>> storage_facts;
  std::atomic<bool> storage_probe_running{false};

  diagnostics::RecentErrors recent_errors;
  // The names the history database keeps local-only, shared by every handle on that file.
  history::LocalOnlyRegistry local_only;

  // --- history search (owned by the history commands) ---
  // Texts that searches opened; a row deleted, pruned or cleared takes its text with it.
  history::DecryptCache search_cache{local_only};
  // The ids that searches handed out for database rows.
  history::SearchIds search_ids;
  // --- end history search ---

  // --- file commands (received and sent files) ---
  // What every loop started from here does with a received file; empty: nothing is saved.
  Locked<sync_loop::SaveReceivedFile> received_file_steps;
  // --- end file commands ---

 private:
  AppWorld world_;
  std::mutex faults_lock_;

 public:
  keys::DeviceIdentity identity;
  keys::SelfHeal heal;

  // The status record's background read of the medium and keychain. Declared last so that it
  // is joined before the fields it reads and writes go away; replaced under the facts' lock.
  std::jthread storage_probe;
};

}  // namespace tolvarine_desktop::app
