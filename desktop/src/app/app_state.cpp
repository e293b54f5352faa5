#include "app/app_state.hpp"

#include <utility>

namespace tolvarine_desktop::app {

AppState::AppState(settings::AppConfig initial, AppWorld world)
    : config(world.paths, std::move(initial), world.config_faults),
      shared(std::make_shared<sync_loop::Shared>(config.view())),
      recent_errors(*world.clock),
      usage(std::make_shared<usage::Recorder>(std::make_shared<usage::SharedUsageStore>(),
                                              config.snapshot()->device_id, *world.clock)),
      world_(std::move(world)),
      keys(keys::KeysWorld{*world_.keychain, *world_.clock, *world_.random, world_.paths,
                           world_.text_clipboard},
           config, recent_errors, shared->heal),
      sync(world_.sync_stop_wait) {}

void AppState::set_config_faults(tolvarine_core::base::WriteFaults faults) {
  config.set_faults(faults);
}

}  // namespace tolvarine_desktop::app
