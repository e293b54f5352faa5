/*
 * Ties each browser access command name to a small function that passes the call to
 * WebAccessService and returns its answer. The functions keep no state, so every rule about
 * sessions, codes and the running server is held by the service.
 */
#include "web_access/commands.hpp"

#include <cstdint>
#include <string>

#include "base/strict_json.hpp"
#include "web_access/service.hpp"

namespace tolvarine_desktop::web_access {
namespace {

using command::kSync;
using command::Req;
using tolvarine_core::base::Json;

DesktopWebStatus status(WebAccessService& web) {
  return web.status();
}

CmdResult<DesktopWebStatus> start(WebAccessService& web) {
  return web.start();
}

CmdResult<void> stop(WebAccessService& web) {
  return web.stop();
}

Json sessions(WebAccessService& web) {
  // Starts as an array so that no sessions answers [] and not null.
  Json out = Json::array();
  for (const auto& s : web.sessions()) {
    // The record arrives as JSON text and is parsed back, or the page would get a quoted string;
    // with exceptions off, bad text gives a discarded value and no throw.
    out.push_back(Json::parse(tolvarine_core::web::to_json(s), nullptr, false));
  }
  return out;
}

// An id that matches no session answers false and is no error.
bool disconnect(WebAccessService& web, const std::string& id) {
  return web.disconnect(id);
}

std::uint64_t disconnect_all(WebAccessService& web) {
  return web.disconnect_all();
}

CmdResult<std::string> regenerate_code(WebAccessService& web) {
  return web.regenerate_code();
}

CmdResult<void> set_permission(WebAccessService& web, const std::string& mode) {
  return web.set_permission(mode);
}

constexpr command::CommandEntry kCommands[] = {
    {"web_disconnect", kSync, command::bind<&disconnect, Req<std::string, "id">>},
    {"web_disconnect_all", kSync, command::bind<&disconnect_all>},
    {"web_regenerate_code", kSync, command::bind<&regenerate_code>},
    {"web_sessions", kSync, command::bind<&sessions>},
    {"web_set_permission", kSync, command::bind<&set_permission, Req<std::string, "mode">>},
    {"web_start", kSync, command::bind<&start>},
    {"web_status", kSync, command::bind<&status>},
    {"web_stop", kSync, command::bind<&stop>},
};

}  // namespace

command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::web_access
