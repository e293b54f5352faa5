// This device's usage at the account service. While an account is linked, the upload sends the
// service this device's own rows that changed since their last report, 100 to a request, and
// marks them reported once the service took them; a row that took another event meanwhile is
// left for the next upload. The usage view answers the Usage tab: the service's figures for all
// of the user's devices when it can give them, else the rollup of the usage store.
//
// Blocking (a request may take the client's 30 s): the upload loop's thread and the command
// workers, never the window's. The store's lock is held only around its reads and the marking,
// never across a request; an upload from the loop and one from the view may run at once and
// report the same rows twice; each report holds the day's totals, so a second one replaces the
// first at the service rather than adding to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "account/records.hpp"
#include "usage/recorder.hpp"
#include "usage/usage_store.hpp"

namespace tolvarine_desktop::settings {
class SettingsStore;
}
namespace tolvarine_desktop::account_link {
class AccountService;
}

namespace tolvarine_desktop::usage {

// The most rows one report carries (the service refuses more).
inline constexpr std::size_t kReportChunk = 100;
// The upload loop's period after its first wait.
inline constexpr std::chrono::seconds kUploadPeriod{300};
inline constexpr const char* kUploadThreadName = "usage-upload";

inline constexpr std::string_view kReadDirtyFailedLine =
    "warn: usage push: reading dirty rows failed";
inline constexpr std::string_view kPushFailedLine =
    "warn: usage push failed; rows remain dirty for the next attempt";
inline constexpr std::string_view kMarkFailedLine = "warn: usage push: marking rows pushed failed";

// The row as the service takes it: the day's totals, without the device id (the token says
// which device it is).
tolvarine_core::account::UsageReportRow usage_row_to_report(const UsageRow& row);

// One upload of this device's unreported rows when an account is linked; without one it does
// nothing and says nothing. A failed request stops the upload there: the rows not sent, or not
// marked, stay unreported and go whole with a later upload. Failures are logged, never thrown.
void push_usage_if_linked(account_link::AccountService& account, settings::SettingsStore& settings,
                          Recorder& usage);

}  // namespace tolvarine_desktop::usage
