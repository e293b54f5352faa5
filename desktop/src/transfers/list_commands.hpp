// The transfers view's commands: cancel one transfer or all, retry one now, poll now, the
// waiting offers, the live list, the history's search, clearing finished records, removing one
// and whether received files still exist. Synchronous: each answers on the worker that delivers
// the call, and none asks the account service there (a cancel's notice goes on a thread of its
// own). A transfer id must be 1 to 64 ASCII letters, digits, "-" or "_"; any other is refused as
// invalid and nothing is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "command/cmd_error.hpp"
#include "transfers/service.hpp"

namespace tolvarine_desktop::transfers {

inline constexpr std::string_view kHistoryUnavailable = "transfer history is unavailable";

// The refusal of an id that no transfer of ours can have, with the command's name.
std::optional<command::CmdError> refuse_transfer_id(std::string_view context,
                                                    std::string_view transfer_id);

command::CmdResult<void> filesend_cancel(TransfersService& service, const std::string& transfer_id);
// `clear_history`: also every record of the list, finished ones included, leaves the list and
// transfers.db. Otherwise finished records stay. The number of records the list held.
std::uint64_t filesend_cancel_all(TransfersService& service, std::optional<bool> clear_history);
command::CmdResult<void> filesend_resume_now(TransfersService& service,
                                             const std::string& transfer_id);
bool filesend_poll_now(TransfersService& service);
tolvarine_core::base::Json filesend_offers(TransfersService& service);
tolvarine_core::base::Json filesend_transfers(TransfersService& service);
command::CmdResult<tolvarine_core::base::Json> transfers_search(TransfersService& service,
                                                                std::optional<std::string> query,
                                                                std::uint64_t limit,
                                                                std::uint64_t offset);
command::CmdResult<void> transfers_clear_finished(TransfersService& service);
command::CmdResult<void> transfers_remove(TransfersService& service,
                                          const std::string& transfer_id);
command::CmdResult<tolvarine_core::base::Json> transfers_file_state(
    TransfersService& service, const std::vector<std::string>& ids);

}  // namespace tolvarine_desktop::transfers
