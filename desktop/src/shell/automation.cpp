/*
 * Runs a small JSON line server on a Unix socket and turns its requests into work on the UI
 * thread. start_if_asked binds the socket and spawns one thread running serve, which takes one
 * client at a time; serve_connection cuts the stream into lines, and answer maps a line to an
 * operation. Every operation but "show" goes through on_ui, which posts a job and blocks the
 * server thread until a reply, the exit or a timeout. Without TVR_AUTOMATION only stubs remain and
 * nothing is started.
 */
#include "shell/automation.hpp"

#if TVR_AUTOMATION

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/thread.hpp"
#include "platform/gui/gtk_loop.hpp"
#include "shell/gui_app.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace gui = platform::gui;
namespace log = tolvarine_core::base::log;
using tolvarine_core::base::Fd;
using tolvarine_core::base::Json;

constexpr std::size_t kMaxRequest = 4u << 20;
constexpr auto kUiWait = std::chrono::seconds(60);

Json failure(const std::string& text) {
  return Json{{"ok", false}, {"error", text}};
}
Json success(Json value) {
  return Json{{"ok", true}, {"value", std::move(value)}};
}

// The position and size keys are left out when the window has no outer rectangle, so a client has
// to allow for their absence.
Json window_facts(gui::PageWindow& w) {
  Json facts = {{"visible", w.visible()}, {"minimized", w.minimized()}, {"uri", w.uri()}};
  if (const auto r = w.outer_rect()) {
    facts["x"] = r->x;
    facts["y"] = r->y;
    facts["width"] = r->width;
    facts["height"] = r->height;
  }
  return facts;
}

}  // namespace

struct Automation::Impl {
  GuiApp& app;
  // Set only after listen has succeeded; while it is empty the destructor removes no file.
  std::string path;
  Fd listener;
  Fd wake;
  // Written by the destroying thread and read by the server thread inside on_ui, hence atomic.
  std::atomic<bool> stopping{false};
  tolvarine_core::base::ThreadHandle thread;

  explicit Impl(GuiApp& a) : app(a) {}

  // The eventfd is written once and never read, so it stays readable: it ends the poll in
  // serve_connection and then the one in serve. A wait in on_ui watches stopping instead. The
  // descriptors close only after the join, when no poll uses them.
  ~Impl() {
    stopping = true;
    if (wake.valid()) {
      const std::uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
    }
    thread.join();
    if (!path.empty()) ::unlink(path.c_str());
  }

