// The socket the tests drive the running binary through. Compiled in only when the build has
// its tests (TVR_AUTOMATION); a release build has `start_if_asked` answer nothing and no socket
// code at all. With TOLVARINE_TEST_AUTOMATION naming a path, the application listens there
// (0600, this user only) for JSON lines, one answer line each:
//
//   {"op": "eval", "window": "main", "js": "<async function body>"}  -> {"ok": true, "value": v}
//   {"op": "windows"}                                    -> {"ok": true, "value": {label: {...}}}
//   {"op": "close", "window": "main"}                    (as the user's close button)
//   {"op": "show", "window": "main"}                     (as the tray's Open; answers at once)
//   {"op": "snapshot", "window": "main", "path": "/x.png"}   (the page as a PNG)
//   {"op": "screen", "path": "/x.png"}                   (the whole screen as a PNG)
//   failures: {"ok": false, "error": "<text>"}
//
// The listener is a thread of its own; every operation runs on the UI thread.
#pragma once

#include <memory>

namespace tolvarine_desktop::shell {

class GuiApp;

inline constexpr const char* kAutomationVariable = "TOLVARINE_TEST_AUTOMATION";

class Automation {
 public:
  static std::unique_ptr<Automation> start_if_asked(GuiApp& app);
  ~Automation();
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  struct Impl;

 private:
  explicit Automation(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvarine_desktop::shell
