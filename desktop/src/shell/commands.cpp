#include "shell/commands.hpp"

#include "shell/deep_link.hpp"
#include "shell/shell_commands.hpp"
#include "shell/shutdown.hpp"

namespace tolvarine_desktop::shell {
namespace {

using app::kAsync;
using app::kSync;
using app::Req;
using tolvarine_core::base::Json;

CmdResult<void> licenses(app::AppHandle& app) {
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

constexpr app::CommandEntry kCommands[] = {
    {"hide_picker", kSync, app::bind<&hide_picker>},
    {"open_link", kSync, app::bind<&open_link, Req<std::string, "target">>},
    {"open_project_page", kSync, app::bind<&open_project_page>},
    {"open_third_party_licenses", kSync, app::bind<&licenses>},
    {"quit_app", kSync, app::bind<&quit_app>},
    {"take_pending_tab", kSync, app::bind<&pending_tab>},
    {"pick_folder_path", kAsync, app::bind<&pick_folder_path>},
    // A link code from a deep link is the shell's to keep until a page takes it.
    {"take_pending_deep_link", kSync, app::bind<&deep_link>},
};

}  // namespace

app::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::shell
