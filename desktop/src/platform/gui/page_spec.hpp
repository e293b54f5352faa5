// What a web page window is set up with, asked to be and reports: spoken alike by the WebKit
// layer (webview/webkit_window.hpp) and by the window helper's client here (page_process.hpp),
// which does the same over a socket. Geometry is in physical pixels.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tolvarine_desktop::platform::gui {

using tolvarine_core::Result;

// The answer to one request of our scheme.
struct PageReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct WebSetup {
  std::string scheme;                                      // served by `serve`, a secure origin
  std::function<PageReply(const std::string& uri)> serve;  // the full URI requested
  std::string trusted_prefix;                              // "scheme://host/"
  // Where pages keep their local storage across runs; nothing: in memory for this run only.
  std::optional<std::filesystem::path> storage_dir;
  std::string bridge_script;  // run at document start in trusted pages
  std::string channel;        // the script message handler's name
  // Benchmarks only: a handler of this name answers every message at once on the UI thread with
  // window.__tvrEchoBack(id, ok, value), through the same call the bridge answers with, so the
  // bridge's cost can be told from the transport's (with `WindowEvents::echo` set, the window's
  // owner answers instead, with `echo_body`). Empty: none.
  std::string echo_channel;
};

struct DragEvent {
  enum class Kind { Enter, Over, Drop, Leave };
  Kind kind = Kind::Enter;
  double x = 0;  // pointer, physical pixels from the view's top left
  double y = 0;
  std::vector<std::string> paths;  // Drop only: local files, as display text
};

struct WindowSpec {
  std::string title;
  std::string uri;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  bool decorated = true;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool keep_above = false;
  bool skip_taskbar = false;
  bool centered = false;
  bool hide_on_close = false;  // the close button hides the window instead of destroying it
};

struct WindowEvents {
  std::function<void()> close_requested;  // the close is not prevented
  std::function<void()> destroyed;
  std::function<void(const DragEvent&)> drag;
  std::function<void(const std::string& uri)> open_externally;
  std::function<void(const std::string& message)> bridge_message;
  // Shown, hidden, moved, resized, (un)maximised or (de)iconified, or a new page committed.
  std::function<void()> changed;
  // A message on the echo channel, with its id (see `WebSetup::echo_channel`).
  std::function<void(double id)> echo;
};

// The answer to an echo message, run with (id, ok, value) as `call_js` arguments.
inline constexpr std::string_view kEchoBody =
    "if (window.__tvrEchoBack) window.__tvrEchoBack(id, ok === 1, value);";

// WebKit passes only strings and numbers (no booleans) as arguments.
using JsArg = std::variant<std::string, double>;
// The value the function returned (or its promise resolved to), as JSON; "null" for undefined
// and for values JSON cannot hold. A thrown exception or a rejection is a Platform error.
using JsDone = std::function<void(Result<std::string>)>;

}  // namespace tolvarine_desktop::platform::gui
