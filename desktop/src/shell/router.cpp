#include "shell/router.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "file_commands/commands.hpp"
#include "foldersync_commands/commands.hpp"
#include "history_commands/commands.hpp"
#include "loop_commands/commands.hpp"
#include "mesh/peer_commands.hpp"
#include "pairing/approver_commands.hpp"
#include "pairing/discovery_commands.hpp"
#include "pairing/join_commands.hpp"
#include "settings_commands/commands.hpp"
#include "shell/commands.hpp"
#include "sync_control/commands.hpp"
#include "vault_setup/commands.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace log = tolvarine_core::base::log;
using app::Args;
using app::Call;
using app::CommandEntry;
using app::Job;
using tolvarine_core::base::Json;

// Every feature's commands, then the names still to come.
std::array<app::CommandList, 13> command_lists() {
  return {sync_control::commands(),
          loop_commands::commands(),
          file_commands::commands(),
          history_commands::commands(),
          settings_commands::commands(),
          vault_setup::commands(),
          mesh::commands(),
          pairing::join_commands(),
          pairing::approver_commands(),
          pairing::discovery_commands(),
          syncjobs::commands(),
          shell::commands(),
          commands_to_come()};
}

struct Index {
  std::unordered_map<std::string_view, std::size_t> by_name;
  std::vector<const CommandEntry*> entries;
  std::vector<CommandInfo> infos;
  std::size_t shortest = SIZE_MAX;
  std::size_t longest = 0;

  Index() {
    for (const app::CommandList list : command_lists()) {
      for (const CommandEntry& e : list) {
        // A name listed twice is served by its first row (the table test refuses it).
        by_name.emplace(e.name, entries.size());
        entries.push_back(&e);
        infos.push_back(CommandInfo{e.name, e.mode, e.bind != nullptr});
        shortest = std::min(shortest, e.name.size());
        longest = std::max(longest, e.name.size());
      }
    }
  }

  // Names are 7 to 32 bytes: anything else is no command without a lookup.
  std::optional<std::size_t> find(std::string_view name) const {
    if (name.size() < shortest || name.size() > longest) return std::nullopt;
    const auto it = by_name.find(name);
    if (it == by_name.end()) return std::nullopt;
    return it->second;
  }
};

const Index& index() {
  static const Index built;
  return built;
}

constexpr std::array<std::string_view, 3> kPickerCommands{"get_history", "copy_history_item",
                                                          "hide_picker"};

constexpr std::string_view kStopped = "The command stopped unexpectedly.";

// Answers once, whichever path gets there first; later calls do nothing.
class OnceAnswer {
 public:
  explicit OnceAnswer(Answer answer) : answer_(std::move(answer)) {}
  void operator()(Reply reply) {
    Answer answer;
    {
      std::lock_guard lock(lock_);
      answer.swap(answer_);
    }
    if (answer) answer(std::move(reply));
  }

 private:
  std::mutex lock_;
  Answer answer_;
};

// A call refused before its handler runs is the page's or the moment's fault, never the
// command's: internal (the page shows it as any unexpected failure), not retryable, unrecorded.
Reply refused(std::string_view name, std::string text) {
  return Reply{false, app::cmd_typed(name, app::ErrorKind::Internal, std::move(text)).to_json()};
}

// A handler that throws is a failure of that call alone.
Reply run_guarded(const Job& job, Call& call) {
  std::string what;
  try {
    return job(call);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  app::CmdError error = app::cmd_msg(call.name, std::string(kStopped));
  error.detail = what;
  return app::failed(call, error);
}

bool allowed_in_picker(std::string_view command) {
  const auto names = picker_commands();
  return std::find(names.begin(), names.end(), command) != names.end();
}

}  // namespace

std::span<const CommandInfo> command_table() {
  return index().infos;
}

const CommandInfo* find_command(std::string_view name) {
  const auto at = index().find(name);
  return at ? &index().infos[*at] : nullptr;
}

std::span<const std::string_view> picker_commands() {
  return kPickerCommands;
}

Router::Router(app::AppState& state, WorkerPool& pool, app::AppHandle& app)
    : state_(state), pool_(pool), app_(app) {}

bool Router::invoke(std::string_view window, std::string_view command, std::string_view args_json,
                    Answer answer) {
  const auto at = index().find(command);
  if (!at) return false;
  const CommandEntry* entry = index().entries[*at];
  const std::string_view name = entry->name;  // the table's own text outlives the call

  if (window != app::kMainWindow && window != app::kPickerWindow) {
    answer(refused(name, "command " + std::string(name) + " is not allowed from window " +
                             std::string(window)));
    return true;
  }
  if (window == app::kPickerWindow && !allowed_in_picker(name)) {
    answer(refused(name, "command " + std::string(name) + " is not allowed from window picker"));
    return true;
  }
  if (!entry->bind) {
    // Not a failure of anything: recorded never, and no error line in the log. A verbose log
    // names it once, so a page that polls it does not flood the log.
    app::CmdError error =
        app::cmd_msg(name, std::string(name) + " is not available in this version yet.");
    error.recorded = true;
    if (note_unavailable(name)) log::debug(std::string(name) + ": not part of this build");
    answer(Reply{false, error.to_json()});
    return true;
  }

  auto once = std::make_shared<OnceAnswer>(std::move(answer));
  // Tasks hold the state and the application, never the router: a task may still run while
  // the router goes away.
  app::AppState& state = state_;
  app::AppHandle& app = app_;
  std::function<void()> task;
  if (entry->mode == CommandMode::Sync) {
    auto job = entry->bind(Args::parse(name, args_json));
    if (!job) {
      (*once)(refused(name, job.error().bare_message()));
      return true;
    }
    task = [&state, &app, name, once, job = std::move(*job)] {
      Call call{state, app, name};
      (*once)(run_guarded(job, call));
    };
  } else {
    task = [&state, &app, entry, name, once, args = std::string(args_json)] {
      auto job = entry->bind(Args::parse(name, args));
      if (!job) {
        (*once)(refused(name, job.error().bare_message()));
        return;
      }
      Call call{state, app, name};
      (*once)(run_guarded(*job, call));
    };
  }
  if (!pool_.submit(std::move(task))) (*once)(refused(name, "the application is shutting down"));
  return true;
}

bool Router::note_unavailable(std::string_view name) {
  std::lock_guard lock(noted_lock_);
  return noted_.insert(name).second;
}

}  // namespace tolvarine_desktop::shell
