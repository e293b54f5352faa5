// Our layer over GtkWindow + WebKitWebView: a web engine that serves our own URL scheme and
// installs the page bridge, and top-level windows that each show one web view. The engine's
// helper processes end once it and every window built on it are gone.
// Everything here runs on the UI thread (see gui/gtk_loop.hpp). Geometry is in physical pixels.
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
#include "platform/gui/gtk_screen.hpp"
#include "platform/gui/page_spec.hpp"

namespace tolvarine_desktop::platform::webview {

using gui::DragEvent;
using gui::JsArg;
using gui::JsDone;
using gui::PageReply;
using gui::Rect;
using gui::WebSetup;
using gui::WindowEvents;
using gui::WindowSpec;
using tolvarine_core::Result;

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

}  // namespace tolvarine_desktop::platform::webview
