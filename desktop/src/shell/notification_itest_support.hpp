// For the shell's integration tests: a private connection to the test's session bus and a
// stand-in notification service (python3-dbusmock's notification daemon) on it, which keeps
// every notice it was sent.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/launcher.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::shell::itest {

// The well-known name notifiers send to; who owns it also tells the mock when its process is ready
// and when it is gone.
inline constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// The three texts of a Notify call that the tests compare; its other arguments are not kept.
struct Shown {
  std::string app_name, summary, body;
};

// A private connection to the test's session bus.
class TestBus {
 public:
  TestBus() {
    // Both calls below can share this error: the second runs only when the first gave an address
    // and so left it null. On any failure `connection_` stays null, which `connected` reports.
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (address != nullptr) {
      // The message-bus flag makes GLib register with the bus and get a unique name, which a
      // connection needs before it can call others there.
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      g_free(address);
    }
    if (err != nullptr) g_error_free(err);
  }
  ~TestBus() {
    if (connection_ != nullptr) g_object_unref(connection_);
  }
  // A copy would release the same connection twice.
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  bool connected() const { return connection_ != nullptr; }

  // The reply, or null.
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* args, const char* reply_type) {
    GError* err = nullptr;
    // Blocks for up to 5 s. It takes over a floating `args`, so callers pass a new variant and do
    // not release it. A reply of another type than `reply_type` counts as an error and gives null;
    // a reply that is returned belongs to the caller.
    GVariant* reply = g_dbus_connection_call_sync(connection_, dest, path, iface, method, args,
                                                  G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, &err);
    if (err != nullptr) g_error_free(err);
    return reply;
  }
  bool has_owner(const char* name) {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "NameHasOwner", g_variant_new("(s)", name), "(b)");
    // A failed call counts as "no owner", so a waiting caller just asks again.
    if (r == nullptr) return false;
    // GLib writes a gboolean, which is an int; a C++ bool would be too small for it.
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned != FALSE;
  }
  bool activatable(const char* name) {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "ListActivatableNames", nullptr, "(as)");
    if (r == nullptr) return false;
    GVariantIter* it = nullptr;
    const gchar* each = nullptr;
    bool found = false;
    // Allocates the iterator, which is freed below. The strings read with "&s" are borrowed from
    // the reply, so they are not freed and the reply is released after the loop.
    g_variant_get(r, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &each)) found = found || std::string_view(each) == name;
    g_variant_iter_free(it);
    g_variant_unref(r);
    return found;
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

// Prefers the system interpreter, where distribution packages such as python3-dbusmock are
// installed; a python3 found first on the PATH, say in a virtual environment, may not see them.
inline std::string python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// The stand-in service, from start until the name is owned, to its end and the name released.
class MockNotificationDaemon {
 public:
  // `capabilities`: space-separated; none: the template's own, which include "body-markup".
  explicit MockNotificationDaemon(TestBus& bus, std::optional<std::string> capabilities = {})
      : bus_(bus) {
    std::vector<std::string> argv = {python(), "-m", "dbusmock", "--template",
                                     "notification_daemon"};
    if (capabilities) {
      // The template takes its parameters as JSON: "body actions" becomes {"capabilities": "body
      // actions"}. The text is inserted as it is, so it must hold no quotes or backslashes.
      argv.insert(argv.end(), {"-p", "{\"capabilities\": \"" + *capabilities + "\"}"});
    }
    server_ = tolvarine_test::Child::start({.argv = argv});
    // A started process is not yet a service, so this waits for the bus name. `up_` is false both
    // when the start failed and when the name never appeared.
    up_ = server_ && tolvarine_test::wait_until([&] { return bus_.has_owner(kNotificationsName); });
  }
  ~MockNotificationDaemon() {
    // Stops the process, then waits for the name to be free. Otherwise the next mock could take
    // the old owner for itself and report being up too early.
    server_.stop();
    (void)tolvarine_test::wait_until([&] { return !bus_.has_owner(kNotificationsName); });
  }
  MockNotificationDaemon(const MockNotificationDaemon&) = delete;
  MockNotificationDaemon& operator=(const MockNotificationDaemon&) = delete;

  bool up() const { return up_; }

  // Every Notify call the service took, in order.
  std::vector<Shown> shown() {
    std::vector<Shown> out;
    GVariant* r = bus_.call(kNotificationsName, kNotificationsPath, "org.freedesktop.DBus.Mock",
                            "GetMethodCalls", g_variant_new("(s)", "Notify"), "(a(tav))");
    // A failed call looks like "no notices yet", which suits callers that poll.
    if (r == nullptr) return out;
    GVariant* calls = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      GVariant* call = g_variant_get_child_value(calls, i);
      // Each recorded call is a pair of timestamp and argument list; child 1 is the list.
      GVariant* args = g_variant_get_child_value(call, 1);
      // Unwraps argument `k` from its variant and copies the text before releasing the value it
      // points into. An argument that is not a string gives an empty text.
      auto text = [&](gsize k) {
        GVariant* boxed = g_variant_get_child_value(args, k);
        GVariant* value = g_variant_get_variant(boxed);
        std::string s = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                            ? g_variant_get_string(value, nullptr)
                            : "";
        g_variant_unref(value);
        g_variant_unref(boxed);
        return s;
      };
      // Notify's arguments are app name, replaced id, icon, summary, body and more, hence 0, 3 and
      // 4.
      out.push_back(Shown{text(0), text(3), text(4)});
      g_variant_unref(args);
      g_variant_unref(call);
    }
    g_variant_unref(calls);
    g_variant_unref(r);
    return out;
  }

 private:
  // Borrowed: the bus must outlive the mock, whose destructor still asks it about the name.
  TestBus& bus_;
  tolvarine_test::Child server_;
  bool up_ = false;
};

}  // namespace tolvarine_desktop::shell::itest
