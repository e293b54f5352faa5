/*
 * Builds the web context that serves our scheme, and the GTK windows whose signals become
 * `WindowEvents` callbacks. Signal handlers and idle callbacks get a raw pointer to the window's
 * Impl, so they are removed before the Impl goes. Each window also points at the engine's Impl for
 * the trusted prefix, which is why the engine must outlive its windows. GTK works in logical
 * pixels; sizes and positions are multiplied by the scale on the way out and divided on the way
 * in. Scripts and snapshots are asynchronous: a heap record carries the caller's `done` to the
 * finishing function, which frees it.
 */
#include "platform/webview/webkit_window.hpp"

#include <cairo.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/files.hpp"
#include "platform/gui/gtk_loop.hpp"

namespace tolvarine_desktop::platform::webview {
namespace {

using tolvarine_core::Case;
using tolvarine_core::fail;

// Searching backwards from position 0 can match only at the start. The comparison is
// case-sensitive, and other schemes such as mailto do not count.
bool is_web_address(const std::string& uri) {
  return uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0;
}

// At least 1, also for a null widget: `resize` and `move` divide by it.
int scale_of(GtkWidget* widget) {
  const int scale = widget != nullptr ? gtk_widget_get_scale_factor(widget) : 1;
  return scale > 0 ? scale : 1;
}

// Declared early because the echo handler needs it; the definition follows `js_finished`, which it
// passes to WebKit.
void call_js_in(WebKitWebView* view, std::string_view body,
                const std::vector<std::pair<std::string, JsArg>>& args, JsDone done);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Engine

struct WebEngine::Impl {
  // Kept after creation: windows read the channels and the bridge script when they are built, and
  // the trusted prefix for every navigation and message.
  WebSetup setup;
  WebKitWebContext* context = nullptr;

  ~Impl() {
    if (context != nullptr) g_object_unref(context);
  }

  using Serve = std::function<PageReply(const std::string& uri)>;

