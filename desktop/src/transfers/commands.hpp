// The file-transfer commands the window calls, over the transfers service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.hpp"
#include "command/command.hpp"
#include "transfers/service.hpp"

namespace tolvarine_desktop::transfers {

// "filesend_send": the records of the files, as an array; the send's failure text otherwise.
command::CmdResult<tolvarine_core::base::Json> filesend_send(
    TransfersService& service, const std::string& to_email, const std::vector<std::string>& paths,
    std::optional<std::string> to_device_id);
command::CmdResult<void> filesend_respond_command(TransfersService& service,
                                                  const std::string& transfer_id, bool accept,
                                                  bool trust_sender);

command::CommandList commands();

}  // namespace tolvarine_desktop::transfers
