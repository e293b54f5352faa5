// The composition root: it builds every service once, in the order of its fields, and provides
// each to the command handlers by type (`services()`); a handler names the services it uses, and
// the few that take the whole state say why. Beside the services it holds the sync loop's record
// and the slots of features still to get a service of their own (received-file steps).
//
// Any thread. Every field has its own lock or is atomic, and code takes them one at a time; the
// nested orders are the sync service's switch lock before the settings lock, and within the
// keys the identity's lock across its keychain round trips and the self-heal's notice lock
// before the record's notice slot. Fields are destroyed in reverse: the pairing slots go first
// (their threads read the engine and the mesh), then the scheduler, then the sync service, whose
// destruction is the shutdown (the vault watch, then the loop) before anything they use goes.
//
// The world (keychain, clock, randomness, the LAN mesh, desktop notifications, how the sync loop
// meets the clipboard) comes in through `AppWorld`, so tests run the real code against a private
// keyring, a fake clock, a temp HOME and an Xvfb display.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/http.hpp"
#include "app/lan_slots.hpp"
#include "app/mode_event.hpp"
#include "app/pairing_slots_holder.hpp"
#include "app/shell_slots.hpp"
#include "app/sync_service.hpp"
#include "app/vault_setup_slots.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/worker.hpp"
#include "command/services.hpp"
#include "diagnostics/recent_errors.hpp"
#include "diagnostics/report_sources.hpp"
#include "foundation/crypto.hpp"
#include "history/history_service.hpp"
#include "history/history_store.hpp"
#include "jobs/scheduler.hpp"
#include "keys/identity_commands.hpp"
#include "keys/keychain.hpp"
#include "keys/keys_service.hpp"
#include "pairing/registry.hpp"
#include "peers/book/peer_book.hpp"
#include "settings/app_config.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "sync/engine.hpp"
#include "sync_loop/control.hpp"
#include "sync_loop/loop.hpp"
#include "sync_loop/neighbours.hpp"
#include "sync_loop/shared.hpp"
#include "usage/recorder.hpp"

namespace tolvarine_desktop::platform::mdns {
class Responder;
}
namespace tolvarine_desktop::transfers {
class TransfersService;
struct TransfersWorld;
}  // namespace tolvarine_desktop::transfers
namespace tolvarine_desktop::lan_files {
class LanFilesService;
struct LanFilesWorld;
}  // namespace tolvarine_desktop::lan_files
namespace tolvarine_desktop::web_access {
class WebAccessService;
struct WebAccessWorld;
}  // namespace tolvarine_desktop::web_access
namespace tolvarine_core::web::advertise {
class WebAdvertiser;
}
namespace tolvarine_core::update {
struct UpdaterConfig;
}
namespace tolvarine_desktop::updates {
class UpdatesService;
struct UpdatesWorld;
}  // namespace tolvarine_desktop::updates
namespace tolvarine_desktop::account_link {
class AccountService;
struct AccountWorld;
}  // namespace tolvarine_desktop::account_link

namespace tolvarine_desktop::app {

class Telemetry;
struct TelemetryWorld;
using sync_loop::Locked;
using tolvarine_core::Result;

struct AppWorld {
  AppWorld(keys::SecretVault& keychain_in, tolvarine_core::base::Clock& clock_in,
           tolvarine_core::base::RandomSource& random_in, settings::AppPaths paths_in)
      : keychain(&keychain_in), paths(std::move(paths_in)), clock(&clock_in), random(&random_in) {}

  keys::SecretVault* keychain;  // outlives the state
  // The folders, as the environment named them at start-up (tests: their home).
  settings::AppPaths paths;
  // These two outlive the state and any sync thread a stop let go.
  tolvarine_core::base::Clock* clock;
  tolvarine_core::base::RandomSource* random;
  tolvarine_core::base::WriteFaults config_faults{};  // writes of config.json from the start
  MeshStarter start_mesh;                             // empty: this build has no LAN mesh
  // A desktop notification; failures are the shower's to ignore. Empty: none shown.
  std::function<void(const std::string& title, const std::string& body)> notify;
  // Last word on how a sync loop about to start meets the clipboard (display, back end).
  std::function<void(sync_loop::LoopInputs&)> prepare_loop;
  // Last word on the medium the engine about to start reads (tests hold its reads). Empty: as
  // opened.
  std::function<std::unique_ptr<tolvarine_core::backend::SyncBackend>(
      std::unique_ptr<tolvarine_core::backend::SyncBackend>)>
      wrap_medium;
  // A native OK/Cancel question; true for OK. Empty: the answer is Cancel.
  std::function<bool(const std::string& title, const std::string& text)> confirm;
  // How long a stop of sync waits for the sync thread before it lets the thread go.
  std::chrono::milliseconds sync_stop_wait = kSyncStopWait;
  // What sync takes from the environment, read at start-up (tests: none).
  SyncEnvironment sync_env;
  // Where the identity commands put text. Empty: the system clipboard, opened on first use.
  std::shared_ptr<keys::TextClipboard> text_clipboard;
  // The mDNS responder of the file transfers' LAN rung; empty: they go without that rung.
  std::function<Result<std::shared_ptr<platform::mdns::Responder>>()> transfer_mdns;
  // How the account service is reached (tests: their own trust anchors).
  tolvarine_core::account::TransportOptions account_transport;
  // The announcement of browser access on the local network, made anew for each start; empty:
  // the server is not announced.
  std::function<Result<std::unique_ptr<tolvarine_core::web::advertise::WebAdvertiser>>()>
      web_advertiser;
  // Where the keep-awake tool of browser access is looked for; none: $PATH.
  std::optional<std::string> keep_awake_path;
  // The ports browser access may take, first and last; none: 7777 to 7877.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> web_ports;
  // Last word on the updater's configuration (tests: their own host, key and installation).
  std::function<void(tolvarine_core::update::UpdaterConfig&)> adjust_updater;
  // The account service of a device that is not linked yet; empty: this build's own.
  std::string account_base;
};

class AppState {
  // First, as every field below is built from it.
  AppWorld world_;
  command::Services services_;