  // The context owns its copy of `serve`: a view that outlives this engine for a moment (a
  // script call still holding it) keeps the context, and with it a handler that still works.
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& serve = *static_cast<Serve*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Runs to the end on the UI thread, so the loop waits for as long as `serve` takes.
    PageReply reply = serve(uri != nullptr ? uri : "");
    const gsize size = reply.body.size();
    // WebKit reads the stream after this function has returned and `reply` is gone, so the stream
    // gets a copy of its own and frees it with g_free. g_malloc(0) gives null, hence the one byte
    // for an empty body; the stream's length is still 0.
    gpointer copy = g_malloc(size > 0 ? size : 1);
    if (size > 0) std::memcpy(copy, reply.body.data(), size);
    GInputStream* stream =
        g_memory_input_stream_new_from_data(copy, static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Headers set here replace the content type given above; without it again, "nosniff"
    // refuses every script and style sheet.
    soup_message_headers_replace(headers, "Content-Type", reply.content_type.c_str());
    for (const auto& [name, value] : reply.headers) {
      // Appended, not replaced, so a reply may give the same header name more than once.
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request and the response hold references of their own; these two were ours.
    g_object_unref(response);
    g_object_unref(stream);
  }
};

WebEngine::WebEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr must be able to delete it.
WebEngine::~WebEngine() = default;

// The storage directory is prepared first: if that fails, the error is returned before any WebKit
// object exists. Everything else hangs on the context, which Impl releases.
Result<std::unique_ptr<WebEngine>> WebEngine::create(WebSetup setup) {
  auto impl = std::make_unique<Impl>();
  impl->setup = std::move(setup);
  WebKitWebsiteDataManager* data = nullptr;
  if (impl->setup.storage_dir) {
    const auto base = *impl->setup.storage_dir;
    if (auto made = tolvarine_core::base::harden_dir(base); !made) return fail(made.error());
    const std::string data_dir = (base / "data").string();
    const std::string cache_dir = (base / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                           "base-cache-directory", cache_dir.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager.
  g_object_unref(data);
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      impl->context, impl->setup.scheme.c_str(), &Impl::serve, new Impl::Serve(impl->setup.serve),
      [](gpointer owned) { delete static_cast<Impl::Serve*>(owned); });
  // Belongs to the context, so it is not released here.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // Secure: the pages get the APIs that need a secure context (the clipboard among them).
  webkit_security_manager_register_uri_scheme_as_secure(security, impl->setup.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl->setup.scheme.c_str());
  return std::unique_ptr<WebEngine>(new WebEngine(std::move(impl)));
}

// ---------------------------------------------------------------------------------------------
// Window

struct WebWindow::Impl {
  // Not owned.
  WebEngine::Impl* engine = nullptr;
  WindowEvents events;
  GtkWidget* window = nullptr;  // null once destroyed
  // Owned by `window` as its child; both pointers are cleared together.
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // our reference
  std::string channel_signal;
  std::string echo_signal;
  bool hide_on_close = false;
  // 0 until the first page is committed, which makes it 1.
  std::uint64_t generation = 0;

  // Drag state: GTK sends a leave right before every drop, so a leave is held back for one
  // turn of the loop and dropped when a drop follows.
  bool dragging = false;
  // True from the drop signal until the dropped data arrives.
  bool dropping = false;
  // Ids of queued idle callbacks; 0 means none is queued. Both callbacks hold a pointer to this
  // Impl, so an id must be cleared when its callback runs and removed when the window goes.
  guint pending_leave = 0;
  guint pending_changed = 0;
  // In the view's logical pixels; `emit_drag` scales them.
  double drop_x = 0, drop_y = 0;

  // Disconnecting before gtk_widget_destroy keeps `on_destroy` from running, so the owner hears
  // nothing about a window it deletes itself. If GTK destroyed the window earlier, `window` is
  // null and only the content manager is left to release.
  ~Impl() {
    if (pending_leave != 0) g_source_remove(pending_leave);
    if (pending_changed != 0) g_source_remove(pending_changed);
    if (window != nullptr) {
      g_signal_handlers_disconnect_by_data(window, this);
      if (view != nullptr) g_signal_handlers_disconnect_by_data(view, this);
      gtk_widget_destroy(window);
    }
    if (content != nullptr) {
      // A view that is still referenced elsewhere can keep the content manager alive past this
      // Impl, so the handlers have to go even though our reference is dropped next.
      g_signal_handlers_disconnect_by_data(content, this);
      g_object_unref(content);
    }
  }

  bool trusted_page() const {
    if (view == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string(uri).rfind(engine->setup.trusted_prefix, 0) == 0;
  }

  // Takes logical pixels: at scale 2 the point (150, 40) is reported as (300, 80).
  void emit_drag(DragEvent::Kind kind, double x, double y, std::vector<std::string> paths = {}) {
    if (!events.drag) return;
    DragEvent e;
    e.kind = kind;
    const double scale = scale_of(GTK_WIDGET(view));
    e.x = x * scale;
    e.y = y * scale;
    e.paths = std::move(paths);
    events.drag(e);
  }

  // TRUE stops GTK from destroying the window. When it is merely hidden, the owner gets no
  // `close_requested`, and the unmap signal reports the change. FALSE lets the destruction go on,
  // which leads to `on_destroy`.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->hide_on_close) {
      gtk_widget_hide(widget);
      return TRUE;
    }
    if (self->events.close_requested) self->events.close_requested();
    return FALSE;
  }

  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // The commit is the moment the new page replaces the old one. A load that fails before it
    // leaves the generation as it was, and answers for the old page stay valid.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<Impl*>(data);
    ++self->generation;
    self->changed();
  }

  // Once the toolkit has taken the change in (a configure event runs before the window's own
  // size is updated), and once for a burst of them.
  void changed() {
    // A non-zero id means a callback is already queued: five configure events before the loop is
    // idle give one `changed`.
    if (!events.changed || pending_changed != 0) return;
    pending_changed = g_idle_add(&Impl::send_changed, this);
  }
  static gboolean send_changed(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Cleared before the callback, so that a change made inside it can queue a new one, and a
    // destruction inside it does not remove the source that is running.
    self->pending_changed = 0;
    if (self->events.changed) self->events.changed();
    return G_SOURCE_REMOVE;
  }
  // Connected to both map and unmap, so it reports hiding as well.
  static void on_shown(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->changed(); }
  static gboolean on_frame_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->changed();
    // FALSE lets GTK go on with its own handling of the event.
    return FALSE;
  }

