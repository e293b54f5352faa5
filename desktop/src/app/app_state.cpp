/*
 * Builds the services of the application and wires them to one another. The constructor moves the
 * world in, creates the fields in their declared order and then provides them to the command
 * handlers. Each *_world function packs what one service needs: pointers and values from the
 * world, and callbacks that capture this state and look up the shell, the sync service or the
 * error list when called. That keeps the services from depending on this class, but the state must
 * stay at one address and outlive their threads.
 */
#include "app/app_state.hpp"

#include <tuple>
#include <utility>

#include "account_link/service.hpp"
#include "app/telemetry.hpp"
#include "lan_files/service.hpp"
#include "settings/dirs.hpp"
#include "sync_loop/recent.hpp"
#include "transfers/service.hpp"
#include "updates/service.hpp"
#include "web_access/service.hpp"

namespace tolvarine_desktop::app {

namespace {

// Telemetry and the account service both take their default from here, so an override moves the
// two together.
std::string account_base(const AppWorld& world) {
  return world.account_base.empty() ? settings::default_api_base() : world.account_base;
}

// Beside the settings; without an application folder nothing is remembered across runs.
std::filesystem::path peer_book_file(const settings::AppPaths& paths) {
  auto dir = settings::app_dir(paths);
  return dir ? *dir / peers::kFileName : std::filesystem::path();
}

}  // namespace

// Fields are initialised in the order the header declares them, whatever the order written here.
// The world comes first because the others read world_, not the moved-from parameter, and
// transfers_ must exist before account_, which takes the address of its credentials.
AppState::AppState(settings::AppConfig initial, AppWorld world)
    : world_(std::move(world)),
      config(world_.paths, std::move(initial), world_.config_faults),
      shared(std::make_shared<sync_loop::Shared>(config.view())),
      recent_errors(*world_.clock),
      usage(std::make_shared<usage::Recorder>(std::make_shared<usage::SharedUsageStore>(),
                                              config.snapshot()->device_id, *world_.clock)),
      peer_book(std::make_shared<peers::LiveBook>(peer_book_file(world_.paths), *world_.clock)),
      keys(keys::KeysWorld{*world_.keychain, *world_.clock, *world_.random, world_.paths,
                           world_.text_clipboard},
           config, recent_errors, shared->heal),
      sync(world_.sync_stop_wait),
      telemetry_(std::make_unique<Telemetry>(telemetry_world())),
      transfers_(std::make_unique<transfers::TransfersService>(config, transfers_world())),
      lan_files_(std::make_unique<lan_files::LanFilesService>(config, lan_files_world())),
      web_(std::make_unique<web_access::WebAccessService>(config, web_world())),
      updates_(std::make_unique<updates::UpdatesService>(updates_world())),
      account_(std::make_unique<account_link::AccountService>(config, account_world())) {
  // Before any loop can start: the loop reads the record's face of browser access unlocked.
  shared->web = web_->notices();
  // The updater made here is dropped at once; the sync service is told just whether one could be
  // made.
  sync.set_update_server(updates_->make_updater().has_value());
  provide_services();
}

// The order the services are provided in, which the root's test holds: the world's parts first,
// then each service in the order of its field.
void AppState::provide_services() {
  // What the world handed in, and the sync loop's record.
  services_.provide(world_);
  services_.provide(world_.paths);
  services_.provide(*world_.clock);
  services_.provide(*shared);
  // The services, in the order of their fields.
  services_.provide(config);
  services_.provide(recent_errors);
  services_.provide(report_sources);
  services_.provide(history);
  // Fields held by pointer are dereferenced, so that a handler finds the service by its own type
  // and not by the pointer's.
  services_.provide(*usage);
  services_.provide(shell);
  services_.provide(lan);
  services_.provide(*peer_book);
  services_.provide(vault_setup);
  services_.provide(pairing);
  services_.provide(keys);
  services_.provide(sync);
  services_.provide(jobs);
  services_.provide(*telemetry_);
  services_.provide(*transfers_);
  services_.provide(*lan_files_);
  services_.provide(*web_);
  services_.provide(*updates_);
  services_.provide(*account_);
  services_.provide(pairing_slots);
  // Last, for the few handlers that use most of it (a device reset).
  services_.provide(*this);
}

transfers::TransfersWorld AppState::transfers_world() {
  transfers::TransfersWorld w;
  w.keychain = world_.keychain;
  w.clock = world_.clock;
  w.random = world_.random;
  w.paths = world_.paths;
  // The world's function takes strings, so the views are copied; when it is empty, the
  // notification is dropped.
  w.notify = [this](std::string_view title, std::string_view body) {
    if (world_.notify) world_.notify(std::string(title), std::string(body));
  };
  w.arrival = [this](std::string name, std::string path) {
    sync_loop::push_arrival(shared->arrivals,
                            sync_loop::ArrivalEntry{std::move(name), std::move(path)});
  };
  // Until the shell has an application handle, events are dropped, not queued.
  w.emit = [this](std::string_view event, const tolvarine_core::base::Json& payload) {
    if (auto app = shell.app()) app->emit(event, payload);
  };
  // The tab is set before the window is shown and outside the check, so it is kept even when there
  // is no application to show yet.
  w.show_files = [this] {
    shell.set_pending_tab(std::string("files"));
    if (auto app = shell.app()) app->show_window(command::kMainWindow);
  };
  // The recorder takes the byte count last, while this callback gets it first. Transport and
  // direction have the same type, so swapping them would still compile.
  w.record_usage = [this](std::uint64_t bytes, std::string_view transport,
                          std::string_view direction) {
    usage->record("filesend", transport, direction, bytes);
  };
  // The settings are read anew for each event, so a change the user makes counts from the next
  // one.
  w.telemetry = [this](std::string_view event, std::string_view detail) {
    telemetry_->event(*config.snapshot(), event, detail);
  };
  w.record_error = [this](std::string_view context, std::string_view message) {
    recent_errors.record_error(context, message);
  };
  w.mdns = world_.transfer_mdns;
  w.transport = world_.account_transport;
  // These are addresses inside the sync loop's record. They stay valid because shared is declared
  // before transfers_ and so is destroyed after it.
  w.poll_record = transfers::PollRecord{
      &shared->filesend_poll_now, &shared->filesend_next_poll_at_ms,
      &shared->filesend_failed_attempts, &shared->filesend_unreachable_since_ms};
  return w;
}

lan_files::LanFilesWorld AppState::lan_files_world() {
  lan_files::LanFilesWorld w;
  w.paths = world_.paths;
  w.clock = world_.clock;
  // No mesh and a mesh without a core handle both come out as none. The handle is returned by
  // value, so the caller keeps no pointer into the mesh.
  w.mesh = [this]() -> std::optional<tolvarine_core::mesh::MeshHandle> {
    const auto mesh = sync.mesh();
    const auto* core = mesh ? mesh->core_handle() : nullptr;
    if (core == nullptr) return std::nullopt;
    return *core;
  };
  // Without an engine there is no key to give, so the caller gets an error with a message, not an
  // empty key.
  w.vault_key = [this]() -> Result<tolvarine_core::crypto::Key> {
    // Fixed for the engine's life: read without waiting for a poll that holds the engine.
    const auto engine = sync.engine();
    if (!engine) {
      return tolvarine_core::fail(
          tolvarine_core::Error::message(std::string(lan_files::kNoSyncSession)));
    }
    return engine->keys().current.clone();
  };
  w.emit = [this](std::string_view event, const tolvarine_core::base::Json& payload) {
    if (auto app = shell.app()) app->emit(event, payload);
  };
  w.hold_link_window = [this] { lan.hold_p2p_window(); };
  w.release_link_window = [this] { lan.release_p2p_window(); };
  return w;
}

web_access::WebAccessWorld AppState::web_world() {
  web_access::WebAccessWorld w;
  w.shared = shared;
  w.history_db = history::history_db_path(world_.paths);
  w.local_only = history.shared_registry();
  // Engine and control are asked for at each call, as no loop runs yet when this is built and a
  // later one may replace the first.
  w.engine = [this] { return sync.engine(); };
  w.control = [this] { return sync.control(); };
  w.emit = [this](std::string_view event, const tolvarine_core::base::Json& payload) {
    if (auto app = shell.app()) app->emit(event, payload);
  };
  w.notify = [this](const std::string& title, const std::string& body) {
    if (world_.notify) world_.notify(title, body);
  };
  w.record_error = [this](std::string_view context, std::string_view message) {
    recent_errors.record_error(context, message);
  };
  w.advertiser = world_.web_advertiser;
  w.keep_awake.search_path = world_.keep_awake_path;
  // Both ports are set together or not at all: a pair of 9000 and 9010 gives first_port 9000 and
  // last_port 9010, and without a pair the fields keep their own defaults.
  if (world_.web_ports) std::tie(w.first_port, w.last_port) = *world_.web_ports;
  w.random = world_.random;
  return w;
}

updates::UpdatesWorld AppState::updates_world() {
  updates::UpdatesWorld w;
  w.settings = &config;
  w.adjust_config = world_.adjust_updater;
  // An empty version is passed on as well, so the sync service hears of both states.
  w.set_available = [this](std::optional<std::string> version) {
    sync.set_update_available(std::move(version));
  };
  w.notify = [this](const std::string& title, const std::string& body) {
    if (world_.notify) world_.notify(title, body);
  };
  // The caller hands over the settings to judge by, unlike the transfers' callback, which takes
  // its own snapshot.
  w.telemetry = [this](const settings::AppConfig& c, std::string_view event,
                       std::string_view detail) { telemetry_->event(c, event, detail); };
  return w;
}

TelemetryWorld AppState::telemetry_world() {
  TelemetryWorld w;
  w.clock = world_.clock;
  w.default_base = account_base(world_);
  w.transport = world_.account_transport;
  return w;
}

account_link::AccountWorld AppState::account_world() {
  account_link::AccountWorld w;
  w.keychain = world_.keychain;
  // Points into the transfers service, so this must not run before transfers_ is built; account_
  // is declared later and is therefore destroyed first.
  w.credentials = &transfers_->credentials();
  w.clock = world_.clock;
  w.random = world_.random;
  w.transport = world_.account_transport;
  w.default_base = account_base(world_);
  w.emit = [this](std::string_view event, const tolvarine_core::base::Json& payload) {
    if (auto app = shell.app()) app->emit(event, payload);
  };
  return w;
}

// Defaulted here and not in the header, where the services behind the unique_ptr fields are merely
// declared and could not be deleted.
AppState::~AppState() = default;

void AppState::set_config_faults(tolvarine_core::base::WriteFaults faults) {
  config.set_faults(faults);
}

}  // namespace tolvarine_desktop::app
