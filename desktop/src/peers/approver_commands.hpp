// The approver's side of LAN pairing: the live list of devices waiting to join (found by the
// pair browser, seen by a trusted peer, or parked by the mesh after they dialled in), the notice
// of a request while the add-device screen is closed, the one-time codes, and the two ways a
// pairing completes: dialling the joiner's listener, or answering a parked request on a
// "pair-accept" thread. Either way the new device is added to the vault by a confirmed write
// and granted LAN trust.
//
// Handlers run off the delivering thread and may block (a dial waits for the user on the other
// device). They take the settings, queue, sightings, browser and accept locks one at a time,
// never two at once and never across network or vault work. The "pair-accept" thread lives in
// the pairing slots' group: it ends with its attempt, or when the application state goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lan_slots.hpp"
#include "app/pairing_slots_holder.hpp"
#include "app/sync_service.hpp"
#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "base/random.hpp"
#include "command/cmd_error.hpp"
#include "command/command.hpp"
#include "keys/keys_service.hpp"
#include "pairing/exchange.hpp"
#include "pairing/registry.hpp"
#include "peers/pair_advert.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "vault/device_keypair.hpp"
#include "vault_setup/approve_device.hpp"

namespace tolvarine_desktop::peers {

// A parked request offered while the add-device screen is closed: {"id", "name"}.
struct PairRequestNoticeDto {
  std::string id;
  std::string name;  // the display label
  tolvarine_core::base::Json to_json() const;
  bool operator==(const PairRequestNoticeDto&) const = default;
};

// A code to show: {"id", "code"} and "fingerprint" only when the answering device is known.
struct LanPairCodeDto {
  std::string id;
  std::string code;  // "1234-5678"
  std::optional<std::string> fingerprint;
  tolvarine_core::base::Json to_json() const;
};

// {"attemptsLeft", "secondsLeft"} of a live code.
struct LanPairCodeStatusDto {
  std::uint32_t attempts_left = 0;
  std::uint64_t seconds_left = 0;
  tolvarine_core::base::Json to_json() const;
  bool operator==(const LanPairCodeStatusDto&) const = default;
};

// How an accept ended: {"ok", "name", "error"}.
struct LanAcceptDoneDto {
  bool ok = false;
  std::string name;
  std::string error;
  tolvarine_core::base::Json to_json() const;
  bool operator==(const LanAcceptDoneDto&) const = default;
};

inline constexpr std::string_view kNoLongerWaiting =
    "That device is no longer waiting. Ask it to try again.";
inline constexpr std::string_view kRequestExpired =
    "That device's request expired. On the new device, choose this computer again.";
inline constexpr std::string_view kStoppedResponding =
    "That device stopped responding. Ask it to try again.";

// "fp:" and the fingerprint's ASCII letters and digits in lower case; without any,
// "addr:" hosts joined by "," ":" port.
std::string joiner_dedup_key(const LanJoinerInfo& row);
// Asked rows, then found, then via, each in its order; the first row of each key is kept.
std::vector<LanJoinerInfo> merge_joiner_rows(std::vector<LanJoinerInfo> asked,
                                             std::vector<LanJoinerInfo> found,
                                             std::vector<LanJoinerInfo> via);
// Drops parked requests 180 s old or whose joiner closed the connection, logging each.
void sweep_dead_pair_requests(tolvarine_core::base::Clock& clock, app::LanSlots& lan);

// Adds the joiner to the vault under the label of `joiner_name` (a confirmed write of the
// shared vault file), keeps the last-good copy, and returns the label.
tolvarine_core::Result<std::string> record_pairing_success(
    const settings::AppPaths& paths, vault_setup::ApproverVault& vault,
    const tolvarine_core::vault::DeviceKeypair& identity,
    const tolvarine_core::pairing::PublicKey& joiner_key, std::string_view joiner_name,
    tolvarine_core::base::RandomSource& random);

// The commands, one per row.
command::CmdResult<void> lan_approve_browse_start(app::LanSlots& lan,
                                                  app::PairingSlotsHolder& holder);
std::vector<LanJoinerInfo> lan_approve_browse_poll(app::SyncService& sync,
                                                   tolvarine_core::base::Clock& clock,
                                                   app::LanSlots& lan,
                                                   app::PairingSlotsHolder& holder);
void lan_approve_browse_stop(app::LanSlots& lan);
std::optional<PairRequestNoticeDto> lan_pair_request_notice(tolvarine_core::base::Clock& clock,
                                                            app::LanSlots& lan);
void lan_pair_request_dismiss(app::LanSlots& lan, std::string_view id);

command::CmdResult<LanPairCodeDto> lan_pair_code_create(tolvarine_core::pairing::Registry& pairing);
std::optional<LanPairCodeStatusDto> lan_pair_code_status(tolvarine_core::pairing::Registry& pairing,
                                                         std::string_view id);
void lan_pair_code_cancel(tolvarine_core::pairing::Registry& pairing, std::string_view id);

// One connection attempt with the code; a failure's message starts "pairing_retry:" when the
// same code may be tried again and "pairing_dead:" when the code is gone. The label on success.
struct DeliverArgs {
  std::string code_id;
  std::vector<std::string> hosts;
  std::uint16_t port = 0;
  std::optional<std::uint32_t> pv;
  std::optional<std::string> name;  // for the log only
};
// What a delivery uses: the settings, the vault's files, the identity, the mesh it grants trust
// in, the clock and the codes.
struct DeliverServices {
  settings::SettingsStore& settings;
  const settings::AppPaths& paths;
  keys::KeysService& keys;
  app::SyncService& sync;
  tolvarine_core::base::Clock& clock;
  tolvarine_core::pairing::Registry& pairing;
};
command::CmdResult<std::string> lan_approve_deliver(const DeliverServices& with,
                                                    const DeliverArgs& args);
// What an accept uses; its thread keeps all but the settings and the slots until it ends.
struct AcceptServices {
  settings::SettingsStore& settings;
  const settings::AppPaths& paths;
  keys::KeysService& keys;
  tolvarine_core::base::Clock& clock;
  app::LanSlots& lan;
  tolvarine_core::pairing::Registry& pairing;
  app::PairingSlotsHolder& holder;
};
// Takes the parked request, shows a code for it once its joiner is known to listen.
command::CmdResult<LanPairCodeDto> lan_approve_accept(const AcceptServices& with,
                                                      std::string_view request_id);
// None while the exchange runs, or for another code id; the outcome once.
std::optional<LanAcceptDoneDto> lan_approve_accept_poll(settings::SettingsStore& settings,
                                                        app::SyncService& sync,
                                                        app::PairingSlotsHolder& holder,
                                                        std::string_view code_id);
// A "typed" row for an address and port; dials nothing.
command::CmdResult<LanJoinerInfo> lan_approve_dial_address(std::string_view text);

command::CommandList approver_commands();

}  // namespace tolvarine_desktop::peers
