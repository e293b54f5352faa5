// The scripts a test or a benchmark runs in the application's page to drive it as a user
// would: which set-up screen shows, whether the running pane does, a click, a text, a command
// as the page calls it. Each is the body of an async function; plain strings, any thread.
#pragma once

#include <string>

#include "base/strict_json.hpp"

namespace tolvarine_test::page_js {

using tolvarine_core::base::Json;

inline std::string screen_is(const std::string& id) {
  return "return !document.getElementById('setup-pane').hidden && "
         "(await import('/setup.js')).currentScreen() === " +
         Json(id).dump();
}
inline std::string running() {
  return "return !document.getElementById('running-pane').hidden && "
         "document.getElementById('setup-pane').hidden";
}
inline std::string click(const std::string& id) {
  return "document.getElementById(" + Json(id).dump() + ").click(); return true";
}
inline std::string text(const std::string& id) {
  return "return document.getElementById(" + Json(id).dump() + ").textContent";
}
// {ok: true, value} or {ok: false, error} with the error made text: a thrown object (the page
// reloading under the call) would not come back.
inline std::string invoke(const std::string& cmd, const Json& args) {
  return "try { return {ok: true, value: await window.__tolvarine.invoke(" + Json(cmd).dump() +
         ", " + args.dump() +
         ")}; } catch (e) { return {ok: false, error: String(e && e.message ? e.message : e)}; }";
}

}  // namespace tolvarine_test::page_js
