// The commands that look at the local network for setting up: the setup-waiting advert and
// whether another waiting device shows up, whether a device of an existing vault advertises its
// mesh here, which vault that is, and the address of this device that another one can type.
// They change no settings, keys or pairing state beyond the setup-waiting slot.
//
// Threads: "setup_waiting_start" and "setup_waiting_stop" answer on the caller's thread; the
// others are asynchronous commands that block their worker for about their watch (plus, for
// the probe, the pre-auth time of a metadata request that has started). Network failures are
// negative answers, never errors.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base/json_fwd.hpp"
#include "command/cmd_error.hpp"
#include "command/command.hpp"
#include "mesh/context.hpp"
#include "peers/pair_advert.hpp"
#include "vault_setup/legacy_setup.hpp"

namespace tolvarine_desktop::peers {

inline constexpr std::chrono::milliseconds kSetupWaitingWatch{2'500};
inline constexpr std::chrono::milliseconds kVaultProbeWatch{1'500};
inline constexpr std::chrono::milliseconds kLanSetupWatch{2'500};

// An unconfigured device (no vault, no stored key, no pending migration, no running engine)
// announces that it waits, keeping an advert it has already; a configured one withdraws any.
// Context "setup_waiting_start". Takes the whole state for the setup status it reads.
command::CmdResult<void> setup_waiting_start(app::AppState& state);
void setup_waiting_stop(app::PairingSlotsHolder& pairing);
// Whether another device's setup-waiting advert shows up within kSetupWaitingWatch; false at
// once, without the network, while this device has none of its own.
bool setup_waiting_present(app::PairingSlotsHolder& pairing);

// The first device advertising a mesh within `watch` that answers the vault-metadata probe
// (its first address, IPv4 first), described with its advert's "name"; none when none does.
// Each probe is bounded by `timeouts.pre_auth` as a whole, and none starts later than that
// after the watch.
std::optional<vault_setup::JoinBundleInfo> probe_lan_vault_blocking(
    const ResponderFactory& responders, std::chrono::milliseconds watch,
    const tolvarine_core::mesh::MeshTimeouts& timeouts = {});
// Whether a mesh advert with an "id" other than `own_device_id` (and not empty) shows up
// within `watch`.
bool lan_setup_present_blocking(const ResponderFactory& responders, std::string_view own_device_id,
                                std::chrono::milliseconds watch);

// Where another computer can dial this one: its addresses worth typing (every interface but
// loopback, link-local and virtual bridges, LAN first) and the LAN sync port, 0 while the mesh
// is not running. {"hosts", "port"}.
struct OwnLanAddress {
  std::vector<std::string> hosts;
  std::uint16_t port = 0;
  tolvarine_core::base::Json to_json() const;
};
OwnLanAddress lan_own_address(app::SyncService& sync);

// "setup_waiting_start", "setup_waiting_stop", "setup_waiting_present", "probe_lan_vault",
// "lan_setup_present", "lan_own_address".
command::CommandList discovery_commands();

}  // namespace tolvarine_desktop::peers
