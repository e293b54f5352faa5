#include "vault_setup/commands.hpp"

#include <span>

#include "keys/identity_commands.hpp"
#include "sync_loop/capture.hpp"
#include "vault_setup/approve_device.hpp"
#include "vault_setup/legacy_setup.hpp"
#include "vault_setup/password_check.hpp"
#include "vault_setup/recovery_passphrase.hpp"
#include "vault_setup/setup_commands.hpp"
#include "vault_setup/trusted_devices.hpp"

namespace tolvarine_desktop::vault_setup {
namespace {

using app::kAsync;
using app::kSync;
using app::Req;
using Text = std::string;

tolvarine_core::Result<void> copy_pairing_code(app::AppState& state) {
  auto& shared = *state.shared;
  return keys::copy_this_device_pairing_code(
      state.keys.identity(), state.keys.text_clipboard(), [&shared](std::string_view text) {
        sync_loop::suppress_local_copy(
            shared, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      });
}

tolvarine_core::Result<void> dismiss_notice(keys::KeysService& keys) {
  return keys.heal().dismiss_selfheal_notice();
}
auto notice(keys::KeysService& keys) {
  return keys.heal().selfheal_notice();
}
auto heal_now(keys::KeysService& keys) {
  return keys.heal().vault_heal_now();
}

app::CmdResult<std::string> qr(Text text) {
  // The generator's own words, with no command context: the page shows them as they are.
  auto svg = keys::render_qr(text);
  if (!svg) return tolvarine_core::base::Unexpected(app::cmd_text(svg.error().user_message()));
  return std::move(*svg);
}

tolvarine_core::Result<std::string> fingerprint(keys::KeysService& keys) {
  return keys::this_device_fingerprint(keys.identity());
}
tolvarine_core::Result<std::string> pairing_payload(keys::KeysService& keys) {
  return keys::this_device_pairing_payload(keys.identity());
}
tolvarine_core::Result<std::string> short_code(keys::KeysService& keys) {
  return keys::this_device_short_code(keys.identity());
}

app::CmdResult<RevokeOutcome> remove_device(app::AppState& state, Text pub) {
  return remove_trusted_device_v3(state, pub);
}

std::optional<std::string> check_password(Text password) {
  return password_check(password);
}

constexpr app::CommandEntry kCommands[] = {
    {"copy_this_device_pairing_code", kSync, app::bind<&copy_pairing_code>},
    {"dismiss_selfheal_notice", kSync, app::bind<&dismiss_notice>},
    {"incompatible_vault_exists", kSync, app::bind<&incompatible_vault_exists, Req<Text, "path">>},
    {"legacy_sync_passphrase_available", kSync, app::bind<&legacy_sync_passphrase_available>},
    {"parse_join_bundle", kSync, app::bind<&parse_join_bundle, Req<Text, "bundleStr">>},
    {"render_qr", kSync, app::bind<&qr, Req<Text, "text">>},
    {"selfheal_notice", kSync, app::bind<&notice>},
    {"this_device_fingerprint", kSync, app::bind<&fingerprint>},
    {"this_device_pairing_payload", kSync, app::bind<&pairing_payload>},
    {"this_device_short_code", kSync, app::bind<&short_code>},
    {"vault_exists", kSync, app::bind<&vault_exists, Req<Text, "path">>},
    {"vault_heal_now", kSync, app::bind<&heal_now>},
    {"create_new_vault_v3", kAsync, app::bind<&create_new_vault_v3>},
    {"generate_join_bundle", kAsync, app::bind<&generate_join_bundle>},
    {"join_by_wrap_v3", kAsync, app::bind<&join_by_wrap_v3>},
    {"join_vault", kAsync, app::bind<&join_vault, Req<Text, "bundleStr">, Req<Text, "passphrase">>},
    {"list_trusted_devices_v3", kAsync, app::bind<&list_trusted_devices_v3>},
    {"pair_new_device", kAsync,
     app::bind<&pair_new_device, Req<Text, "newPubB64">, Req<Text, "shortCode">,
               Req<Text, "name">>},
    {"recover_vault_v3", kAsync, app::bind<&recover_vault_v3, Req<Text, "passphrase">>},
    {"remove_trusted_device_v3", kAsync, app::bind<&remove_device, Req<Text, "devicePub">>},
    {"reveal_passphrase", kAsync, app::bind<&reveal_passphrase>},
    {"set_vault_recovery_passphrase", kAsync,
     app::bind<&set_vault_recovery_passphrase, Req<Text, "passphrase">>},
    {"unlock_vault", kAsync, app::bind<&unlock_vault, Req<Text, "passphrase">>},
    // The forms' strength advice asks no service: it is here before the account is.
    {"password_check", kSync, app::bind<&check_password, Req<Text, "password">>},
    // Beyond the pages' first list: starting over in a folder that holds a setup, and
    // re-sealing what a removal left under the old key.
    {"replace_vault_v3", kAsync, app::bind<&replace_vault_v3>},
    {"reseal_remaining_clips", kAsync, app::bind<&reseal_remaining_clips>},
};

}  // namespace

app::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::vault_setup
