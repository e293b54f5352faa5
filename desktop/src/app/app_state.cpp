#include "app/app_state.hpp"

#include <utility>

#include "base/log.hpp"
#include "keys/medium.hpp"
#include "keys/system_clipboard.hpp"

namespace tolvarine_desktop::app {

namespace {

keys::SelfHealContext heal_context(AppState& state, const AppWorld& world,
                                   keys::DeviceIdentity& identity) {
  return keys::SelfHealContext{state.shared->heal,
                               state.config,
                               *world.keychain,
                               state.recent_errors,
                               keys::medium_opener(*world.keychain, *world.clock),
                               [&identity]() { return identity.vault_device_keypair(); },
                               *world.clock,
                               *world.random};
}

}  // namespace

AppState::AppState(settings::AppConfig initial, AppWorld world)
    : config(std::move(initial), world.config_faults),
      shared(std::make_shared<sync_loop::Shared>(config.view())),
      recent_errors(*world.clock),
      world_(std::move(world)),
      identity(keys::IdentityContext{*world_.keychain, recent_errors,
                                     [this](std::string_view what, std::string_view sentence) {
                                       heal.raise_selfheal(what, sentence);
                                     },
                                     *world_.clock, *world_.random, &config}),
      heal(heal_context(*this, world_, identity)),
      sync(world_.sync_stop_wait) {}

keys::TextClipboard& AppState::text_clipboard() {
  std::lock_guard lock(text_clipboard_lock_);
  if (!text_clipboard_) {
    text_clipboard_ =
        world_.text_clipboard ? world_.text_clipboard : std::make_shared<keys::SystemClipboard>();
  }
  return *text_clipboard_;
}

void AppState::set_config_faults(tolvarine_core::base::WriteFaults faults) {
  config.set_faults(faults);
}

}  // namespace tolvarine_desktop::app
