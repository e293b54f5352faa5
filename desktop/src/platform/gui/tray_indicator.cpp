/*
 * Turns a plain list of tray entries into a GTK menu and shows it through an app indicator.
 * Creation puts the icon on disk, builds the menu, then registers the indicator with both. A click
 * travels from the GTK signal through the item's own `Target` to the `Sink` shared by the items
 * and the indicator's state, and from there to the caller's callback. Replacing the menu builds a
 * complete new one before the old is touched, while changing a mark goes straight to the widget
 * recorded during the build.
 */
#include "platform/gui/tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <utility>

#include "base/files.hpp"

namespace tolvarine_desktop::platform::gui {
namespace {

using tolvarine_core::Case;
using tolvarine_core::fail;

// Outlives the indicator when a host still holds an old menu: a late activation finds it dead.
struct Sink {
  TrayIndicator::OnActivate on_activate;
  bool alive = true;
};

// Allocated for each connected item and owned by its signal connection, which deletes it through
// `free_target`. Sharing the sink keeps the `alive` flag readable even after the indicator's own
// state is gone.
struct Target {
  std::shared_ptr<Sink> sink;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* target = static_cast<Target*>(data);
  if (target->sink->alive && target->sink->on_activate) target->sink->on_activate(target->id);
}

void free_target(gpointer data, GClosure*) {
  delete static_cast<Target*>(data);
}

// `item` is borrowed from the menu and dangles once that menu is released; `handler` lets
// `set_checked` silence just this connection.
struct CheckItem {
  GtkCheckMenuItem* item = nullptr;
  gulong handler = 0;
};

// Has no destructor, so a move leaves the raw pointer in both objects and only an explicit
// `release` frees the menu.
struct BuiltMenu {
  GtkWidget* menu = nullptr;  // our own reference, sunk
  std::map<std::string, CheckItem, std::less<>> checks;
};

// A plain label: a menu item made "with label" takes neither markup nor mnemonics.
GtkWidget* labelled(const std::string& label) {
  return gtk_menu_item_new_with_label(label.c_str());
}

// Works depth first: a submenu is filled before it is attached to its item. Check items of every
// level land in the one flat `checks` map, so `set_checked` needs no path; if two share an id, the
// one visited last is kept. False means the menu is incomplete and the caller must release it.
bool fill(GtkMenuShell* shell, const TrayMenu& entries, const std::shared_ptr<Sink>& sink,
          BuiltMenu& built) {
  for (const TrayEntry& e : entries) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case TrayEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case TrayEntry::Kind::Submenu: {
        item = labelled(e.label);
        GtkWidget* sub = gtk_menu_new();
        if (item == nullptr || sub == nullptr) return false;
        if (!fill(GTK_MENU_SHELL(sub), e.children, sink, built)) return false;
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        break;
      }
      case TrayEntry::Kind::Item:
        item = labelled(e.label);
        break;
      case TrayEntry::Kind::Check:
        item = gtk_check_menu_item_new_with_label(e.label.c_str());
        if (item != nullptr) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
        break;
    }
    if (item == nullptr) return false;
    gtk_widget_set_sensitive(item, e.enabled);
    // An item with an empty id is still shown, but clicking it reports nothing.
    if (!e.id.empty() && e.kind != TrayEntry::Kind::Separator &&
        e.kind != TrayEntry::Kind::Submenu) {
      // Connected after the initial mark is set, so building never reports an activation.
      const gulong handler =
          g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                                new Target{sink, e.id}, free_target, GConnectFlags(0));
      if (e.kind == TrayEntry::Kind::Check) {
        built.checks.insert_or_assign(e.id, CheckItem{GTK_CHECK_MENU_ITEM(item), handler});
      }
    }
    // GTK 3 widgets start hidden, so each entry has to be shown itself.
    gtk_widget_show(item);
    gtk_menu_shell_append(shell, item);
  }
  return true;
}

// Destroying takes the widgets apart; the unref then gives back the reference taken in `build`.
// The recorded check items go too, as their pointers are no longer valid. Does nothing without a
// menu, as when `create` fails early.
void release(BuiltMenu& built) {
  if (built.menu == nullptr) return;
  gtk_widget_destroy(built.menu);
  g_object_unref(built.menu);
  built.menu = nullptr;
  built.checks.clear();
}

