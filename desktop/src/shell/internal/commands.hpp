// The router's table: each command's mode and, for the ones this build serves, the step that
// reads its arguments and gives the handler call to run. Internal to the router.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "app/app_state.hpp"
#include "shell/app_handle.hpp"
#include "shell/command_args.hpp"
#include "shell/router.hpp"

namespace tolvarine_desktop::shell::internal {

// What a handler runs with.
struct Call {
  app::AppState& state;
  AppHandle& app;
  std::string_view name;
};

// The handler with its arguments read; it answers as the command does.
using Job = std::function<Reply(Call&)>;
// Reads the arguments; a refusal is the plain text of `Args`.
using Binder = Result<Job> (*)(const Args&);

struct Entry {
  std::string_view name;
  CommandMode mode;
  Binder bind;  // null: the owner is not in this build yet
};

std::span<const Entry> entries();
const Entry* find_entry(std::string_view name);

// A handler's failure as the page gets it: logged and listed among the recent errors here.
Reply failed(Call& call, const app::CmdError& error);

}  // namespace tolvarine_desktop::shell::internal
