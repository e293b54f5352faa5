#include "platform/gui/gtk_loop.hpp"

#include <gdk/gdk.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace tolvarine_desktop::platform::gui {
namespace {

// Set by `init` and `run`, read by any thread.
std::atomic<bool> g_started{false};
std::atomic<bool> g_ended{false};
std::atomic<bool> g_quit_asked{false};
std::thread::id g_ui_thread;

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) {
  delete static_cast<Task*>(data);
}

// What `post` queued and the loop has not run yet. The loop can end with some of it still
// queued; those are dropped then, so that a worker waiting on one sees it broken and is not
// left waiting on a loop that will never turn again.
std::mutex g_posted_lock;
std::unordered_map<Task*, guint> g_posted;

// Counted as pending until it has run, so that what it sends goes out before anything that
// checks `posted_pending` after it.
gboolean run_posted(gpointer data) {
  run_task(data);
  std::lock_guard lock(g_posted_lock);
  g_posted.erase(static_cast<Task*>(data));
  return G_SOURCE_REMOVE;
}

void drop_posted() {
  std::unordered_map<Task*, guint> left;
  {
    std::lock_guard lock(g_posted_lock);
    g_ended = true;
    left.swap(g_posted);
  }
  for (const auto& [task, source] : left) g_source_remove(source);  // frees the task
}

}  // namespace

Result<void> init() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return tolvarine_core::fail(tolvarine_core::Case::Platform, "cannot open the display");
  }
  g_ui_thread = std::this_thread::get_id();
  g_started = true;
  return {};
}

void run() {
  if (!g_quit_asked) gtk_main();
  drop_posted();
}

void quit() {
  if (g_quit_asked.exchange(true)) return;
  if (on_ui_thread()) {
    if (gtk_main_level() > 0) gtk_main_quit();
    return;
  }
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

bool post(std::function<void()> fn) {
  if (!g_started) return false;
  auto task = std::make_unique<Task>(std::move(fn));
  std::lock_guard lock(g_posted_lock);
  if (g_ended) return false;
  Task* queued = task.release();
  g_posted.emplace(queued, g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, queued, drop_task));
  return true;
}

bool posted_pending() {
  std::lock_guard lock(g_posted_lock);
  return !g_posted.empty();
}

bool on_ui_thread() {
  return g_started && std::this_thread::get_id() == g_ui_thread;
}

void after(unsigned ms, std::function<void()> fn) {
  auto task = std::make_unique<Task>(std::move(fn));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_task, task.release(), drop_task);
}

void on_end_signal(std::function<void()> fn) {
  auto* shared = new Task(std::move(fn));  // for the life of the process
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          (*static_cast<Task*>(data))();
          return G_SOURCE_CONTINUE;
        },
        shared);
  }
}

bool positions_are_global() {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) return false;
#endif
  return true;
}

std::string take_gerror(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace tolvarine_desktop::platform::gui