  // Reached when GTK destroys the window, not when our destructor does. The pointers are cleared
  // before the owner is told, so `alive` is already false inside `destroyed`, and with the idle
  // callbacks removed no leave or change can follow it.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_signal_handlers_disconnect_by_data(self->window, self);
    if (self->view != nullptr) g_signal_handlers_disconnect_by_data(self->view, self);
    self->window = nullptr;
    self->view = nullptr;
    if (self->pending_leave != 0) {
      g_source_remove(self->pending_leave);
      self->pending_leave = 0;
    }
    if (self->pending_changed != 0) {
      g_source_remove(self->pending_changed);
      self->pending_changed = 0;
    }
    // Last: the owner may let go of this window from here.
    if (self->events.destroyed) self->events.destroyed();
  }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Other decisions, such as those about a response, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw = webkit_uri_request_get_uri(request);
    const std::string uri = raw != nullptr ? raw : "";
    // Only a navigation in this view may go ahead. A request for a new window is refused even for
    // a trusted address, since each window shows one view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        uri.rfind(self->engine->setup.trusted_prefix, 0) == 0) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (is_web_address(uri) && self->events.open_externally) self->events.open_externally(uri);
    // TRUE tells WebKit that the decision has been made here.
    return TRUE;
  }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A message is dropped without a word to the page when the view is elsewhere by now or nobody
    // listens.
    if (!self->trusted_page() || !self->events.bridge_message) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only strings pass, so a page has to turn an object into text itself before posting it.
    if (value == nullptr || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    if (text == nullptr) return;
    const std::string message = text;
    g_free(text);
    self->events.bridge_message(message);
  }

  static void on_echo(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->trusted_page() || self->view == nullptr) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr) return;
    const double id = jsc_value_to_double(value);
    // With a listener the owner gives the answer; otherwise the page is answered right here.
    if (self->events.echo) {
      self->events.echo(id);
      return;
    }
    // Arguments cannot be booleans, so `ok` goes as 1.0 and the script compares it with 1. No
    // `done` is needed.
    call_js_in(self->view, gui::kEchoBody,
               {{"id", id}, {"ok", 1.0}, {"value", std::string("null")}}, {});
  }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint,
                                 gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The pointer is still over the view, so the leave that was held back is void and the drag
    // goes on as Over, without a second Enter.
    if (self->pending_leave != 0) {
      g_source_remove(self->pending_leave);
      self->pending_leave = 0;
    }
    // The kind depends on the old value of `dragging`, so the flag is set afterwards: the first
    // motion gives Enter, the following ones Over.
    self->emit_drag(self->dragging ? DragEvent::Kind::Over : DragEvent::Kind::Enter, x, y);
    self->dragging = true;
    return FALSE;  // WebKit still handles the drag for the page
  }

  // Runs if neither a motion nor a drop cancelled it, so the drag really has left the view.
  static gboolean send_leave(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->pending_leave = 0;
    self->dragging = false;
    self->emit_drag(DragEvent::Kind::Leave, 0, 0);
    return G_SOURCE_REMOVE;
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A leave without an Enter before it, or a second one while the first is waiting, is not
    // reported.
    if (!self->dragging || self->pending_leave != 0) return;
    self->pending_leave = g_idle_add(&Impl::send_leave, self);
  }

  // Only notes the drop and its position; the files come later in `on_drag_data`, which reports
  // the Drop. FALSE leaves the drop itself to WebKit.
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->pending_leave != 0) {
      g_source_remove(self->pending_leave);
      self->pending_leave = 0;
    }
    self->dropping = true;
    self->drop_x = x;
    self->drop_y = y;
    return FALSE;
  }

  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection,
                           guint, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->dropping) return;  // WebKit also reads the data while the drag moves
    self->dropping = false;
    self->dragging = false;
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(selection);
    // `uris` is null when the data is not a list of URIs. Entries that are not local files are
    // skipped: two files and one web link give two paths.
    for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
      gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
      if (file == nullptr) continue;
      // Gives valid UTF-8 whatever bytes the file name has, as the paths are meant for display.
      gchar* shown = g_filename_display_name(file);
      paths.emplace_back(shown);
      g_free(shown);
      g_free(file);
    }
    g_strfreev(uris);
    // Sent even when no path was found: `dragging` is already false, so no Leave would end the
    // drag for the listener.
    self->emit_drag(DragEvent::Kind::Drop, self->drop_x, self->drop_y, std::move(paths));
  }
};

