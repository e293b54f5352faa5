// The pages' web engine in a process of its own (the window helper), so that the application
// in the tray holds none of the engine's libraries or memory: the helper starts with the first
// window and ends with the last. `PageEngine` and `PageWindow` do what `WebEngine` and
// `WebWindow` do, over the helper's socket (page_protocol.hpp).
//
// UI thread only, but for running a `Script`. Requests are queued and never wait for the
// helper; what a window looks like (visible, where, which page) is what the helper last
// reported, with show and hide taken at once. When the helper ends or breaks, every window is
// destroyed (its `destroyed` event, and its pending script calls fail) and `on_lost` tells the
// owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/gui/gtk_channel.hpp"
#include "platform/gui/gtk_screen.hpp"
#include "platform/gui/page_spec.hpp"

namespace tolvarine_desktop::platform::gui {

class PageEngine {
 public:
  // Starts `helper`, which loads and opens the display and then waits, holding no web engine
  // yet: kept in reserve, it makes the next window quicker to paint for little memory.
  static Result<std::unique_ptr<PageEngine>> spawn(const std::filesystem::path& helper);
  // Builds the web engine in the helper with `setup` (its `serve` is the helper's own); once,
  // before the first window. `on_lost` (optional) runs once if the helper ends or fails
  // before this engine is destroyed, with why.
  void begin(const WebSetup& setup, std::function<void(std::string)> on_lost);
  // Both at once.
  static Result<std::unique_ptr<PageEngine>> start(const std::filesystem::path& helper,
                                                   const WebSetup& setup,
                                                   std::function<void(std::string)> on_lost);
  // Closes the socket: the helper ends, and its engine's processes with it.
  ~PageEngine();
  PageEngine(const PageEngine&) = delete;
  PageEngine& operator=(const PageEngine&) = delete;

  bool alive() const;
  pid_t pid() const;

  struct Link;

 private:
  explicit PageEngine(std::shared_ptr<Link> link);
  std::shared_ptr<Link> link_;
  friend class PageWindow;
};

class PageWindow {
 public:
  static std::unique_ptr<PageWindow> create(PageEngine& engine, const WindowSpec& spec,
                                            WindowEvents events);
  ~PageWindow();
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  bool alive() const;
  void show();
  void hide();
  void unminimize();
  void focus();
  void close();
  bool visible() const;
  bool minimized() const;
  bool maximized() const;
  void maximize();
  std::optional<Rect> outer_rect() const;
  std::pair<std::uint32_t, std::uint32_t> inner_size() const;
  void resize(std::uint32_t width, std::uint32_t height);
  void move(std::int32_t x, std::int32_t y);
  std::string uri() const;
  void load(const std::string& uri);
  std::uint64_t page_generation() const;

  // As `WebWindow::call_js`; with `only_generation`, the helper runs it only while the window
  // still shows that page (otherwise `done` gets an error).
  void call_js(const std::string& body, const std::vector<std::pair<std::string, JsArg>>& args,
               JsDone done, std::optional<std::uint64_t> only_generation = std::nullopt);
  void snapshot_png(const std::filesystem::path& path, std::function<void(Result<void>)> done);

  // A script call with no answer, for this window while it shows page `generation`, that any
  // thread may run later: it goes to the helper at once, in order with what the UI thread
  // sends, and is dropped when the window or its page has gone by then.
  class Script {
   public:
    bool run(std::string_view body, const std::vector<std::pair<std::string, JsArg>>& args) const;

   private:
    friend class PageWindow;
    LineChannel::Sender sender_;
    std::uint64_t window_ = 0;
    std::uint64_t generation_ = 0;
  };
  Script script_for(std::uint64_t generation) const;

  struct State;

 private:
  explicit PageWindow(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tolvarine_desktop::platform::gui
