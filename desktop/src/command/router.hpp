// The one entry of every call from a page: finds the command by its exact name, reads its
// arguments from the page's JSON object, runs it on the worker pool and answers the page once,
// with the command's JSON result or its error. A synchronous command's arguments are read (and
// refused) before `invoke` returns and its handler runs on a worker; an asynchronous one reads
// its arguments on its task, so a refusal arrives from there. The router keeps no state of the
// calls and holds no lock across a handler; handlers take the locks of the services they use.
//
// Every failure is answered as a `CmdError` object. A refusal before a handler runs ("invalid
// args `<key>` for command `<name>`: <reason>", a call from a window that may not make it, a
// command this build lacks, a pool that is shutting down) is internal, not retryable and never
// recorded: it is no failure of the command. A handler's failure is logged and listed among the
// recent errors once, here, where the command answers. When `invoke` returns false the caller
// answers "Command <name> not found" itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "command/app_handle.hpp"
#include "command/command.hpp"
#include "command/services.hpp"
#include "command/worker_pool.hpp"

namespace tolvarine_desktop::command {

using Answer = std::function<void(Reply)>;  // called exactly once, from any thread

struct CommandInfo {
  std::string_view name;
  CommandMode mode = CommandMode::Sync;
  // False for a command whose owner is not in this build yet: it answers a CmdError saying so.
  bool served = false;
};

// The features' lists joined in order, and the few commands the picker window may call. A name
// listed twice is served by its first row (the root's table test refuses it).
class CommandTable {
 public:
  CommandTable(std::span<const CommandList> lists, std::span<const std::string_view> picker);

  std::span<const CommandInfo> infos() const { return infos_; }
  std::span<const CommandEntry* const> entries() const { return entries_; }
  // The row of exactly `name` (byte for byte, case-sensitive), or null.
  const CommandEntry* entry(std::string_view name) const;
  const CommandInfo* info(std::string_view name) const;
  std::span<const std::string_view> picker() const { return picker_; }
  bool allowed_in_picker(std::string_view name) const;

 private:
  std::optional<std::size_t> find(std::string_view name) const;

  std::unordered_map<std::string_view, std::size_t> by_name_;
  std::vector<const CommandEntry*> entries_;
  std::vector<CommandInfo> infos_;
  std::vector<std::string_view> picker_;
  std::size_t shortest_ = SIZE_MAX;
  std::size_t longest_ = 0;
};

class Router {
 public:
  // All four outlive the router and every task it started.
  Router(const CommandTable& table, Services& services, WorkerPool& pool, AppHandle& app);

  // False when `command` is no command (the caller answers "Command <name> not found"); true
  // when `answer` has been called or will be, exactly once. `window` is the calling window's
  // label: only "main" and "picker" are answered, and "picker" only for its own commands.
  bool invoke(std::string_view window, std::string_view command, std::string_view args_json,
              Answer answer);

 private:
  // True the first time `name` is answered as not available in this build.
  bool note_unavailable(std::string_view name);

  const CommandTable& table_;
  Services& services_;
  WorkerPool& pool_;
  AppHandle& app_;
  std::mutex noted_lock_;
  std::unordered_set<std::string_view> noted_;
};

}  // namespace tolvarine_desktop::command