WebWindow::WebWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebWindow::~WebWindow() = default;

// The order matters. Scripts and message handlers go into the content manager before the view is
// built with it, and the signals are connected before the first load, so that the first page
// passes `on_policy` and is counted by `on_load`.
std::unique_ptr<WebWindow> WebWindow::create(WebEngine& engine, const WindowSpec& spec,
                                             WindowEvents events) {
  auto impl = std::make_unique<Impl>();
  // Stays valid after the move into the WebWindow, since only the unique_ptr moves and not the
  // Impl.
  Impl* self = impl.get();
  self->engine = &engine.impl();
  self->events = std::move(events);
  self->hide_on_close = spec.hide_on_close;
  const WebSetup& setup = engine.impl().setup;

  self->content = webkit_user_content_manager_new();
  if (!setup.bridge_script.empty()) {
    const std::string pattern = setup.trusted_prefix + "*";
    // WebKit expects a list that ends with null. The script goes into the top frame alone, not
    // into frames inside the page.
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(setup.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(self->content, script);
    webkit_user_script_unref(script);
  }
  if (!setup.echo_channel.empty()) {
    self->echo_signal = "script-message-received::" + setup.echo_channel;
    // Connected before the handler is registered, so that no message can arrive unheard.
    g_signal_connect(self->content, self->echo_signal.c_str(), G_CALLBACK(&Impl::on_echo), self);
    webkit_user_content_manager_register_script_message_handler(self->content,
                                                                setup.echo_channel.c_str());
  }
  if (!setup.channel.empty()) {
    self->channel_signal = "script-message-received::" + setup.channel;
    g_signal_connect(self->content, self->channel_signal.c_str(), G_CALLBACK(&Impl::on_message),
                     self);
    webkit_user_content_manager_register_script_message_handler(self->content,
                                                                setup.channel.c_str());
  }

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(self->window);
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_default_size(win, spec.width, spec.height);
  gtk_window_set_decorated(win, spec.decorated);
  gtk_window_set_resizable(win, spec.resizable);
  gtk_window_set_keep_above(win, spec.keep_above);
  gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
  if (spec.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // Asks the window manager not to give the window the focus when it appears.
  if (!spec.focus) gtk_window_set_focus_on_map(win, FALSE);

  self->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine.impl().context,
                                   "user-content-manager", self->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(self->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // A few small pages: composited GL costs the web process about 70 MB and a core's idle percent
  // for nothing they show, and makes a reopened window paint seconds later.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));

  // Every handler gets `self` as its data; the disconnect calls find them by that pointer, so a
  // new handler must pass it too.
  g_signal_connect(self->window, "delete-event", G_CALLBACK(&Impl::on_delete), self);
  g_signal_connect(self->window, "destroy", G_CALLBACK(&Impl::on_destroy), self);
  g_signal_connect(self->window, "map", G_CALLBACK(&Impl::on_shown), self);
  g_signal_connect(self->window, "unmap", G_CALLBACK(&Impl::on_shown), self);
  g_signal_connect(self->window, "configure-event", G_CALLBACK(&Impl::on_frame_event), self);
  g_signal_connect(self->window, "window-state-event", G_CALLBACK(&Impl::on_frame_event), self);
  g_signal_connect(self->view, "load-changed", G_CALLBACK(&Impl::on_load), self);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(&Impl::on_policy), self);
  g_signal_connect(self->view, "permission-request", G_CALLBACK(&Impl::on_permission), self);
  g_signal_connect(self->view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), self);
  g_signal_connect(self->view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), self);
  g_signal_connect(self->view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), self);
  g_signal_connect(self->view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data), self);

  // The view is shown and loaded even when the window stays hidden, so the page can be ready
  // before `show`.
  gtk_widget_show(GTK_WIDGET(self->view));
  webkit_web_view_load_uri(self->view, spec.uri.c_str());
  if (spec.visible) {
    gtk_widget_show(self->window);
    if (spec.focus) gtk_window_present(win);
  }
  return std::unique_ptr<WebWindow>(new WebWindow(std::move(impl)));
}

