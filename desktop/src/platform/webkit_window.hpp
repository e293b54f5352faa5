// Our layer over GtkWindow + WebKitWebView: a web engine that serves our own URL scheme and
// installs the page bridge, and top-level windows that each show one web view. The engine's
// helper processes end once it and every window built on it are gone.
// Everything here runs on the UI thread (see gtk_loop.hpp). Geometry is in physical pixels.
//
// What a page may do is decided here, not by the page: only pages under the trusted prefix get
// the bridge script and have their bridge messages delivered; a navigation to any other URL is
// cancelled, and a web address (http, https) is handed to `open_externally` instead; permission
// requests (camera, location, notifications, ...) are denied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "platform/gtk_screen.hpp"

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

class WebEngine {
 public:
  static Result<std::unique_ptr<WebEngine>> create(WebSetup setup);
  ~WebEngine();
  WebEngine(const WebEngine&) = delete;
  WebEngine& operator=(const WebEngine&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit WebEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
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

class WebWindow {
 public:
  static std::unique_ptr<WebWindow> create(WebEngine& engine, const WindowSpec& spec,
                                           WindowEvents events);
  // Destroys the window if it still exists (without its close and destroyed events).
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // False once the window was destroyed; every request below then does nothing.
  bool alive() const;

  void show();
  void hide();
  void unminimize();
  void focus();
  // As if the user pressed the close button: close_requested, then destruction.
  void close();

  bool visible() const;
  bool minimized() const;
  bool maximized() const;
  void maximize();
  std::optional<Rect> outer_rect() const;
  // The size inside the frame; `resize` sets it.
  std::pair<std::uint32_t, std::uint32_t> inner_size() const;
  void resize(std::uint32_t width, std::uint32_t height);
  void move(std::int32_t x, std::int32_t y);

  std::string uri() const;
  void load(const std::string& uri);
  // Counts the pages this window has started to show, so an answer meant for a page that has
  // since been replaced is not delivered to its successor.
  std::uint64_t page_generation() const;

  // Runs `body` as the body of an async function in the page, with `args` bound as its
  // parameters by name. `done` (optional) runs on the UI thread; never after the engine is gone.
  void call_js(const std::string& body, const std::vector<std::pair<std::string, JsArg>>& args,
               JsDone done);

  // The visible part of the page as a PNG file.
  void snapshot_png(const std::filesystem::path& path, std::function<void(Result<void>)> done);

  struct Impl;

 private:
  explicit WebWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvarine_desktop::platform::gui
