// What the shell and the services hand each other outside a command: the running application,
// whether shutdown has begun, the tab the main window opens next, a deep link's code until a
// page takes it, and the way to the thread that applies the peers' switches of the sync method.
// Any thread; each slot has its own lock or is atomic, and no call holds one while it calls out.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "app/mode_event.hpp"
#include "base/channel.hpp"
#include "command/app_handle.hpp"
#include "sync_loop/locked.hpp"

namespace tolvarine_desktop::app {

// An account link code that arrived by deep link before a page could take it.
struct DeepLinkCode {
  std::string code;
  std::optional<std::string> base;  // an https:// address of the account service, else none
  bool operator==(const DeepLinkCode&) const = default;
};

class ShellSlots {
 public:
  using ModeApplySender = tolvarine_core::base::Sender<ModeApply>;

  // Set by the set-up hook for code that runs outside a command; cleared at exit.
  void set_app(std::shared_ptr<command::AppHandle> app) { app_.set(std::move(app)); }
  std::shared_ptr<command::AppHandle> app() const { return app_.get(); }

  // Never cleared: a thread that fails after it leaves no crash marker, and the tray's refresh
  // ends.
  void begin_shutdown() { shutting_down_.store(true); }
  bool shutting_down() const { return shutting_down_.load(); }
  // For the crash hook, which outlives no state but is made before the threads it watches.
  const std::atomic<bool>& shutdown_flag() const { return shutting_down_; }

  // The page takes the tab after its next status refresh; a later tab replaces it.
  void set_pending_tab(std::optional<std::string> tab) { pending_tab_.set(std::move(tab)); }
  std::optional<std::string> take_pending_tab() { return pending_tab_.take(); }
  std::optional<std::string> pending_tab() const { return pending_tab_.get(); }

  // Kept until a page takes it (the page may not have been listening when the link came).
  void set_pending_deep_link(DeepLinkCode link) { pending_deep_link_.set(std::move(link)); }
  std::optional<DeepLinkCode> take_pending_deep_link() { return pending_deep_link_.take(); }
  std::optional<DeepLinkCode> pending_deep_link() const { return pending_deep_link_.get(); }

  // Switches received from peers go to the mode-apply thread; set by the set-up hook (a new
  // sender replaces the old one).
  void set_mode_apply(ModeApplySender sender) { mode_apply_tx_.set(std::move(sender)); }
  std::optional<ModeApplySender> mode_apply() const { return mode_apply_tx_.get(); }

 private:
  sync_loop::Locked<std::shared_ptr<command::AppHandle>> app_;
  std::atomic<bool> shutting_down_{false};
  sync_loop::Locked<std::optional<std::string>> pending_tab_;
  sync_loop::Locked<std::optional<DeepLinkCode>> pending_deep_link_;
  sync_loop::Locked<std::optional<ModeApplySender>> mode_apply_tx_;
};

}  // namespace tolvarine_desktop::app
