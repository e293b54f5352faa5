// Choosing the files of a send: the native chooser for several files, its answer as the paths
// the page hands to "filesend_send". An entry the chooser gives as an address is taken only
// when it is a "file" URL of this computer (no host, or "localhost"); any other fails the whole
// choice, so a send never starts with part of what the user picked. Blocks its worker until the
// user answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "command/app_handle.hpp"
#include "command/cmd_error.hpp"

namespace tolvarine_desktop::transfers {

// The local path a "file" URL names (RFC 8089: "file:///p" or "file://localhost/p", "%XX"
// escapes decoded); an error saying why for any other address.
tolvarine_core::Result<std::string> local_path_of_file_url(std::string_view url);

// "pick_files_for_send": the chosen paths in the chooser's order; [] when cancelled.
command::CmdResult<std::vector<std::string>> pick_files_for_send(command::AppHandle& app);

}  // namespace tolvarine_desktop::transfers
