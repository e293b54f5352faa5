#include "shell/commands.hpp"

#include "shell/crash_marker.hpp"
#include "shell/deep_link.hpp"
#include "shell/shell_commands.hpp"
#include "shell/shutdown.hpp"

namespace tolvarine_desktop::shell {
namespace {

using command::kAsync;
using command::kSync;
using command::Req;
using tolvarine_core::base::Json;

CmdResult<void> licenses(command::AppHandle& app) {
  return open_third_party_licenses(app);
}

std::optional<std::string> pending_tab(app::ShellSlots& shell) {
  return shell.take_pending_tab();
}

// The pending code as {"code", "base"} once, else null.
Json deep_link(app::ShellSlots& shell) {
  const auto link = shell.take_pending_deep_link();
  if (!link) return nullptr;
  Json j = Json::object();
  j["code"] = link->code;
  j["base"] = link->base ? Json(*link->base) : Json(nullptr);
  return j;
}

constexpr command::CommandEntry kCommands[] = {
    {"crash_notice", kSync, command::bind<&crashmark::crash_notice>},
    // The crash itself stays for the diagnostics and the automatic report.
    {"dismiss_crash_notice", kSync, command::bind<&crashmark::dismiss_crash_notice>},
    {"hide_picker", kSync, command::bind<&hide_picker>},
    {"open_link", kSync, command::bind<&open_link, Req<std::string, "target">>},
    {"open_project_page", kSync, command::bind<&open_project_page>},
    {"open_third_party_licenses", kSync, command::bind<&licenses>},
    {"quit_app", kSync, command::bind<&quit_app>},
    {"take_pending_tab", kSync, command::bind<&pending_tab>},
    {"pick_folder_path", kAsync, command::bind<&pick_folder_path>},
    // A link code from a deep link is the shell's to keep until a page takes it.
    {"take_pending_deep_link", kSync, command::bind<&deep_link>},
};

}  // namespace

command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::shell
