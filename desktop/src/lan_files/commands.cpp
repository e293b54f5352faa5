/*
 * Makes the file service callable by command name. An entry in the table ties a name to a small
 * function here and to the argument keys it reads; the function passes the values on to the
 * service and returns its result unchanged.
 */
#include "lan_files/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lan_files/service.hpp"

namespace tolvarine_desktop::lan_files {
namespace {

using command::CmdResult;
using command::kAsync;
using command::Opt;
using command::Req;

CmdResult<void> send_bytes(LanFilesService& files, const std::string& target,
                           const std::vector<std::uint8_t>& bytes, const std::string& name,
                           const std::string& mime) {
  return files.send_file_to_device(target, bytes, name, mime);
}

CmdResult<void> send_path(LanFilesService& files, const std::string& target,
                          const std::string& path, const std::optional<std::string>& progress_id) {
  return files.send_file_path_to_device(target, path, progress_id);
}

std::vector<IncomingLanFileRow> poll(LanFilesService& files) {
  return files.poll_incoming_lan_files();
}

CmdResult<std::string> save(LanFilesService& files, const std::string& transfer_id) {
  return files.save_incoming_lan_file(transfer_id);
}

// Has no result to return, so the caller is not told whether the id was known.
void decline(LanFilesService& files, const std::string& transfer_id) {
  files.decline_incoming_lan_file(transfer_id);
}

// Keys are matched to parameters by position, after the service itself. Reordering a function's
// parameters means reordering its keys here: swapping two strings such as `targetDeviceId` and
// `path` would still compile. `progressId` is the one key that may be left out.
constexpr command::CommandEntry kCommands[] = {
    {"decline_incoming_lan_file", kAsync, command::bind<&decline, Req<std::string, "transferId">>},
    {"poll_incoming_lan_files", kAsync, command::bind<&poll>},
    {"save_incoming_lan_file", kAsync, command::bind<&save, Req<std::string, "transferId">>},
    {"send_file_path_to_device", kAsync,
     command::bind<&send_path, Req<std::string, "targetDeviceId">, Req<std::string, "path">,
                   Opt<std::string, "progressId">>},
    {"send_file_to_device", kAsync,
     command::bind<&send_bytes, Req<std::string, "targetDeviceId">,
                   Req<std::vector<std::uint8_t>, "fileBytes">, Req<std::string, "name">,
                   Req<std::string, "mime">>},
};

}  // namespace

// The table has static storage, so it outlives the returned list.
command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::lan_files
