#include "transfers/commands.hpp"

#include "transfers/receive_settings.hpp"

namespace tolvarine_desktop::transfers {
namespace {

using command::kAsync;
using command::kSync;
using command::Opt;
using command::Req;

// The receive folder and automatic saving act on the files paired devices send today. How
// offers from contacts are answered and when they may come direct wait for file transfer with
// contacts: their commands join this list with it, and until then the page says they are not
// available yet.
constexpr command::CommandEntry kCommands[] = {
    {"set_auto_save_received", kSync, command::bind<&set_auto_save_received, Req<bool, "enabled">>},
    {"set_download_dir", kSync, command::bind<&set_download_dir, Opt<std::string, "path">>},
    {"set_save_dir", kAsync, command::bind<&set_save_dir>},
};

}  // namespace

command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::transfers