// `on_destroy` clears the pointer, while `impl_` itself lives as long as this object.
bool WebWindow::alive() const {
  return impl_->window != nullptr;
}

void WebWindow::show() {
  if (alive()) gtk_widget_show(impl_->window);
}

void WebWindow::hide() {
  if (alive()) gtk_widget_hide(impl_->window);
}

void WebWindow::unminimize() {
  if (alive()) gtk_window_deiconify(GTK_WINDOW(impl_->window));
}

void WebWindow::focus() {
  if (alive()) gtk_window_present(GTK_WINDOW(impl_->window));
}

// Takes the same way as the close button, through `on_delete`, so a window with `hide_on_close` is
// hidden and stays alive.
void WebWindow::close() {
  if (alive()) gtk_window_close(GTK_WINDOW(impl_->window));
}

// Tells whether the window was shown, so a minimised one still counts as visible.
bool WebWindow::visible() const {
  return alive() && gtk_widget_get_visible(impl_->window);
}

bool WebWindow::minimized() const {
  if (!alive()) return false;
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  // Before the window is realised there is no GDK window, and it counts as not minimised.
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool WebWindow::maximized() const {
  return alive() && gtk_window_is_maximized(GTK_WINDOW(impl_->window));
}

void WebWindow::maximize() {
  if (alive()) gtk_window_maximize(GTK_WINDOW(impl_->window));
}

// 800 by 600 logical pixels at scale 2 give 1600 by 1200; a destroyed window gives zeros.
std::pair<std::uint32_t, std::uint32_t> WebWindow::inner_size() const {
  if (!alive()) return {0, 0};
  const int scale = scale_of(impl_->window);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
  return {static_cast<std::uint32_t>(std::max(0, w) * scale),
          static_cast<std::uint32_t>(std::max(0, h) * scale)};
}

std::optional<Rect> WebWindow::outer_rect() const {
  if (!alive()) return std::nullopt;
  const int scale = scale_of(impl_->window);
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  GdkRectangle r{};
  // A mapped window can be measured with its frame. Before that, GTK's own position and size have
  // to do. Both are logical, and `physical_rect` gets the scale with them.
  if (gdk != nullptr && gtk_widget_get_mapped(impl_->window)) {
    gdk_window_get_frame_extents(gdk, &r);
  } else {
    gtk_window_get_position(GTK_WINDOW(impl_->window), &r.x, &r.y);
    gtk_window_get_size(GTK_WINDOW(impl_->window), &r.width, &r.height);
  }
  return gui::physical_rect(r.x, r.y, r.width, r.height, scale);
}

// The division rounds down: at scale 2 a width of 1601 becomes 800, which `inner_size` reads back
// as 1600. GTK needs at least 1, so 0 becomes 1.
void WebWindow::resize(std::uint32_t width, std::uint32_t height) {
  if (!alive()) return;
  const int scale = scale_of(impl_->window);
  gtk_window_resize(GTK_WINDOW(impl_->window), std::max(1, static_cast<int>(width) / scale),
                    std::max(1, static_cast<int>(height) / scale));
}

void WebWindow::move(std::int32_t x, std::int32_t y) {
  if (!alive()) return;
  const int scale = scale_of(impl_->window);
  // Negative positions are allowed, and the division rounds towards zero: -5 at scale 2 becomes
  // -2.
  gtk_window_move(GTK_WINDOW(impl_->window), x / scale, y / scale);
}

std::string WebWindow::uri() const {
  if (!alive()) return {};
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri != nullptr ? uri : "";
}

void WebWindow::load(const std::string& uri) {
  if (alive()) webkit_web_view_load_uri(impl_->view, uri.c_str());
}

// Needs no `alive` check: the count is kept in Impl and can be read after the window is destroyed.
std::uint64_t WebWindow::page_generation() const {
  return impl_->generation;
}

namespace {

// Holds no pointer to the window, so a script may finish after its WebWindow is gone.
struct JsCall {
  JsDone done;
};

void js_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the record that `call_js_in` released, so each return path frees it.
  std::unique_ptr<JsCall> call(static_cast<JsCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  // Null means that the script threw, its promise was rejected or the call itself failed; `error`
  // says which.
  if (value == nullptr) {
    const std::string text = gui::take_gerror(error);
    if (call->done) call->done(fail(Case::Platform, "script failed: " + text));
    return;
  }
  std::string json = "null";
  // Undefined, and values that have no JSON form, keep the "null" set above. A returned string
  // comes with its quotes, as JSON text.
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text != nullptr) {
      json = text;
      g_free(text);
    }
  }
  g_object_unref(value);
  if (call->done) call->done(json);
}

