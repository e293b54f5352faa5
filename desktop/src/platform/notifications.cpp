/*
 * Shows desktop notifications by calling the freedesktop notification service on the session bus.
 * `notify` does all the work under one lock, blocking calls included, so concurrent callers take
 * turns. It opens a connection on first use, keeps it for later calls and replaces it once it is
 * closed. Each call then asks for the service's capabilities, which decide whether the body is
 * escaped, and sends the notification. Text is made fit for GVariant on the way in, and GLib
 * errors leave as `Platform` errors.
 */
#include "platform/notifications.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A service that is being activated answers within this; a hung one must not hold a worker.
constexpr int kCallTimeoutMs = 5'000;
constexpr std::size_t kErrorTextCap = 300;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantFree>;

// Borrows `err`, which stays the caller's to free, but shortens its message in place by stripping
// the D-Bus error name. A null `err` gives `what` alone.
Error bus_error(std::string_view what, GError* err) {
  std::string text(what);
  if (err != nullptr) {
    if (g_dbus_error_is_remote_error(err)) g_dbus_error_strip_remote_error(err);
    std::string detail = tolvarine_core::base::utf8_lossy(err->message);
    // The cut counts bytes and may split a multi-byte character, so the shortened text goes
    // through `utf8_lossy` again.
    if (detail.size() > kErrorTextCap)
      detail = tolvarine_core::base::utf8_lossy(detail.substr(0, kErrorTextCap));
    text += ": " + detail;
  }
  return Error(Case::Platform, std::move(text));
}

// GVariant strings are NUL-terminated UTF-8.
std::string bus_text(std::string_view text) {
  std::string out = tolvarine_core::base::utf8_lossy(text);
  // The strings are handed on through `c_str()`, which would end at an embedded NUL: "a\0b"
  // becomes "ab" here instead of being sent as "a".
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

}  // namespace

struct DbusNotifier::Bus {
  GDBusConnection* connection = nullptr;
  ~Bus() {
    if (connection != nullptr) g_object_unref(connection);
  }
};

std::string escape_body_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      // Each input character is looked at once, so an ampersand that is added is not escaped
      // again: "a<b&c" becomes "a&lt;b&amp;c".
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

DbusNotifier::DbusNotifier(std::string app_name, std::string desktop_entry)
    : app_name_(bus_text(app_name)), desktop_entry_(bus_text(desktop_entry)) {}

DbusNotifier::~DbusNotifier() = default;

Result<void> DbusNotifier::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(lock_);
  if (bus_ && g_dbus_connection_is_closed(bus_->connection)) bus_.reset();
  if (!bus_) {
    GError* raw = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr err(raw);
    if (address == nullptr) return fail(bus_error("no session bus", err.get()));
    // GLib expects the error slot to be null before a call that may fill it.
    raw = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    g_free(address);
    err.reset(raw);
    if (connection == nullptr)
      return fail(bus_error("cannot connect to the session bus", err.get()));
    // With exit-on-close set, GDBus would end the whole process when the session bus goes away.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    // Set only once connected, so a failed attempt leaves `bus_` empty and the next call tries
    // again.
    bus_ = std::make_unique<Bus>();
    bus_->connection = connection;
  }

  // A service that renders markup would read "<" in a device's name as a tag; one that does
  // not would show the entities, so the text is escaped only for the former. Unknown: escape,
  // as nearly every service renders markup.
  bool markup = true;
  {
    GError* raw = nullptr;
    VariantPtr caps(g_dbus_connection_call_sync(
        bus_->connection, kService, kPath, kInterface, "GetCapabilities", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
    ErrorPtr err(raw);
    // Other failures, such as a timeout, fall through with `markup` still true, and Notify is
    // tried anyway.
    if (!caps) {
      // Nobody owns the name and nothing can be activated: Notify would fail the same way.
      if (g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
          g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        return fail(bus_error("no notification service", err.get()));
      }
    } else {
      markup = false;
      GVariant* list = g_variant_get_child_value(caps.get(), 0);
      const gsize n = g_variant_n_children(list);
      for (gsize i = 0; i < n && !markup; ++i) {
        GVariant* item = g_variant_get_child_value(list, i);
        // The comparison is done before the unref below, as the string belongs to `item`.
        markup = std::string_view(g_variant_get_string(item, nullptr)) == "body-markup";
        g_variant_unref(item);
      }
      g_variant_unref(list);
    }
  }

  const std::string summary = bus_text(title);
  // Only the body is escaped; the summary is sent as it is.
  const std::string text = bus_text(markup ? escape_body_markup(body) : std::string(body));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!desktop_entry_.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(desktop_entry_.c_str()));
  }
  // The 0 asks for a new notification instead of replacing one, and -1 leaves the display time to
  // the service. `g_variant_new` consumes both builders and the call takes over the floating
  // `args`, so none of them is freed here.
  GVariant* args = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", summary.c_str(),
                                 text.c_str(), &actions, &hints, -1);
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      bus_->connection, kService, kPath, kInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
  ErrorPtr err(raw);
  if (!reply) return fail(bus_error("the notification was not shown", err.get()));
  return {};
}

}  // namespace tolvarine_desktop::platform
