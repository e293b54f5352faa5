/*
 * Shows message boxes and native file choosers without blocking, and hands paths to the desktop to
 * open or reveal. A request that has to wait puts its callback or path in a small heap struct,
 * passes it as a raw pointer through GTK or GIO user data, and the handler takes it back into a
 * unique_ptr, which frees it on return. The answer therefore comes from a later turn of the main
 * loop, after the asking function has returned. Revealing a file chains two such steps, session
 * bus and then D-Bus call, and falls back to opening the folder when either fails.
 */
#include "platform/gui/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "platform/gui/gtk_loop.hpp"

namespace tolvarine_desktop::platform::gui {
namespace {

struct AskCall {
  std::function<void(bool)> done;
};

// Only the OK button counts as yes: Cancel, Escape or closing the window all reach `done` as
// false, even when the box offers OK alone. The dialog is destroyed first, so it is already gone
// if `done` opens another one.
void ask_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<AskCall> call(static_cast<AskCall*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (call->done) call->done(response == GTK_RESPONSE_OK);
}

struct ChooseCall {
  GtkFileChooserNative* chooser = nullptr;
  ChosenDone done;
};

// Either field may stay unset: a file on a remote mount can have a URI but no local path. GIO
// returns both strings newly allocated, hence the g_free after each copy.
Chosen chosen_of(GFile* file) {
  Chosen c;
  if (char* path = g_file_get_path(file)) {
    c.path = path;
    g_free(path);
  }
  if (char* uri = g_file_get_uri(file)) {
    c.uri = uri;
    g_free(uri);
  }
  return c;
}

// Anything but ACCEPT gives an empty optional. The file is read before the unref, because that
// gives up the reference held since the chooser was created.
void choose_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooseCall> call(static_cast<ChooseCall*>(data));
  std::optional<Chosen> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    if (file != nullptr) {
      chosen = chosen_of(file);
      g_object_unref(file);
    }
  }
  g_object_unref(call->chooser);
  if (call->done) call->done(std::move(chosen));
}

struct ChooseManyCall {
  GtkFileChooserNative* chooser = nullptr;
  std::function<void(std::optional<std::vector<Chosen>>)> done;
};

void choose_many_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooseManyCall> call(static_cast<ChooseManyCall*>(data));
  std::optional<std::vector<Chosen>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Engages the optional before reading the list, so an accepted dialog stays distinct from a
    // cancelled one, which yields nullopt.
    chosen.emplace();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* at = files; at != nullptr; at = at->next) {
      chosen->push_back(chosen_of(G_FILE(at->data)));
    }
    // Frees the list and also drops the reference held on each file in it.
    g_slist_free_full(files, g_object_unref);
  }
  g_object_unref(call->chooser);
  if (call->done) call->done(std::move(chosen));
}

// A file manager that does not answer for ShowItems still gets the folder opened.
struct RevealCall {
  std::string path;
};

// For "/home/a/b.txt" this opens "/home/a". A bare "b.txt" has no parent, so the path itself is
// opened. A failure to start the opener is discarded, as this is already the last resort.
void reveal_folder(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  static_cast<void>(open_with_system(folder.empty() ? path : folder));
}

// A null reply covers every failure alike: no such service, an error from it, or the timeout
// running out.
void reveal_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  g_clear_error(&error);
  reveal_folder(call->path);
}

void reveal_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  // Stays null without a bus, and also when the path is not absolute, which g_filename_to_uri
  // rejects; both lead to the folder fallback.
  gchar* uri = bus != nullptr ? g_filename_to_uri(call->path.c_str(), nullptr, nullptr) : nullptr;
  if (uri == nullptr) {
    g_clear_error(&error);
    if (bus != nullptr) g_object_unref(bus);
    reveal_folder(call->path);
    return;
  }
  // The "^as" format reads this array up to its null end, so the terminator must stay.
  const gchar* uris[] = {uri, nullptr};
  // Waits at most 10,000 ms for a reply. The release passes the struct on to reveal_answered,
  // which frees it.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000,
                         nullptr, reveal_answered, call.release());
  // The variant has copied the string and the pending call keeps its own reference to the bus, so
  // both can go before the answer arrives.
  g_free(uri);
  g_object_unref(bus);
}

// Takes over the caller's reference to `chooser`; choose_response drops it once the user has
// answered.
void run_chooser(GtkFileChooserNative* chooser, ChosenDone done) {
  auto call = std::make_unique<ChooseCall>();
  call->chooser = chooser;
  call->done = std::move(done);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(choose_response), call.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void ask(const std::string& title, const std::string& text, bool with_cancel,
         std::function<void(bool)> done) {
  // The title goes through "%s" so that a percent sign in it is shown as text, not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             with_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
                                             "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  auto call = std::make_unique<AskCall>();
  call->done = std::move(done);
  g_signal_connect(dialog, "response", G_CALLBACK(ask_response), call.release());
  gtk_widget_show(dialog);
}

void choose_folder(ChosenDone done) {
  run_chooser(gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                          nullptr, nullptr),
              std::move(done));
}

void choose_file(ChosenDone done) {
  run_chooser(
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr),
      std::move(done));
}

void choose_files(std::function<void(std::optional<std::vector<Chosen>>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Choose files to send", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
  auto call = std::make_unique<ChooseManyCall>();
  call->chooser = chooser;
  call->done = std::move(done);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(choose_many_response), call.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void choose_save(const std::string& suggested_name, const std::optional<std::string>& folder,
                 bool confirm_overwrite, ChosenDone done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  // With confirmation off, the user can pick an existing file without being asked, so the caller
  // has to deal with that case.
  gtk_file_chooser_set_do_overwrite_confirmation(fc, confirm_overwrite);
  if (folder) gtk_file_chooser_set_current_folder(fc, folder->c_str());
  if (!suggested_name.empty()) gtk_file_chooser_set_current_name(fc, suggested_name.c_str());
  run_chooser(chooser, std::move(done));
}

// Success means only that xdg-open was started; its exit status is not seen here. The target is
// passed as one argument with no shell, so spaces and quotes need no escaping.
Result<void> open_with_system(const std::string& target) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib reaps the opener itself, so no zombie is left behind.
  const gboolean started =
      g_spawn_async(nullptr, argv, nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, &error);
  if (!started) {
    return tolvarine_core::fail(tolvarine_core::Case::Platform,
                                "could not start xdg-open: " + take_gerror(error));
  }
  return {};
}

void reveal_in_file_manager(const std::string& path) {
  auto call = std::make_unique<RevealCall>();
  call->path = path;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, reveal_bus_ready, call.release());
}

}  // namespace tolvarine_desktop::platform::gui
