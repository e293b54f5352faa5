// What the account service tells the transfer screens: this account's transfer usage and
// limits, and the user's own devices a file can go to. Both ask the service, so both are
// asynchronous commands: the request blocks a worker of the command pool, never the thread that
// delivers the synchronous ones. No lock is held across a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/records.hpp"
#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "command/cmd_error.hpp"
#include "settings/settings_store.hpp"
#include "transfers/service.hpp"

namespace tolvarine_desktop::transfers {

inline constexpr std::uint64_t kOwnDeviceListedForS = 2'592'000;  // 30 days
inline constexpr std::uint64_t kOwnDeviceOnlineForS = 30;

// One own device as the send screen lists it.
struct OwnDeviceDto {
  std::string device_id;
  std::string name;
  std::string platform;
  std::optional<std::uint64_t> last_seen_at;  // Unix seconds
  bool revoked = false;
  bool online = false;
  bool is_this_device = false;
  bool operator==(const OwnDeviceDto&) const = default;
  // {"deviceId", "name", "platform", "lastSeenAt", "revoked", "online", "isThisDevice"}, in
  // that order, every key always there.
  tolvarine_core::base::Json to_json() const;
};

// The devices worth offering, in the service's order: this one always; another only when seen
// within 30 days (a device never seen is left out; revoked ones are kept). Online: seen at most
// 30 s ago (a time ahead of `now_s` counts as now).
std::vector<OwnDeviceDto> own_device_dtos(
    const std::vector<tolvarine_core::account::OwnDevice>& all,
    const std::optional<std::string>& this_device_id, std::uint64_t now_s);

// "filesend_own_devices": the credentials' text as a plain error (context "command"), the
// service's failure with the command's name.
command::CmdResult<std::vector<OwnDeviceDto>> filesend_own_devices(
    TransfersService& service, settings::SettingsStore& settings);
// "filesend_usage": the service's record as it sent it.
command::CmdResult<tolvarine_core::base::Json> filesend_usage(TransfersService& service);

}  // namespace tolvarine_desktop::transfers