  // Runs `op` on the UI thread, where it calls `reply` once (now or from a callback).
  Json on_ui(std::function<void(std::function<void(Json)>)> op) {
    // Shared, since a late callback may still reply after this call has timed out and returned.
    auto promise = std::make_shared<std::promise<Json>>();
    auto future = promise->get_future();
    // A second set_value on the same promise would throw, so replies after the first are ignored.
    auto once = std::make_shared<std::once_flag>();
    const bool posted = gui::post([op = std::move(op), promise, once] {
      op([promise, once](Json j) {
        std::call_once(*once, [&] { promise->set_value(std::move(j)); });
      });
    });
    if (!posted) return failure("the event loop has ended");
    // In steps, so that the exit does not sit out an answer the ended loop will never give.
    const auto deadline = std::chrono::steady_clock::now() + kUiWait;
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (stopping) return failure("the application is exiting");
      if (std::chrono::steady_clock::now() > deadline) {
        return failure("no answer from the UI thread in time");
      }
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return failure("the event loop has ended");  // it dropped the job unrun
    }
  }

  Json answer(const std::string& line) {
    const Json req = Json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object()) return failure("unreadable request");
    const std::string op = req.value("op", "");
    const std::string label = req.value("window", "main");
    const std::string file = req.value("path", "");
    if (op == "windows") {
      return on_ui([this](auto reply) {
        Json all = Json::object();
        for (const auto& l : app.window_labels_ui()) {
          if (auto* w = app.window_ui(l)) all[l] = window_facts(*w);
        }
        reply(success(std::move(all)));
      });
    }
    if (op == "screen") {
      return on_ui([file](auto reply) {
        auto shot = gui::capture_screen_png(file);
        reply(shot ? success(nullptr) : failure(shot.error().user_message()));
      });
    }
    if (op == "show") {
      // As the tray's Open does: built or brought to the front, on the UI thread's next turn.
      app.show_window(label);
      return success(nullptr);
    }
    if (op != "eval" && op != "close" && op != "snapshot") return failure("unknown op: " + op);
    const std::string js = req.value("js", "");
    return on_ui([this, op, label, js, file](auto reply) {
      auto* w = app.window_ui(label);
      if (w == nullptr) {
        reply(failure("no window " + label));
        return;
      }
      if (op == "close") {
        w->close();
        reply(success(nullptr));
      } else if (op == "snapshot") {
        w->snapshot_png(file, [reply](tolvarine_core::Result<void> done) {
          reply(done ? success(nullptr) : failure(done.error().user_message()));
        });
      } else {
        w->call_js(js, {}, [reply](tolvarine_core::Result<std::string> value) {
          if (!value) {
            reply(failure(value.error().user_message()));
            return;
          }
          // A result that parses as JSON is sent as that value, other text as a string: {"a":1}
          // becomes an object, hello becomes "hello".
          const Json parsed = Json::parse(*value, nullptr, false);
          reply(success(parsed.is_discarded() ? Json(*value) : parsed));
        });
      }
    });
  }

  void serve_connection(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // Checked before lines are cut out, so the limit covers everything buffered; a client over
      // it is disconnected without an answer.
      if (buffer.size() > kMaxRequest) return;
      std::size_t nl;
      // One read may bring several requests or part of one. Of "A\nB", A is answered now and B
      // waits for its newline.
      while ((nl = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        // The compact dump escapes line breaks inside strings, so an answer is one line; invalid
        // UTF-8 is replaced instead of throwing.
        const std::string out =
            answer(line).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        if (tolvarine_core::base::write_all(fd, out) != 0) return;
      }
    }
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // The connection is served to its end here, so a further client waits in the listen queue
      // until this one has gone.
      if (conn.valid()) serve_connection(conn.get());
    }
  }
};

Automation::Automation(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Automation::~Automation() = default;

std::unique_ptr<Automation> Automation::start_if_asked(GuiApp& app) {
  const char* path = std::getenv(kAutomationVariable);
  if (path == nullptr || *path == '\0') return nullptr;
  auto impl = std::make_unique<Impl>(app);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero has to fit as well, so a path exactly as long as sun_path is refused.
  if (std::strlen(path) >= sizeof addr.sun_path) {
    log::log("warn: automation: socket path too long");
    return nullptr;
  }
  std::strcpy(addr.sun_path, path);
  impl->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  impl->wake.reset(::eventfd(0, EFD_CLOEXEC));
  ::unlink(path);
  // bind creates the socket file with the umask applied, and 0077 keeps group and others out. The
  // umask belongs to the whole process, so it is put back straight after.
  const mode_t old = ::umask(0077);
  const int bound =
      ::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (!impl->listener.valid() || !impl->wake.valid() || bound != 0 ||
      ::listen(impl->listener.get(), 4) != 0) {
    log::log("warn: automation: cannot listen on " + std::string(path));
    return nullptr;
  }
  impl->path = path;
  // The Impl stays at this address when its unique_ptr moves into the Automation, and its
  // destructor joins the thread before the memory goes.
  Impl* self = impl.get();
  auto thread = tolvarine_core::base::spawn_guarded("automation", [self] { self->serve(); });
  if (!thread) {
    log::log("warn: automation: " + thread.error().user_message());
    return nullptr;
  }
  impl->thread = std::move(*thread);
  log::log("automation: listening on " + std::string(path));
  return std::unique_ptr<Automation>(new Automation(std::move(impl)));
}

}  // namespace tolvarine_desktop::shell

#else

namespace tolvarine_desktop::shell {

// Empty but complete, as the unique_ptr's destructor needs a full type.
struct Automation::Impl {};
Automation::Automation(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Automation::~Automation() = default;
std::unique_ptr<Automation> Automation::start_if_asked(GuiApp&) {
  return nullptr;
}

}  // namespace tolvarine_desktop::shell

#endif
