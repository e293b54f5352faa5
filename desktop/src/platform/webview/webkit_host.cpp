/*
 * Runs a web engine and its windows on behalf of another process, which talks to it over a socket
 * in JSON lines. Each line goes through `on_line` and `take` to the engine or to the window its
 * "w" number names, and what the windows report goes back as events with the same number. An
 * "engine" message must come before the first "open", or the open is ignored. Scripts and
 * snapshots finish later, so their answers carry the "call" number of the request. The loop ends
 * with code 0 when the channel ends, and 1 when the engine fails to start or a line cannot be
 * read.
 */
#include "platform/webview/webkit_host.hpp"

#include <map>
#include <memory>
#include <utility>

#include "base/strict_json.hpp"
#include "platform/gui/gtk_channel.hpp"
#include "platform/gui/gtk_loop.hpp"
#include "platform/gui/page_protocol.hpp"

namespace tolvarine_desktop::platform::webview {
namespace {

namespace proto = gui::page_protocol;
using proto::Json;

// The channel, window and snapshot callbacks capture `this`, so the object has to stay in place
// while the loop runs.
class Host {
 public:
  Host(int fd, std::function<PageReply(const std::string&)> serve, std::size_t max_message)
      : serve_(std::move(serve)), max_message_(max_message) {
    channel_ = std::make_unique<gui::LineChannel>(
        fd, proto::kMaxLine, [this](std::string_view line) { on_line(line); }, [this] { end(0); });
  }

  ~Host() {
    // Windows first: they hold the engine's views.
    windows_.clear();
    engine_.reset();
  }

  int code() const { return code_; }

 private:
  // Only asks the loop to stop; `run_page_host` picks the code up once `gui::run` has returned.
  void end(int code) {
    code_ = code;
    gui::quit();
  }

  // `channel_` is still null while the LineChannel is being constructed; anything sent then is
  // dropped.
  void send(Json m) {
    if (channel_) channel_->send(proto::line_of(m));
  }

  // Sends the whole state, not a difference, so a later event replaces an earlier one. Sends
  // nothing for a window that is gone.
  void send_state(std::uint64_t id) {
    WebWindow* w = find(id);
    if (w == nullptr) return;
    proto::WindowState s;
    s.visible = w->visible();
    s.minimized = w->minimized();
    s.maximized = w->maximized();
    s.rect = w->outer_rect();
    s.inner = w->inner_size();
    s.uri = w->uri();
    s.generation = w->page_generation();
    Json m = proto::state_json(s);
    m["ev"] = "state";
    m["w"] = id;
    send(std::move(m));
  }

  // The two fixed keys are written last and win over equal names in `more`. For window 3, {"uri":
  // u} goes out as {"uri": u, "ev": "external", "w": 3}.
  void tell(const char* ev, std::uint64_t id, Json more = Json::object()) {
    more["ev"] = ev;
    more["w"] = id;
    send(std::move(more));
  }

  // A destroyed window stays in the map until its posted erase runs; it counts as absent here
  // already.
  WebWindow* find(std::uint64_t id) {
    const auto it = windows_.find(id);
    return it == windows_.end() || !it->second->alive() ? nullptr : it->second.get();
  }

  // A second "engine" message is ignored without an answer. `serve` is a function and cannot come
  // with the JSON, so it is filled in from the host's own copy.
  void start_engine(const Json& setup_json) {
    if (engine_) return;
    WebSetup setup = proto::setup_of(setup_json);
    setup.serve = serve_;
    auto engine = WebEngine::create(std::move(setup));
    if (!engine) {
      send(Json{{"ev", "failed"}, {"message", engine.error().user_message()}});
      end(1);
      return;
    }
    engine_ = std::move(*engine);
    send(Json{{"ev", "ready"}});
  }

  // The other side picks the id. An id still in the map is ignored, even if its window was just
  // destroyed and not yet erased. The callbacks hold the id and not a pointer, so a late one finds
  // nothing instead of a freed window.
  void open(std::uint64_t id, const Json& spec) {
    if (!engine_ || windows_.count(id) != 0) return;
    WindowEvents events;
    // Both go out while the window is alive; after destruction `send_state` would find nothing to
    // report.
    events.close_requested = [this, id] {
      send_state(id);  // where it was, for the application to remember
      tell("close_requested", id);
    };
    events.destroyed = [this, id] {
      tell("destroyed", id);
      // Not from inside the window's own signal.
      gui::post([this, id] { windows_.erase(id); });
    };
    events.drag = [this, id](const DragEvent& e) { tell("drag", id, proto::drag_json(e)); };
    events.open_externally = [this, id](const std::string& uri) {
      tell("external", id, Json{{"uri", uri}});
    };
    events.bridge_message = [this, id](const std::string& text) {
      // Counted in bytes: a text of exactly `max_message_` still goes through.
      if (text.size() > max_message_) return;
      tell("message", id, Json{{"text", text}});
    };
    events.changed = [this, id] { send_state(id); };
    // The application answers the echo, so it travels as far as a command does.
    events.echo = [this, id](double echo) { tell("echo", id, Json{{"id", echo}}); };
    auto window = WebWindow::create(*engine_, proto::spec_of(spec), std::move(events));
    if (!window) {
      tell("destroyed", id);
      return;
    }
    windows_[id] = std::move(window);
    // The first state has to be sent here, since `find` cannot see the window before it is in the
    // map.
    send_state(id);
  }