 public:
  AppState(settings::AppConfig config, AppWorld world);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  // Makes the next saves of config.json fail at a step (tests of what a failed save leaves).
  void set_config_faults(tolvarine_core::base::WriteFaults faults);

  tolvarine_core::base::Clock& clock() const { return *world_.clock; }
  // What command handlers take: every service below, found by its type.
  command::Services& services() { return services_; }
  const AppWorld& world() const { return world_; }
  const settings::AppPaths& paths() const { return world_.paths; }

  // The settings as loaded at start-up and saved since; the only writer of config.json.
  settings::SettingsStore config;
  // The sync loop's record, which outlives any one loop.
  std::shared_ptr<sync_loop::Shared> shared;

  // The 100 most recent errors, for diagnostics and reports (its own lock).
  diagnostics::RecentErrors recent_errors;
  // Where the support reports get the diagnostics snapshot and the anonymous report from; set
  // before the first command, then only read.
  diagnostics::ReportSources report_sources;
  // How many recent errors the last automatic report covered; kept in memory as the list is.
  std::atomic<std::size_t> auto_report_covered{0};
  // The history file's local-only registry and what searches keep between calls.
  history::HistoryService history;
  // The usage figures: the recorder every mover counts through, holding the one usage store.
  // The store is disabled until start-up opens it (main), so that a state built by a test
  // writes no "usage.db"; shared, as a loop the medium holds past its stop may outlive the state.
  std::shared_ptr<usage::Recorder> usage;

  // What the shell and the services hand each other outside a command.
  ShellSlots shell;

  // The parked pairing requests, the joiners peers saw, the approval flag and the link window.
  LanSlots lan;
  // Where the mesh remembers the addresses it reached trusted devices at ("peers.json"); shared,
  // as a mesh thread may report a dial while a stop is under way.
  std::shared_ptr<peers::LiveBook> peer_book;

  // The other slots (the pairing adverts, browsers, dialer and accept listener, the tray's pause
  // item) come with the services that own them, each behind its own lock.

  // --- file commands (received and sent files) ---
  // What every loop started from here does with a received file; empty: nothing is saved.
  Locked<sync_loop::SaveReceivedFile> received_file_steps;
  // --- end file commands ---

  // What the vault setup keeps between its commands (the last join poll's failure).
  VaultSetupSlots vault_setup;

  // The pairing codes this device shows, the offers approvers made to it and its join
  // listener. Not process-wide, so that two devices can run in one process; its destructor
  // joins the listener's threads.
  tolvarine_core::pairing::Registry pairing{*world_.clock};

  // The keychain, this device's identity, the vault self-heal and the identity commands'
  // clipboard; after the settings, the errors and the loop's record it uses.
  keys::KeysService keys;

  // Declared after everything but LAN pairing, so that it goes next to first: its destructor
  // is the shutdown (the vault watch, then a running loop's stop and wait), and its probe and
  // watch are joined before anything they use goes away.
  SyncService sync;

  // The folder-sync scheduler's sender and thread. Declared after the services its runs use
  // (the clock, the usage recorder, the shell's application handle), so that its stop, which
  // cuts a run short, comes before they go.
  tolvarine_desktop::jobs::SchedulerSlot jobs;

  // File transfers with the account service: the list, the offers, the credentials, the poll
  // and the supervisor. After what its threads use, so that its stop comes first; held by
  // pointer so that the many includers of this header need not compile its headers.
  transfers::TransfersService& transfers() { return *transfers_; }

  // Files sent straight to this user's devices and the incoming ones waiting here; by pointer
  // for the same reason.
  lan_files::LanFilesService& lan_files() { return *lan_files_; }

  // Browser access: the one manager of the process, its keep-awake inhibitor and the owner's
  // controls. After the sync service, whose engine and loop it reads, so that it stops first;
  // the sync loop's record tells it of history changes from the start. By pointer, as above.
  web_access::WebAccessService& web() { return *web_; }

  // The update scheduler and the updater the update commands share; by pointer too, and after
  // the settings and the sync service its checks use, so that its stop comes before they go.
  updates::UpdatesService& updates() { return *updates_; }
  // The anonymous ping and events, while the user allows them.
  Telemetry& telemetry() { return *telemetry_; }

  // This device's account: the link, sign-up and sign-in, the tray's contacts. After the
  // transfers, whose credentials it writes, so that its sign-up polls end first.
  account_link::AccountService& account() { return *account_; }

 private:
  std::unique_ptr<Telemetry> telemetry_;
  std::unique_ptr<transfers::TransfersService> transfers_;
  std::unique_ptr<lan_files::LanFilesService> lan_files_;
  std::unique_ptr<web_access::WebAccessService> web_;
  std::unique_ptr<updates::UpdatesService> updates_;
  std::unique_ptr<account_link::AccountService> account_;

 public:
  // LAN pairing's adverts, browsers, dial, accept and pair-watch thread, made on first use by
  // the pairing module; it goes first of all, as its threads read the engine and the mesh.
  PairingSlotsHolder pairing_slots;

 private:
  void provide_services();
  transfers::TransfersWorld transfers_world();
  lan_files::LanFilesWorld lan_files_world();
  web_access::WebAccessWorld web_world();
  updates::UpdatesWorld updates_world();
  account_link::AccountWorld account_world();
  TelemetryWorld telemetry_world();
};

}  // namespace tolvarine_desktop::app
