// What the application starts once its event loop runs, in a fixed order: the clean-up of stale
// instances and the single-instance socket's upkeep, the sweep of the file-transfer spool, the
// application handle in the state, the vault self-heal's evidence hook and the steps that save
// and announce received files, browser access's address ticker and the thread that forwards its
// events to the window, the thread that follows other devices' sync-method switches,
// this launch's links and our
// registration as the desktop's link handler, the sync engine, the sweep of materialized
// clipboard files, the tray, the hotkey, and the main window when sync does not run or the
// window was open at the last exit. It runs on a thread of its own, never the UI thread: the
// engine start reads the medium (a WebDAV server may take 30 s) and the keychain, and the
// window must stay responsive meanwhile.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "platform/notifications.hpp"
#include "shell/gui_app.hpp"
#include "shell/threads.hpp"

namespace tolvarine_desktop::shell {

struct SetupInputs {
  app::AppState* state = nullptr;
  std::shared_ptr<GuiApp> app;
  ShellThreads* threads = nullptr;
  std::optional<std::filesystem::path> instance_socket;  // the single-instance socket
  std::vector<std::string> launch_args;                  // this launch's own arguments
  // What tells the user in passing; none: the session's notification service.
  std::shared_ptr<platform::Notifier> notifier;
};

// The set-up steps, on the calling thread (a worker). Window work is posted to the UI thread.
void run_setup_hook(const SetupInputs& in);

}  // namespace tolvarine_desktop::shell
