#include "app/app_state.hpp"

#include <utility>

#include "settings/dirs.hpp"

namespace tolvarine_desktop::app {

namespace {

// Beside the settings; without an application folder nothing is remembered across runs.
std::filesystem::path peer_book_file(const settings::AppPaths& paths) {
  auto dir = settings::app_dir(paths);
  return dir ? *dir / peers::kFileName : std::filesystem::path();
}

}  // namespace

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
      sync(world_.sync_stop_wait) {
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
  services_.provide(history);
  services_.provide(*usage);
  services_.provide(shell);
  services_.provide(lan);
  services_.provide(*peer_book);
  services_.provide(vault_setup);
  services_.provide(pairing);
  services_.provide(keys);
  services_.provide(sync);
  services_.provide(jobs);
  services_.provide(pairing_slots);
  // Last, for the few handlers that use most of it (a device reset).
  services_.provide(*this);
}

void AppState::set_config_faults(tolvarine_core::base::WriteFaults faults) {
  config.set_faults(faults);
}

}  // namespace tolvarine_desktop::app