  void call(WebWindow* w, const Json& m) {
    // Kept apart from the number, so that a call numbered 0 is answered and a message without
    // "call" is not.
    const bool answered = m.contains("call");
    const std::uint64_t call = m.value("call", std::uint64_t{0});
    auto reply = [this, answered, call](Result<std::string> value) {
      if (!answered) return;
      if (value) {
        // The value stays JSON text inside a JSON string: a script result of 5 travels as "5".
        send(Json{{"ev", "js_done"}, {"call", call}, {"ok", true}, {"value", *value}});
      } else {
        send(Json{{"ev", "js_done"},
                  {"call", call},
                  {"ok", false},
                  {"error", value.error().user_message()}});
      }
    };
    // A request with "gen" 4 that arrives after page 5 was committed fails here instead of running
    // in the wrong page. Without "gen" it runs in whatever page is there.
    if (m.contains("gen") && m.value("gen", std::uint64_t{0}) != w->page_generation()) {
      reply(tolvarine_core::fail(tolvarine_core::Case::Platform, "the page was replaced"));
      return;
    }
    std::vector<std::pair<std::string, JsArg>> args;
    if (const auto it = m.find("args"); it != m.end() && it->is_object()) {
      // Booleans, nulls, arrays and objects are skipped, which leaves their names unbound in the
      // script.
      for (const auto& [name, value] : it->items()) {
        if (value.is_string()) {
          args.emplace_back(name, value.get<std::string>());
        } else if (value.is_number()) {
          args.emplace_back(name, value.get<double>());
        }
      }
    }
    w->call_js(m.value("body", ""), args, std::move(reply));
  }

  void on_line(std::string_view line) {
    const auto m = proto::read_line(line);
    bool read = false;
    if (m) {
      try {
        take(*m);
        read = true;
      } catch (const Json::exception&) {  // a field of the wrong type
      }
    }
    if (!read) end(1);  // not the application talking
  }

  // The engine, open and destroy requests come before the lookup because they need no living
  // window. An unknown `op` falls through and does nothing.
  void take(const Json& message) {
    const auto* m = &message;
    const std::string op = m->value("op", "");
    if (op == "engine") {
      start_engine(m->value("setup", Json::object()));
      return;
    }
    const std::uint64_t id = m->value("w", std::uint64_t{0});
    if (op == "open") {
      open(id, m->value("spec", Json::object()));
      return;
    }
    if (op == "destroy") {
      // The window's destructor disconnects its signals first, so no "destroyed" event follows.
      windows_.erase(id);
      return;
    }
    WebWindow* w = find(id);
    if (w == nullptr) {
      // Gone here already: its answers must still come.
      if (m->contains("call")) {
        const char* ev = op == "snapshot" ? "snapshot_done" : "js_done";
        send(Json{{"ev", ev},
                  {"call", m->value("call", std::uint64_t{0})},
                  {"ok", false},
                  {"error", "the window is closed"}});
      }
      return;
    }
    if (op == "show") {
      w->show();
    } else if (op == "hide") {
      w->hide();
    } else if (op == "unminimize") {
      w->unminimize();
    } else if (op == "focus") {
      w->focus();
    } else if (op == "close") {
      w->close();
    } else if (op == "maximize") {
      w->maximize();
    } else if (op == "resize") {
      w->resize(m->value("width", 1u), m->value("height", 1u));
    } else if (op == "move") {
      w->move(m->value("x", 0), m->value("y", 0));
    } else if (op == "load") {
      w->load(m->value("uri", ""));
    } else if (op == "js") {
      call(w, *m);
    } else if (op == "snapshot") {
      // Unlike a script, a snapshot is answered even without "call", then under number 0.
      const std::uint64_t call = m->value("call", std::uint64_t{0});
      w->snapshot_png(m->value("path", ""), [this, call](Result<void> done) {
        Json r{{"ev", "snapshot_done"}, {"call", call}, {"ok", static_cast<bool>(done)}};
        if (!done) r["error"] = done.error().user_message();
        send(std::move(r));
      });
    }
    // Requests that change nothing the toolkit reports still leave the state as asked.
    if (op == "show" || op == "hide" || op == "resize" || op == "move") send_state(id);
  }

  std::function<PageReply(const std::string&)> serve_;
  std::size_t max_message_;
  std::unique_ptr<gui::LineChannel> channel_;
  // Windows keep a raw pointer into the engine, so it must outlive them.
  std::unique_ptr<WebEngine> engine_;
  std::map<std::uint64_t, std::unique_ptr<WebWindow>> windows_;
  int code_ = 0;
};

}  // namespace

int run_page_host(int fd, std::function<PageReply(const std::string& uri)> serve,
                  std::size_t max_message) {
  Host host(fd, std::move(serve), max_message);
  gui::run();
  return host.code();
}

}  // namespace tolvarine_desktop::platform::webview