struct SnapshotCall {
  std::string path;
  std::function<void(Result<void>)> done;
};

void snapshot_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // Stays a success unless the capture or the writing of the file fails.
  Result<void> outcome;
  if (surface == nullptr) {
    outcome = fail(Case::Platform, "snapshot failed: " + gui::take_gerror(error));
  } else {
    // Encodes and writes on the UI thread before `done` is called.
    const cairo_status_t status = cairo_surface_write_to_png(surface, call->path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      outcome = fail(Case::Platform,
                     std::string("snapshot not written: ") + cairo_status_to_string(status));
    }
  }
  if (call->done) call->done(std::move(outcome));
}

}  // namespace

// For a closed window `done` runs before this returns, otherwise later from the loop; a caller has
// to cope with both.
void WebWindow::call_js(const std::string& body,
                        const std::vector<std::pair<std::string, JsArg>>& args, JsDone done) {
  if (!alive()) {
    if (done) done(fail(Case::Platform, "the window is closed"));
    return;
  }
  call_js_in(impl_->view, body, args, std::move(done));
}

namespace {

void call_js_in(WebKitWebView* view, std::string_view body,
                const std::vector<std::pair<std::string, JsArg>>& args, JsDone done) {
  GVariantBuilder builder;
  // A dictionary from names to variants; WebKit makes each name a parameter of the function.
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [name, value] : args) {
    GVariant* v = nullptr;
    if (const auto* s = std::get_if<std::string>(&value)) {
      // GVariant strings must be UTF-8; callers hand JSON made by our own writer.
      v = g_utf8_validate(s->data(), static_cast<gssize>(s->size()), nullptr)
              ? g_variant_new_string(s->c_str())
              : g_variant_new_string("");
    } else {
      v = g_variant_new_double(std::get<double>(value));
    }
    g_variant_builder_add(&builder, "{sv}", name.c_str(), v);
  }
  auto call = std::make_unique<JsCall>();
  call->done = std::move(done);
  // The length is passed because a string_view need not end in a zero byte. No script world is
  // named, so the body runs in the page's own and sees its functions. `js_finished` owns the
  // record from here on.
  webkit_web_view_call_async_javascript_function(
      view, body.data(), static_cast<gssize>(body.size()), g_variant_builder_end(&builder), nullptr,
      nullptr, nullptr, &js_finished, call.release());
}

}  // namespace

// As with `call_js`, a closed window is answered before this returns. The path is copied into the
// record because the file is written only when the capture is done.
void WebWindow::snapshot_png(const std::filesystem::path& path,
                             std::function<void(Result<void>)> done) {
  if (!alive()) {
    if (done) done(fail(Case::Platform, "the window is closed"));
    return;
  }
  auto call = std::make_unique<SnapshotCall>();
  call->path = path.string();
  call->done = std::move(done);
  webkit_web_view_get_snapshot(impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, &snapshot_finished,
                               call.release());
}

}  // namespace tolvarine_desktop::platform::webview
