/*
 * Turns the account service's answers into what the transfer screens receive: a filtered, flagged
 * device list and the usage record as JSON. Both commands first call `wire()` for the client and
 * token, returning its error if there is none, and only then send their request. The filter takes
 * the time as an argument, so it gives the same answer for the same input.
 */
#include "transfers/account_views.hpp"

#include "base/strict_json.hpp"

namespace tolvarine_desktop::transfers {
namespace {

using tolvarine_core::base::Json;
using tolvarine_core::base::Unexpected;

// How long ago `then` was; a time ahead of now is now.
std::uint64_t age_s(std::uint64_t now_s, std::uint64_t then) {
  // Both values are unsigned: with `then` 600 s ahead, a plain subtraction would wrap to a huge
  // age and make the device look long unseen.
  return then > now_s ? 0 : now_s - then;
}

}  // namespace

Json OwnDeviceDto::to_json() const {
  Json j = Json::object();
  j["deviceId"] = device_id;
  j["name"] = name;
  j["platform"] = platform;
  // A missing time becomes null rather than 0, which would read as a real date.
  j["lastSeenAt"] = last_seen_at ? Json(*last_seen_at) : Json(nullptr);
  j["revoked"] = revoked;
  j["online"] = online;
  j["isThisDevice"] = is_this_device;
  return j;
}

std::vector<OwnDeviceDto> own_device_dtos(
    const std::vector<tolvarine_core::account::OwnDevice>& all,
    const std::optional<std::string>& this_device_id, std::uint64_t now_s) {
  std::vector<OwnDeviceDto> out;
  for (const tolvarine_core::account::OwnDevice& d : all) {
    // Without an account link there is no id to compare, so this is false for every device.
    const bool mine = this_device_id && d.id == *this_device_id;
    // The optional is tested before it is read. The limit is inclusive: an age of 2,592,000 s
    // passes, 2,592,001 s does not.
    const bool recent = d.last_seen_at && age_s(now_s, *d.last_seen_at) <= kOwnDeviceListedForS;
    if (!mine && !recent) continue;
    OwnDeviceDto dto;
    dto.device_id = d.id;
    dto.name = d.name;
    dto.platform = d.platform;
    dto.last_seen_at = d.last_seen_at;
    dto.revoked = d.revoked;
    // Worked out from the time alone, so a revoked device seen 3 s ago still reads as online.
    dto.online = d.last_seen_at && age_s(now_s, *d.last_seen_at) <= kOwnDeviceOnlineForS;
    dto.is_this_device = mine;
    out.push_back(std::move(dto));
  }
  return out;
}

command::CmdResult<std::vector<OwnDeviceDto>> filesend_own_devices(
    TransfersService& service, settings::SettingsStore& settings) {
  auto w = service.wire();
  if (!w) return Unexpected(command::cmd_text(w.error().user_message()));
  std::optional<std::string> this_device;
  // `config` keeps the snapshot alive while the account is read.
  if (const auto config = settings.snapshot(); config->account) {
    this_device = config->account->device_id;
  }
  auto devices = w->client->own_devices(w->token.view());
  if (!devices) return Unexpected(command::cmd_error("filesend_own_devices", devices.error()));
  // The clock gives milliseconds and the service's times are seconds, so 1,700,000,000,999 becomes
  // 1,700,000,000.
  return own_device_dtos(*devices, this_device, service.clock().now_ms() / 1'000);
}

command::CmdResult<Json> filesend_usage(TransfersService& service) {
  auto w = service.wire();
  if (!w) return Unexpected(command::cmd_text(w.error().user_message()));
  auto usage = w->client->usage(w->token.view());
  if (!usage) return Unexpected(command::cmd_error("filesend_usage", usage.error()));
  return Json::parse(tolvarine_core::account::usage_json(*usage));
}

}  // namespace tolvarine_desktop::transfers
