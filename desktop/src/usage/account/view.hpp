// The Usage tab's one command, "usage_detail": this device's or all the user's devices' totals
// over a window of days, from the account service when the device is linked and the view covers
// every device (after one more upload of this device's rows), else rolled up from the usage
// store; with the account's quota and the number of peers the store knows. Blocking: a command
// worker's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/records.hpp"
#include "base/json_fwd.hpp"
#include "command/cmd_error.hpp"
#include "usage/recorder.hpp"
#include "usage/usage_store.hpp"

namespace tolvarine_desktop::settings {
class SettingsStore;
}
namespace tolvarine_desktop::account_link {
class AccountService;
}

namespace tolvarine_desktop::usage {

inline constexpr std::string_view kDetailContext = "usage_detail";
inline constexpr std::string_view kServerDetailFailedLine =
    "warn: usage_detail: server fetch failed; using local rollup";
inline constexpr std::uint32_t kMaxWindowDays = 365;

// {"deviceId", "label", "bytesOut", "bytesIn"}; the label is empty in a local rollup.
struct UsageDeviceView {
  std::string device_id;
  std::string label;
  std::uint64_t bytes_out = 0;
  std::uint64_t bytes_in = 0;
  bool operator==(const UsageDeviceView&) const = default;
};

// {"scope", "windowDays", "linked", "source", "quota", "rows", "devices", "peerCount"}, in this
// order; "rows" as {"category", "transport", "direction", "bytes", "count"}, "quota" the
// service's usage record or null.
struct UsageDetailView {
  std::string scope;  // "all" | "device"
  std::uint32_t window_days = 1;
  bool linked = false;
  std::string source;  // "server" | "local"
  std::optional<tolvarine_core::account::Usage> quota;
  std::vector<AggRow> rows;
  std::vector<UsageDeviceView> devices;  // empty for "device"
  std::uint64_t peer_count = 0;

  tolvarine_core::base::Json to_json() const;
};

// `scope` exactly "all" or "device" (else a validation error "invalid scope"); `window_days`
// held to 1..365. Fails only when the local rollup does ("usage rollup failed").
command::CmdResult<UsageDetailView> usage_detail(account_link::AccountService& account,
                                                 settings::SettingsStore& settings, Recorder& usage,
                                                 const std::string& scope,
                                                 std::uint32_t window_days);

}  // namespace tolvarine_desktop::usage
