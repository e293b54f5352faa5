// Our layer over the desktop's tray: a status-notifier item (libayatana-appindicator3) with an
// icon, a title the host shows as its tooltip, and a native menu that is replaced as a whole.
// Entries are described as plain values and the activation of one is reported by the id we
// gave it. Labels are shown as they are: never read as markup, no mnemonic underscores.
//
// Threads: UI thread only, every member. Failures are Platform or Io errors; nothing is left
// registered after a failed `create`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvarine_desktop::platform::gui {

using tolvarine_core::Result;

struct TrayEntry {
  enum class Kind : std::uint8_t { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;  // what an activation reports; empty for separators and submenus
  std::string label;
  bool enabled = true;
  bool checked = false;             // Check only
  std::vector<TrayEntry> children;  // Submenu only
  bool operator==(const TrayEntry&) const = default;
};
using TrayMenu = std::vector<TrayEntry>;

struct TraySpec {
  std::string id;     // the item's id on the bus, also the icon file's name
  std::string title;  // hosts show it as the tooltip
  std::string icon_png;
  std::filesystem::path icon_dir;  // a private directory of ours; created 0700 when missing
};

class TrayIndicator {
 public:
  // Activations arrive on the UI thread, once per click, never for a check mark set by
  // `set_checked` or by a rebuild.
  using OnActivate = std::function<void(const std::string& id)>;

  // Writes the icon (0600) and registers the item with `menu`.
  static Result<std::unique_ptr<TrayIndicator>> create(const TraySpec& spec, const TrayMenu& menu,
                                                       OnActivate on_activate);
  // Takes the item off the bus.
  ~TrayIndicator();
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  const std::string& id() const;
  // Replaces the whole menu; on failure the previous one stays.
  Result<void> set_menu(const TrayMenu& menu);
  // Sets the mark of the current menu's check item `id`; nothing when it has none.
  void set_checked(std::string_view id, bool checked);

  struct Impl;

 private:
  explicit TrayIndicator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvarine_desktop::platform::gui