void add_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** paths = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &n);
  bool found = false;
  // Compares exact text, so the same directory is appended once however many indicators use it,
  // but "/a" and "/a/" count as two.
  for (gint i = 0; i < n && !found; ++i) found = dir == paths[i];
  g_strfreev(paths);
  if (!found) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

Result<BuiltMenu> build(const TrayMenu& menu, const std::shared_ptr<Sink>& sink) {
  BuiltMenu built;
  built.menu = gtk_menu_new();
  if (built.menu == nullptr) return fail(Case::Platform, "the tray menu could not be built");
  // A new menu has a floating reference; sinking it makes it ours, so the menu lasts until
  // `release` whatever the indicator does with its own reference.
  g_object_ref_sink(built.menu);
  if (!fill(GTK_MENU_SHELL(built.menu), menu, sink, built)) {
    release(built);
    return fail(Case::Platform, "the tray menu could not be built");
  }
  return built;
}

}  // namespace

struct TrayIndicator::Impl {
  std::string id;
  std::shared_ptr<Sink> sink;
  AppIndicator* indicator = nullptr;
  BuiltMenu menu;

  // The sink goes dead first, so an activation during or after the tear-down is ignored. The
  // indicator is let go before the menu it was given.
  ~Impl() {
    sink->alive = false;
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    release(menu);
  }
};

TrayIndicator::TrayIndicator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIndicator::~TrayIndicator() = default;

Result<std::unique_ptr<TrayIndicator>> TrayIndicator::create(const TraySpec& spec,
                                                             const TrayMenu& menu,
                                                             OnActivate on_activate) {
  TVR_TRY_VOID(tolvarine_core::base::harden_dir(spec.icon_dir));
  TVR_TRY_VOID(tolvarine_core::base::write_file_atomic(spec.icon_dir / (spec.id + ".png"),
                                                       spec.icon_png, 0600));
  auto impl = std::make_unique<Impl>();
  impl->id = spec.id;
  // Must be set before anything below can fail, because `~Impl` uses the sink without a null
  // check.
  impl->sink = std::make_shared<Sink>(Sink{std::move(on_activate), true});
  TVR_TRY(impl->menu, build(menu, impl->sink));
  const std::string dir = spec.icon_dir.string();
  // Without a tray host the library shows a status icon instead, and its search of the icon
  // theme's path for our directory reads past the end of the list when the directory is not
  // in it yet: it must be there before.
  add_icon_search_path(dir);
  // The second argument is an icon name, not a file: id "x" is looked up as "x" in `dir`, where
  // "x.png" was written above.
  impl->indicator = app_indicator_new_with_path(
      spec.id.c_str(), spec.id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (impl->indicator == nullptr) return fail(Case::Platform, "the tray icon could not be made");
  app_indicator_set_icon_full(impl->indicator, spec.id.c_str(), spec.title.c_str());
  app_indicator_set_title(impl->indicator, spec.title.c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu.menu));
  // Comes last, so the item turns active with its icon, title and menu already in place.
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIndicator>(new TrayIndicator(std::move(impl)));
}

const std::string& TrayIndicator::id() const {
  return impl_->id;
}

Result<void> TrayIndicator::set_menu(const TrayMenu& menu) {
  TVR_TRY(BuiltMenu built, build(menu, impl_->sink));
  // The indicator moves to the new menu before the old one is destroyed, so it is never left
  // pointing at a dead widget.
  app_indicator_set_menu(impl_->indicator, GTK_MENU(built.menu));
  release(impl_->menu);
  impl_->menu = std::move(built);
  return {};
}

void TrayIndicator::set_checked(std::string_view id, bool checked) {
  const auto it = impl_->menu.checks.find(id);
  if (it == impl_->menu.checks.end()) return;
  // Setting the mark emits "activate" (GTK 3): unheard, or a pause would undo itself.
  g_signal_handler_block(it->second.item, it->second.handler);
  gtk_check_menu_item_set_active(it->second.item, checked);
  g_signal_handler_unblock(it->second.item, it->second.handler);
}

}  // namespace tolvarine_desktop::platform::gui
