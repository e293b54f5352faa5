// What the application and its window helper say to each other over their socket: one JSON
// object a line. The application asks ("op"), the helper tells ("ev"):
//   op engine {setup}       first, once: the helper builds its web engine and answers ready or
//                           failed {message}
//   op open {w, spec}       a window numbered w; destroy {w} drops it without its events
//   op show|hide|unminimize|focus|close|maximize {w}; resize {w, width, height};
//      move {w, x, y}; load {w, uri}
//   op js {w, call, body, args, gen?}   args: name -> text or number; with gen, only while the
//                           window still shows that page; answered by js_done {call, ok,
//                           value | error}
//   op snapshot {w, call, path}          answered by snapshot_done {call, ok, error}
//   ev state {w, visible, minimized, maximized, rect?, inner, uri, gen}  after every change
//   ev close_requested|destroyed {w}; drag {w, kind, x, y, paths}; external {w, uri};
//      message {w, text}; echo {w, id} (benchmark builds: answered by the application)
// Both ends are our own binary's; the helper serves only our pages and obeys only this socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_fwd.hpp"
#include "platform/gui/gtk_screen.hpp"
#include "platform/gui/page_spec.hpp"

namespace tolvarine_desktop::platform::gui::page_protocol {

using tolvarine_core::base::Json;

// A bridge message may be 16 MiB; its JSON text escaped, a few times that.
inline constexpr std::size_t kMaxLine = 128u << 20;
// The helper's side of the socket, as the application hands it over.
inline constexpr int kHelperFd = 3;

// The text of one line: invalid UTF-8 replaced, never thrown.
std::string line_of(const Json& message);
// One line read back; nothing when it is not a JSON object.
std::optional<Json> read_line(std::string_view line);

Json spec_json(const WindowSpec& spec);
WindowSpec spec_of(const Json& j);
Json setup_json(const WebSetup& setup);  // all but `serve`
WebSetup setup_of(const Json& j);
Json drag_json(const DragEvent& e);
DragEvent drag_of(const Json& j);

// What a window looks like, as the helper reports it.
struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  std::optional<Rect> rect;
  std::pair<std::uint32_t, std::uint32_t> inner{0, 0};
  std::string uri;
  std::uint64_t generation = 0;
};
Json state_json(const WindowState& s);
WindowState state_of(const Json& j);

}  // namespace tolvarine_desktop::platform::gui::page_protocol
