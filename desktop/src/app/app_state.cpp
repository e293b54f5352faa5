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
      shared(std::make_shared<sync_loop::Shared>()),
      recent_errors(*world.clock),
      world_(std::move(world)),
      identity(keys::IdentityContext{*world_.keychain, recent_errors,
                                     [this](std::string_view what, std::string_view sentence) {
                                       heal.raise_selfheal(what, sentence);
                                     },
                                     *world_.clock, *world_.random, &config}),
      heal(heal_context(*this, world_, identity)) {
  shared->settings = config.view();
  sync_mode_ts->store(config.copy().sync_mode_ts);
}

bool SyncThread::finish(std::chrono::milliseconds wait) {
  if (!thread.joinable()) return true;
  if (thread.wait_ended(wait)) {
    thread.join();
    return true;
  }
  tolvarine_core::base::log::log(
      "warn: sync: the sync medium still holds the sync thread; it ends on its own once the "
      "medium answers");
  tolvarine_core::base::process_threads().adopt(std::move(thread));
  return false;
}

AppState::~AppState() {
  // First: a restart by the watch could otherwise start a loop after the wait below.
  vault_watch.stop();
  // A loop that is gone already has no receiver; the wait below then ends at once.
  if (auto sender = control.take()) {
    if (sender->send(sync_loop::control::Stop{}) != tolvarine_core::base::SendStatus::Sent) {
      tolvarine_core::base::log::log("sync: the loop had already ended at shutdown");
    }
  }
  if (auto running = engine.take()) running->request_stop();
  std::lock_guard lock(sync_thread_lock);
  if (sync_thread) sync_thread->finish(world_.sync_stop_wait);
}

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
