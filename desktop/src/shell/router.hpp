// The one entry of every call from a page: finds the command by its exact name, reads its
// arguments from the page's JSON object, runs it on the worker pool and answers the page once,
// with the command's JSON result or its error. A synchronous command's arguments are read (and
// refused) before `invoke` returns and its handler runs on a worker; an asynchronous one reads
// its arguments on its task, so a refusal arrives from there. The router keeps no state of the
// calls and holds no lock across a handler; handlers take the locks of `AppState` they need.
//
// Every failure is answered as a `CmdError` object. A refusal before a handler runs ("invalid
// args `<key>` for command `<name>`: <reason>", a call from a window that may not make it, a
// command this build lacks, a pool that is shutting down) is internal, not retryable and never
// recorded: it is no failure of the command. A handler's failure is logged and listed among the
// recent errors once, here, where the command answers. When `invoke` returns false the caller
// answers "Command <name> not found" itself.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_set>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/app_handle.hpp"
#include "shell/worker_pool.hpp"

namespace tolvarine_desktop::shell {

using app::CommandMode;
using app::Reply;
using Answer = std::function<void(Reply)>;  // called exactly once, from any thread

struct CommandInfo {
  std::string_view name;
  CommandMode mode = CommandMode::Sync;
  // False for a command whose owner is not in this build yet: it answers a CmdError saying so.
  bool served = false;
};

// Every command of the application: the features' lists joined, then the names still to come.
std::span<const CommandInfo> command_table();
// The entry of exactly `name` (byte for byte, case-sensitive), or null.
const CommandInfo* find_command(std::string_view name);
// The only commands the picker window may call.
std::span<const std::string_view> picker_commands();

class Router {
 public:
  Router(app::AppState& state, WorkerPool& pool, app::AppHandle& app);

  // False when `command` is no command (the caller answers "Command <name> not found"); true
  // when `answer` has been called or will be, exactly once. `window` is the calling window's
  // label: only "main" and "picker" are answered, and "picker" only for its own commands.
  bool invoke(std::string_view window, std::string_view command, std::string_view args_json,
              Answer answer);

 private:
  // True the first time `name` is answered as not available in this build.
  bool note_unavailable(std::string_view name);

  app::AppState& state_;
  WorkerPool& pool_;
  app::AppHandle& app_;
  std::mutex noted_lock_;
  std::unordered_set<std::string_view> noted_;
};

}  // namespace tolvarine_desktop::shell
