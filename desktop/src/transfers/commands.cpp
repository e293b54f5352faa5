/*
 * Binds the command names the window uses to the functions that answer them, and hands the table
 * out through `commands()`. Each row gives a name, how the command is run, and a bound function
 * with the names and types of its arguments. Most rows point straight at functions declared in
 * other headers; the few defined here adapt a call's arguments or result to what the table needs.
 */
#include "transfers/commands.hpp"

#include "base/strict_json.hpp"
#include "transfers/account_views.hpp"
#include "transfers/list_commands.hpp"
#include "transfers/receive_settings.hpp"
#include "transfers/received_paths.hpp"
#include "transfers/send_pick.hpp"

namespace tolvarine_desktop::transfers {
namespace {

using command::kAsync;
using command::kSync;
using command::Opt;
using command::Req;
using tolvarine_core::base::Json;
using tolvarine_core::base::Unexpected;

// The return converts the settings' answer to a `CmdResult<Json>`, so the table binds a function
// with that result type.
command::CmdResult<Json> privacy(settings::SettingsStore& settings) {
  return filesend_get_privacy(settings);
}

// The `Req` and `Opt` entries follow the order of the function's parameters after the service or
// settings: for `filesend_send`, "toEmail", "paths" and "toDeviceId" go to `to_email`, `paths` and
// `to_device_id`. Reordering one side without the other would mix them up. `filesend_own_devices`
// and `filesend_usage` wait for a request to the account service, so they must stay `kAsync` to
// keep that wait off the thread that delivers synchronous commands. The rows are in alphabetical
// order by name.
constexpr command::CommandEntry kCommands[] = {
    {"filesend_cancel", kSync, command::bind<&filesend_cancel, Req<std::string, "transferId">>},
    {"filesend_cancel_all", kSync, command::bind<&filesend_cancel_all, Opt<bool, "clearHistory">>},
    {"filesend_get_privacy", kSync, command::bind<&privacy>},
    {"filesend_offers", kSync, command::bind<&filesend_offers>},
    {"filesend_own_devices", kAsync, command::bind<&filesend_own_devices>},
    {"filesend_poll_now", kSync, command::bind<&filesend_poll_now>},
    {"filesend_respond", kAsync,
     command::bind<&filesend_respond_command, Req<std::string, "transferId">, Req<bool, "accept">,
                   Req<bool, "trustSender">>},
    {"filesend_resume_now", kSync,
     command::bind<&filesend_resume_now, Req<std::string, "transferId">>},
    {"filesend_send", kAsync,
     command::bind<&filesend_send, Req<std::string, "toEmail">,
                   Req<std::vector<std::string>, "paths">, Opt<std::string, "toDeviceId">>},
    {"filesend_set_privacy", kSync,
     command::bind<&filesend_set_privacy, Req<std::string, "mode">, Req<Json, "perContact">>},
    {"filesend_transfers", kSync, command::bind<&filesend_transfers>},
    {"filesend_usage", kAsync, command::bind<&filesend_usage>},
    {"open_received_path", kSync, command::bind<&open_received_path, Req<std::string, "path">>},
    {"pick_files_for_send", kAsync, command::bind<&pick_files_for_send>},
    {"reveal_received_path", kSync, command::bind<&reveal_received_path, Req<std::string, "path">>},
    {"set_auto_save_received", kSync, command::bind<&set_auto_save_received, Req<bool, "enabled">>},
    {"set_download_dir", kSync, command::bind<&set_download_dir, Opt<std::string, "path">>},
    {"set_receiving_mode", kSync, command::bind<&set_receiving_mode, Req<Json, "mode">>},
    {"set_save_dir", kAsync, command::bind<&set_save_dir>},
    {"transfers_clear_finished", kSync, command::bind<&transfers_clear_finished>},
    {"transfers_file_state", kSync,
     command::bind<&transfers_file_state, Req<std::vector<std::string>, "ids">>},
    {"transfers_remove", kSync, command::bind<&transfers_remove, Req<std::string, "transferId">>},
    {"transfers_search", kSync,
     command::bind<&transfers_search, Opt<std::string, "query">, Req<std::uint64_t, "limit">,
                   Req<std::uint64_t, "offset">>},
};

}  // namespace

// Packs the arguments into one `SendFiles` request and turns the rows that come back into JSON,
// one element for each row in the service's order.
command::CmdResult<Json> filesend_send(TransfersService& service, const std::string& to_email,
                                       const std::vector<std::string>& paths,
                                       std::optional<std::string> to_device_id) {
  SendFiles request;
  request.to_email = to_email;
  request.paths = paths;
  // With no device named, the optional stays empty and the service gets the request without one.
  request.device_id = std::move(to_device_id);
  auto rows = service.send_files(request);
  if (!rows) {
    // A failed send answers with the error text under the command's name and no rows at all.
    return Unexpected(command::cmd_msg("filesend_send", rows.error().user_message()));
  }
  // Started as an array, so an empty result is written as [] and not as null.
  Json out = Json::array();
  for (const FilesendTransfer& row : *rows) out.push_back(row);
  return out;
}

// A free function around the service's member, in the same form as the other rows of the table;
// the service's result goes back unchanged.
command::CmdResult<void> filesend_respond_command(TransfersService& service,
                                                  const std::string& transfer_id, bool accept,
                                                  bool trust_sender) {
  return service.respond(transfer_id, accept, trust_sender);
}

// `kCommands` has static storage, so a list that refers to it stays valid for the whole run.
command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::transfers
