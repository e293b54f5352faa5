/*
 * Builds the identity and the self-heal over one shared keychain, clock and random source, and
 * opens the system clipboard on demand. The two parts reach each other through callbacks: the
 * identity raises notices through the self-heal, which asks the identity for the device key pair.
 */
#include "keys/keys_service.hpp"

#include <string_view>
#include <utility>

#include "keys/system_clipboard.hpp"

namespace tolvarine_desktop::keys {

KeysService::KeysService(KeysWorld world, settings::SettingsStore& settings,
                         diagnostics::RecentErrors& recent_errors, HealSlots& heal_slots)
    : keychain_(world.keychain),
      clock_(world.clock),
      random_(world.random),
      text_clipboard_(std::move(world.text_clipboard)),
      identity_(IdentityContext{keychain_, recent_errors,
                                [this](std::string_view what, std::string_view sentence) {
                                  // `heal_` is constructed after `identity_`, so this must not run
                                  // before the constructor is done.
                                  heal_.raise_selfheal(what, sentence);
                                },
                                clock_, world.random, &settings}),
      heal_(SelfHealContext{heal_slots, settings, keychain_, recent_errors,
                            keys::medium_opener(keychain_, clock_),
                            [this]() { return identity_.vault_device_keypair(); }, clock_,
                            world.random, world.paths}) {}

TextClipboard& KeysService::text_clipboard() {
  // Held across check and creation, so two first callers share one clipboard.
  std::lock_guard lock(text_clipboard_lock_);
  if (!text_clipboard_) text_clipboard_ = std::make_shared<SystemClipboard>();
  return *text_clipboard_;
}

}  // namespace tolvarine_desktop::keys
