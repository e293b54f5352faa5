/*
 * Runs the application's side of a conversation with the window helper, one JSON object to a line
 * over a socket pair. `spawn` starts the process, `begin` sends the engine's setup, and only then
 * can windows be created; each request carries its window's id. Lines coming back go through
 * `Link::on_line` to `take`, which replaces a window's cached state, runs its event callbacks or
 * answers a numbered call. The engine owns the `Link`, and the link and its windows hold each
 * other weakly, so either may go first. Every way of losing the helper ends in `Link::lose`, which
 * closes the windows and fails the calls still waiting.
 */
#include "platform/gui/page_process.hpp"

#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "platform/gui/gtk_channel.hpp"
#include "platform/gui/page_protocol.hpp"

extern char** environ;

namespace tolvarine_desktop::platform::gui {

namespace page_protocol {

// Without indentation the dump holds no raw line break (one inside a string is escaped), so a
// message stays on one line. Bytes that are not valid UTF-8 become the replacement character; the
// default handler would throw instead.
std::string line_of(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Parses without exceptions: bad JSON comes back as discarded. Arrays and bare values are refused
// too, because the readers use `value()`, which throws on anything but an object.
std::optional<Json> read_line(std::string_view line) {
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

Json spec_json(const WindowSpec& s) {
  return Json{{"title", s.title},           {"uri", s.uri},
              {"width", s.width},           {"height", s.height},
              {"decorated", s.decorated},   {"resizable", s.resizable},
              {"visible", s.visible},       {"focus", s.focus},
              {"keep_above", s.keep_above}, {"skip_taskbar", s.skip_taskbar},
              {"centered", s.centered},     {"hide_on_close", s.hide_on_close}};
}

// A missing key keeps the default that `WindowSpec` gives it, but a key of the wrong type throws a
// Json exception. A field added here needs the same key in `spec_json`.
WindowSpec spec_of(const Json& j) {
  WindowSpec s;
  s.title = j.value("title", s.title);
  s.uri = j.value("uri", s.uri);
  s.width = j.value("width", s.width);
  s.height = j.value("height", s.height);
  s.decorated = j.value("decorated", s.decorated);
  s.resizable = j.value("resizable", s.resizable);
  s.visible = j.value("visible", s.visible);
  s.focus = j.value("focus", s.focus);
  s.keep_above = j.value("keep_above", s.keep_above);
  s.skip_taskbar = j.value("skip_taskbar", s.skip_taskbar);
  s.centered = j.value("centered", s.centered);
  s.hide_on_close = j.value("hide_on_close", s.hide_on_close);
  return s;
}

Json setup_json(const WebSetup& s) {
  Json j{{"scheme", s.scheme},
         {"trusted_prefix", s.trusted_prefix},
         {"bridge_script", s.bridge_script},
         {"channel", s.channel},
         {"echo_channel", s.echo_channel}};
  // Left out when unset, so that `setup_of` gives back an empty optional and not an empty path.
  if (s.storage_dir) j["storage_dir"] = s.storage_dir->string();
  return j;
}

WebSetup setup_of(const Json& j) {
  WebSetup s;
  s.scheme = j.value("scheme", "");
  s.trusted_prefix = j.value("trusted_prefix", "");
  s.bridge_script = j.value("bridge_script", "");
  s.channel = j.value("channel", "");
  s.echo_channel = j.value("echo_channel", "");
  if (j.contains("storage_dir") && j["storage_dir"].is_string()) {
    s.storage_dir = std::filesystem::path(j["storage_dir"].get<std::string>());
  }
  return s;
}

namespace {
// Indexed by the value of `DragEvent::Kind` in both directions, so the order here must stay that
// of the enum.
constexpr const char* kDragKinds[] = {"enter", "over", "drop", "leave"};
}

Json drag_json(const DragEvent& e) {
  return Json{
      {"kind", kDragKinds[static_cast<int>(e.kind)]}, {"x", e.x}, {"y", e.y}, {"paths", e.paths}};
}

DragEvent drag_of(const Json& j) {
  DragEvent e;
  const std::string kind = j.value("kind", "");
  // A kind that matches none of the names leaves the event's default kind in place.
  for (int i = 0; i < 4; ++i) {
    if (kind == kDragKinds[i]) e.kind = static_cast<DragEvent::Kind>(i);
  }
  e.x = j.value("x", 0.0);
  e.y = j.value("y", 0.0);
  if (j.contains("paths") && j["paths"].is_array()) {
    for (const auto& p : j["paths"]) {
      if (p.is_string()) e.paths.push_back(p.get<std::string>());
    }
  }
  return e;
}

Json state_json(const WindowState& s) {
  Json j{{"visible", s.visible},
         {"minimized", s.minimized},
         {"maximized", s.maximized},
         {"inner", Json::array({s.inner.first, s.inner.second})},
         {"uri", s.uri},
         {"gen", s.generation}};
  if (s.rect) {
    j["rect"] = Json{
        {"x", s.rect->x}, {"y", s.rect->y}, {"width", s.rect->width}, {"height", s.rect->height}};
  }
  return j;
}

WindowState state_of(const Json& j) {
  WindowState s;
  s.visible = j.value("visible", false);
  s.minimized = j.value("minimized", false);
  s.maximized = j.value("maximized", false);
  // Taken only as exactly two unsigned numbers; [800, -1] or [800] leaves the default size, where
  // reading it unchecked could wrap or throw.
  if (const auto it = j.find("inner"); it != j.end() && it->is_array() && it->size() == 2 &&
                                       (*it)[0].is_number_unsigned() &&
                                       (*it)[1].is_number_unsigned()) {
    s.inner = {(*it)[0].get<std::uint32_t>(), (*it)[1].get<std::uint32_t>()};
  }
  s.uri = j.value("uri", "");
  s.generation = j.value("gen", std::uint64_t{0});
  // No "rect" means the position is not known, and the optional stays empty; a rect lacking some
  // of its fields has 0 for those.
  if (const auto it = j.find("rect"); it != j.end() && it->is_object()) {
    Rect r;
    r.x = it->value("x", 0);
    r.y = it->value("y", 0);
    r.width = it->value("width", 0u);
    r.height = it->value("height", 0u);
    s.rect = r;
  }
  return s;
}

}  // namespace page_protocol

namespace {

namespace proto = page_protocol;
namespace log = tolvarine_core::base::log;
using proto::Json;
using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;

// The watch has already collected the child's exit status when this runs, so no zombie is left. It
// holds no link and works after the engine has gone; the loss of the helper is noticed through the
// channel, not here.
void reap(GPid pid, gint, gpointer) {
  g_spawn_close_pid(pid);
}

}  // namespace

// What a window knows on this side, owned by its `PageWindow`. `seen` answers the getters without
// asking the helper. `alive` goes from true to false once, either in `window_gone` or in the
// destructor of `PageWindow`, and whichever comes second does nothing.
struct PageWindow::State {
  std::weak_ptr<PageEngine::Link> link;
  std::uint64_t id = 0;
  WindowEvents events;
  proto::WindowState seen;
  bool alive = true;
};

// The connection and its bookkeeping. Window and call numbers start at 1 and are not reused, so a
// late line cannot reach a newer window or call, and 0 can stand for none.
struct PageEngine::Link : std::enable_shared_from_this<PageEngine::Link> {
  pid_t pid = -1;
  std::unique_ptr<LineChannel> channel;
  std::function<void(std::string)> on_lost;
  std::map<std::uint64_t, std::weak_ptr<PageWindow::State>> windows;
  // One request that awaits an answer; one of the two callbacks is set, or neither when a snapshot
  // was asked for without one.
  struct Call {
    std::uint64_t window = 0;
    JsDone js;                               // a script call, or
    std::function<void(Result<void>)> shot;  // a snapshot
  };
  std::map<std::uint64_t, Call> calls;
  std::uint64_t next_window = 1;
  std::uint64_t next_call = 1;
  bool begun = false;  // the engine asked for
  bool lost = false;

  // Does nothing once `lose` has dropped the channel, so callbacks that run during the loss may
  // still make requests.
  void send(const Json& message) {
    if (channel) channel->send(proto::line_of(message));
  }

  // Fails the calls of one window, or all of them without `of_window`. They are moved out of the
  // map before any callback runs, because a callback may start or end other calls and so
  // invalidate the iterator.
  void finish_calls(std::optional<std::uint64_t> of_window, const std::string& why) {
    std::vector<Call> ended;
    for (auto it = calls.begin(); it != calls.end();) {
      if (!of_window || it->second.window == *of_window) {
        ended.push_back(std::move(it->second));
        it = calls.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& c : ended) {
      if (c.js) c.js(fail(Case::Platform, why));
      if (c.shot) c.shot(fail(Case::Platform, why));
    }
  }

  // The window is marked dead and taken off the list first, so that callbacks already find it
  // closed. Its pending calls fail before its `destroyed` event.
  void window_gone(const std::shared_ptr<PageWindow::State>& w) {
    if (!w->alive) return;
    w->alive = false;
    w->seen.visible = false;
    windows.erase(w->id);
    finish_calls(w->id, "the window is closed");
    if (auto cb = w->events.destroyed) cb();  // last: the owner may let go of the window here
  }

  // Runs its body once, however many failures follow each other. A callback may release the
  // engine, hence `keep`.
  void lose(const std::string& why) {
    if (lost) return;
    lost = true;
    auto keep = shared_from_this();
    channel.reset();
    // Strong references are gathered first because `window_gone` erases from `windows` during the
    // walk. They also keep each state valid if one window's callback destroys another; that one is
    // then skipped as no longer alive.
    std::vector<std::shared_ptr<PageWindow::State>> open;
    for (const auto& [id, weak] : windows) {
      if (auto w = weak.lock()) open.push_back(std::move(w));
    }
    for (const auto& w : open) window_gone(w);
    finish_calls(std::nullopt, "the window is closed");
    // Moved out, so that what the callback captured is released after this one run.
    if (auto cb = std::move(on_lost)) cb(why);
  }

  // A line without "w" looks up window 0, which no window has, and so finds nothing.
  std::shared_ptr<PageWindow::State> window(const Json& m) {
    const auto it = windows.find(m.value("w", std::uint64_t{0}));
    return it == windows.end() ? nullptr : it->second.lock();
  }

  void on_line(std::string_view line) {
    // A callback run from this line may destroy the engine, which owns the link; this reference
    // keeps it until the line is done.
    auto keep = shared_from_this();
    const auto m = proto::read_line(line);
    if (!m) {
      lose("the window helper sent an unreadable line");
      return;
    }
    try {
      take(*m);
    } catch (const Json::exception&) {  // a field of the wrong type
      lose("the window helper sent an unreadable line");
    }
  }

  void take(const Json& message) {
    const auto* m = &message;
    const std::string ev = m->value("ev", "");
    if (ev == "ready") return;
    if (ev == "failed") {
      lose("the web engine could not start: " + m->value("message", std::string("unknown")));
      return;
    }
    if (ev == "js_done" || ev == "snapshot_done") {
      // Answers are matched by call number alone. An unknown one belongs to a call that has
      // already been failed here, for example when its window was closed, and is ignored.
      const auto it = calls.find(m->value("call", std::uint64_t{0}));
      if (it == calls.end()) return;
      // Taken off the map before its callback runs, so that the callback can start another call or
      // close the window without finding this one again.
      Call call = std::move(it->second);
      calls.erase(it);
      const bool ok = m->value("ok", false);
      const std::string error = m->value("error", std::string("failed"));
      if (call.js) {
        if (ok) {
          call.js(m->value("value", std::string("null")));
        } else {
          call.js(fail(Case::Platform, error));
        }
      }
      if (call.shot) call.shot(ok ? Result<void>{} : fail(Case::Platform, error));
      return;
    }
    auto w = window(*m);
    if (!w) return;  // a window dropped here before the helper heard of it
    if (ev == "state") {
      // Replaces the whole cached state, including what `show`, `move` or `resize` had put there
      // in advance.
      w->seen = proto::state_of(*m);
    } else if (ev == "destroyed") {
      window_gone(w);
    } else if (ev == "close_requested") {
      if (auto cb = w->events.close_requested) cb();
    } else if (ev == "drag") {
      if (auto cb = w->events.drag) cb(proto::drag_of(*m));
    } else if (ev == "external") {
      if (auto cb = w->events.open_externally) cb(m->value("uri", ""));
    } else if (ev == "message") {
      if (auto cb = w->events.bridge_message) cb(m->value("text", ""));
    } else if (ev == "echo") {
      if (auto cb = w->events.echo) cb(m->value("id", 0.0));
    }
  }
};

PageEngine::PageEngine(std::shared_ptr<Link> link) : link_(std::move(link)) {}

PageEngine::~PageEngine() {
  // The owner is letting go by itself, so it is not told of a loss. Windows still open do get
  // their `destroyed` event, from within this destructor.
  link_->on_lost = nullptr;
  link_->lose("the engine was released");
}

bool PageEngine::alive() const {
  return !link_->lost;
}

pid_t PageEngine::pid() const {
  return link_->pid;
}

Result<std::unique_ptr<PageEngine>> PageEngine::spawn(const std::filesystem::path& helper) {
  int fds[2];
  // Close-on-exec keeps both original descriptors out of the helper. If it inherited this side's
  // end, it would hold its own connection open and not see it close. For the same reason the
  // helper's end is closed here after the spawn: otherwise its exit would not show as the end of
  // the stream.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail(Error::io_errno(errno, "window helper socket"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto the agreed number clears close-on-exec there only.
  posix_spawn_file_actions_adddup2(&actions, fds[1], proto::kHelperFd);
  const std::string program = helper.string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    // `posix_spawn` returns the error number and need not set errno.
    return fail(Error::io_errno(spawned, "start " + program));
  }
  // Without a watch the helper would stay a zombie after it ends, as nothing else here waits for
  // it.
  g_child_watch_add(pid, &reap, nullptr);

  auto link = std::make_shared<Link>();
  link->pid = pid;
  // The channel belongs to the link, so its callbacks take a plain pointer; a shared one would
  // make a cycle and keep both alive for good.
  Link* raw = link.get();
  link->channel = std::make_unique<LineChannel>(
      fds[0], proto::kMaxLine, [raw](std::string_view line) { raw->on_line(line); },
      [raw] { raw->lose("the window helper ended"); });
  return std::unique_ptr<PageEngine>(new PageEngine(std::move(link)));
}

void PageEngine::begin(const WebSetup& setup, std::function<void(std::string)> on_lost) {
  // A second call is ignored whole, its `on_lost` included.
  if (link_->begun) return;
  link_->begun = true;
  link_->on_lost = std::move(on_lost);
  link_->send(Json{{"op", "engine"}, {"setup", proto::setup_json(setup)}});
}

// An error here means that the process could not be started. A web engine that fails to build is
// reported later, through `on_lost`.
Result<std::unique_ptr<PageEngine>> PageEngine::start(const std::filesystem::path& helper,
                                                      const WebSetup& setup,
                                                      std::function<void(std::string)> on_lost) {
  auto engine = spawn(helper);
  if (!engine) return fail(engine.error());
  (*engine)->begin(setup, std::move(on_lost));
  return engine;
}

PageWindow::PageWindow(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Dropping the window runs no `destroyed` event, since its owner is the one letting go; its
// pending calls still fail. After `window_gone` there is nothing left to do.
PageWindow::~PageWindow() {
  if (!state_->alive) return;
  state_->alive = false;
  if (auto link = state_->link.lock()) {
    link->windows.erase(state_->id);
    link->send(Json{{"op", "destroy"}, {"w", state_->id}});
    // Its answers will not come: the helper drops the window with them.
    auto keep = link;
    keep->finish_calls(state_->id, "the window is closed");
  }
}

std::unique_ptr<PageWindow> PageWindow::create(PageEngine& engine, const WindowSpec& spec,
                                               WindowEvents events) {
  auto link = engine.link_;
  // Null when the helper is lost or `begin` has not been called: the helper needs its setup before
  // a window.
  if (link->lost || !link->begun) return nullptr;
  auto state = std::make_shared<State>();
  state->link = link;
  state->id = link->next_window++;
  state->events = std::move(events);
  // Until the helper reports: as asked, at no scale, where a new window starts.
  state->seen.visible = spec.visible;
  state->seen.uri = spec.uri;
  // Negative sizes count as 0 in the cached state; the spec itself is sent as given.
  const auto w = static_cast<std::uint32_t>(std::max(0, spec.width));
  const auto h = static_cast<std::uint32_t>(std::max(0, spec.height));
  state->seen.inner = {w, h};
  state->seen.rect = Rect{0, 0, w, h};
  link->windows[state->id] = state;
  link->send(Json{{"op", "open"}, {"w", state->id}, {"spec", proto::spec_json(spec)}});
  return std::unique_ptr<PageWindow>(new PageWindow(std::move(state)));
}

namespace {

// Adds the operation and the window's id to `more` and queues it. For a window already gone it
// does nothing, so the methods below need no check of their own before calling it.
void ask(const std::shared_ptr<PageWindow::State>& w, const char* op, Json more = Json::object()) {
  if (!w->alive) return;
  auto link = w->link.lock();
  if (!link) return;
  more["op"] = op;
  more["w"] = w->id;
  link->send(more);
}

}  // namespace

bool PageWindow::alive() const {
  return state_->alive && !state_->link.expired();
}

void PageWindow::show() {
  if (alive()) state_->seen.visible = true;
  ask(state_, "show");
}

void PageWindow::hide() {
  if (alive()) state_->seen.visible = false;
  ask(state_, "hide");
}

void PageWindow::unminimize() {
  if (alive()) state_->seen.minimized = false;
  ask(state_, "unminimize");
}

void PageWindow::focus() {
  ask(state_, "focus");
}

// Only a request: the window stays alive here until the helper reports it destroyed.
void PageWindow::close() {
  ask(state_, "close");
}

bool PageWindow::visible() const {
  return alive() && state_->seen.visible;
}

bool PageWindow::minimized() const {
  return alive() && state_->seen.minimized;
}

bool PageWindow::maximized() const {
  return alive() && state_->seen.maximized;
}

// Unlike `unminimize`, this leaves the cached state alone, so `maximized` turns true only with the
// helper's next report.
void PageWindow::maximize() {
  ask(state_, "maximize");
}

std::optional<Rect> PageWindow::outer_rect() const {
  if (!alive()) return std::nullopt;
  return state_->seen.rect;
}

std::pair<std::uint32_t, std::uint32_t> PageWindow::inner_size() const {
  if (!alive()) return {0, 0};
  return state_->seen.inner;
}

// Taken at once, as the toolkit does for a window not yet shown, so that placing a window
// reads back what it asked; the helper's next report has the final word.
void PageWindow::resize(std::uint32_t width, std::uint32_t height) {
  if (alive()) {
    auto& seen = state_->seen;
    seen.inner = {width, height};
    if (!seen.rect) seen.rect = Rect{};
    seen.rect->width = width;
    seen.rect->height = height;
  }
  ask(state_, "resize", Json{{"width", width}, {"height", height}});
}

void PageWindow::move(std::int32_t x, std::int32_t y) {
  if (alive()) {
    auto& seen = state_->seen;
    // With no known position the rectangle starts from the inner size, so moving to 40, 30 at 800
    // by 600 reads back as exactly that.
    if (!seen.rect) seen.rect = Rect{0, 0, seen.inner.first, seen.inner.second};
    seen.rect->x = x;
    seen.rect->y = y;
  }
  ask(state_, "move", Json{{"x", x}, {"y", y}});
}

std::string PageWindow::uri() const {
  return alive() ? state_->seen.uri : std::string();
}

// `uri` keeps giving the old address until the helper reports the new one.
void PageWindow::load(const std::string& uri) {
  ask(state_, "load", Json{{"uri", uri}});
}

// Has no check for a closed window: it then gives the last generation reported.
std::uint64_t PageWindow::page_generation() const {
  return state_->seen.generation;
}

namespace {

// Arguments become one object keyed by name, so a repeated name keeps its last value.
Json named_args(const std::vector<std::pair<std::string, JsArg>>& args) {
  Json named = Json::object();
  for (const auto& [name, value] : args) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      named[name] = *s;
    } else {
      named[name] = std::get<double>(value);
    }
  }
  return named;
}

}  // namespace

void PageWindow::call_js(const std::string& body,
                         const std::vector<std::pair<std::string, JsArg>>& args, JsDone done,
                         std::optional<std::uint64_t> only_generation) {
  auto link = state_->link.lock();
  if (!alive() || !link) {
    // Here `done` runs before `call_js` returns; for an open window it runs later, with the answer
    // or the loss.
    if (done) done(fail(Case::Platform, "the window is closed"));
    return;
  }
  Json m{{"body", body}, {"args", named_args(args)}};
  if (only_generation) m["gen"] = *only_generation;
  // Registered before the request is sent, so the answer finds its entry. Without `done` no number
  // is sent and nothing is kept.
  if (done) {
    const std::uint64_t call = link->next_call++;
    link->calls[call] = PageEngine::Link::Call{state_->id, std::move(done), {}};
    m["call"] = call;
  }
  ask(state_, "js", std::move(m));
}

PageWindow::Script PageWindow::script_for(std::uint64_t generation) const {
  Script script;
  auto link = state_->link.lock();
  // The script returned here is empty: its window is 0, and `run` answers false without using the
  // sender.
  if (!alive() || !link || !link->channel) return script;
  // Holds a sender and plain numbers, not the window's state, which belongs to the UI thread.
  script.sender_ = link->channel->sender();
  script.window_ = state_->id;
  script.generation_ = generation;
  return script;
}

// The helper checks the window and its page, as for any call with a generation: a window
// dropped here has been dropped there first, by a line this one follows.
bool PageWindow::Script::run(std::string_view body,
                             const std::vector<std::pair<std::string, JsArg>>& args) const {
  if (window_ == 0) return false;
  return sender_.send(proto::line_of(Json{{"op", "js"},
                                          {"w", window_},
                                          {"body", body},
                                          {"args", named_args(args)},
                                          {"gen", generation_}}));
}

void PageWindow::snapshot_png(const std::filesystem::path& path,
                              std::function<void(Result<void>)> done) {
  auto link = state_->link.lock();
  if (!alive() || !link) {
    if (done) done(fail(Case::Platform, "the window is closed"));
    return;
  }
  const std::uint64_t call = link->next_call++;
  // Numbered even without `done`, unlike a script call; the answer then just removes the entry.
  link->calls[call] = PageEngine::Link::Call{state_->id, {}, std::move(done)};
  ask(state_, "snapshot", Json{{"call", call}, {"path", path.string()}});
}

}  // namespace tolvarine_desktop::platform::gui
