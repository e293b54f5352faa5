#include "transfers/commands.hpp"

#include "transfers/receive_settings.hpp"

namespace tolvarine_desktop::transfers {
namespace {

using command::kAsync;
using command::kSync;
using command::Opt;
using command::Req;
using tolvarine_core::base::Json;

constexpr command::CommandEntry kCommands[] = {
    {"filesend_get_privacy", kSync, command::bind<&filesend_get_privacy>},
    {"filesend_set_privacy", kSync,
     command::bind<&filesend_set_privacy, Req<std::string, "mode">, Req<Json, "perContact">>},
    {"set_auto_save_received", kSync, command::bind<&set_auto_save_received, Req<bool, "enabled">>},
    {"set_download_dir", kSync, command::bind<&set_download_dir, Opt<std::string, "path">>},
    {"set_receiving_mode", kSync, command::bind<&set_receiving_mode, Req<Json, "mode">>},
    {"set_save_dir", kAsync, command::bind<&set_save_dir>},
};

}  // namespace

command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::transfers
