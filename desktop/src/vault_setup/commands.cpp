/*
 * Ties the command names that the pages call to the functions that answer them. commands() hands
 * out one constant table, where an entry holds a name, a sync or async mark and a handler that
 * command::bind makes from a function, with a Req for each argument the page supplies. Functions
 * whose parameters already suit are bound directly. The small wrappers before the table first pick
 * the identity, the clipboard or the heal service out of KeysService, or adapt an argument or a
 * result.
 */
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

using command::kAsync;
using command::kSync;
using command::Req;
using Text = std::string;

// The callback receives the text being copied and passes the same bytes to suppress_local_copy
// with the sync loop's shared state, so that capture does not take the program's own clipboard
// write for a copy made by the user.
tolvarine_core::Result<void> copy_pairing_code(keys::KeysService& keys, sync_loop::Shared& shared) {
  return keys::copy_this_device_pairing_code(
      keys.identity(), keys.text_clipboard(), [&shared](std::string_view text) {
        sync_loop::suppress_local_copy(
            shared, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      });
}

tolvarine_core::Result<void> dismiss_notice(keys::KeysService& keys) {
  return keys.heal().dismiss_selfheal_notice();
}
// The auto return type passes on whatever the heal service returns, so a change of type there
// changes the command's answer without an edit here.
auto notice(keys::KeysService& keys) {
  return keys.heal().selfheal_notice();
}
auto heal_now(keys::KeysService& keys) {
  return keys.heal().vault_heal_now();
}

command::CmdResult<std::string> qr(Text text) {
  // The generator's own words, with no command context: the page shows them as they are.
  auto svg = keys::render_qr(text);
  if (!svg) return tolvarine_core::base::Unexpected(command::cmd_text(svg.error().user_message()));
  // The return type differs from that of svg, so the string is moved out of one result into the
  // other; returning *svg plain would copy the whole image text.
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

command::CmdResult<RevokeOutcome> remove_device(app::AppState& state, Text pub) {
  return remove_trusted_device_v3(state, pub);
}

std::optional<std::string> check_password(Text password) {
  return password_check(password);
}

// The Req entries stand in the order of the function's last parameters. For join_vault, bundleStr
// fills bundle and passphrase fills passphrase; both are text, so the compiler would not notice a
// swap.
constexpr command::CommandEntry kCommands[] = {
    {"copy_this_device_pairing_code", kSync, command::bind<&copy_pairing_code>},
    {"dismiss_selfheal_notice", kSync, command::bind<&dismiss_notice>},
    {"incompatible_vault_exists", kSync,
     command::bind<&incompatible_vault_exists, Req<Text, "path">>},
    {"legacy_sync_passphrase_available", kSync, command::bind<&legacy_sync_passphrase_available>},
    {"parse_join_bundle", kSync, command::bind<&parse_join_bundle, Req<Text, "bundleStr">>},
    {"render_qr", kSync, command::bind<&qr, Req<Text, "text">>},
    {"selfheal_notice", kSync, command::bind<&notice>},
    {"this_device_fingerprint", kSync, command::bind<&fingerprint>},
    {"this_device_pairing_payload", kSync, command::bind<&pairing_payload>},
    {"this_device_short_code", kSync, command::bind<&short_code>},
    {"vault_exists", kSync, command::bind<&vault_exists, Req<Text, "path">>},
    {"vault_heal_now", kSync, command::bind<&heal_now>},
    {"create_new_vault_v3", kAsync, command::bind<&create_new_vault_v3>},
    {"generate_join_bundle", kAsync, command::bind<&generate_join_bundle>},
    {"join_by_wrap_v3", kAsync, command::bind<&join_by_wrap_v3>},
    {"join_vault", kAsync,
     command::bind<&join_vault, Req<Text, "bundleStr">, Req<Text, "passphrase">>},
    {"list_trusted_devices_v3", kAsync, command::bind<&list_trusted_devices_v3>},
    {"pair_new_device", kAsync,
     command::bind<&pair_new_device, Req<Text, "newPubB64">, Req<Text, "shortCode">,
                   Req<Text, "name">>},
    {"recover_vault_v3", kAsync, command::bind<&recover_vault_v3, Req<Text, "passphrase">>},
    {"remove_trusted_device_v3", kAsync, command::bind<&remove_device, Req<Text, "devicePub">>},
    {"reveal_passphrase", kAsync, command::bind<&reveal_passphrase>},
    {"set_vault_recovery_passphrase", kAsync,
     command::bind<&set_vault_recovery_passphrase, Req<Text, "passphrase">>},
    {"unlock_vault", kAsync, command::bind<&unlock_vault, Req<Text, "passphrase">>},
    // The forms' strength advice asks no service: it is here before the account is.
    {"password_check", kSync, command::bind<&check_password, Req<Text, "password">>},
    // Beyond the pages' first list: starting over in a folder that holds a setup, and
    // re-sealing what a removal left under the old key.
    {"replace_vault_v3", kAsync, command::bind<&replace_vault_v3>},
    {"reseal_remaining_clips", kAsync, command::bind<&reseal_remaining_clips>},
};

}  // namespace

// The table has static storage, so a list that merely refers to it stays valid after this returns.
command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::vault_setup
