#include "command/router.hpp"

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

namespace tolvarine_desktop::command {
namespace {

namespace log = tolvarine_core::base::log;
using tolvarine_core::base::Json;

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
  return Reply{false, cmd_typed(name, ErrorKind::Internal, std::move(text)).to_json()};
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
  CmdError error = cmd_msg(call.name, std::string(kStopped));
  error.detail = what;
  return failed(call, error);
}

}  // namespace

CommandTable::CommandTable(std::span<const CommandList> lists,
                           std::span<const std::string_view> picker)
    : picker_(picker.begin(), picker.end()) {
  for (const CommandList list : lists) {
    for (const CommandEntry& e : list) {
      by_name_.emplace(e.name, entries_.size());
      entries_.push_back(&e);
      infos_.push_back(CommandInfo{e.name, e.mode, static_cast<bool>(e.bind)});
      shortest_ = std::min(shortest_, e.name.size());
      longest_ = std::max(longest_, e.name.size());
    }
  }
}

// Names outside the table's lengths are no command without a lookup.
std::optional<std::size_t> CommandTable::find(std::string_view name) const {
  if (name.size() < shortest_ || name.size() > longest_) return std::nullopt;
  const auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

const CommandEntry* CommandTable::entry(std::string_view name) const {
  const auto at = find(name);
  return at ? entries_[*at] : nullptr;
}

const CommandInfo* CommandTable::info(std::string_view name) const {
  const auto at = find(name);
  return at ? &infos_[*at] : nullptr;
}

bool CommandTable::allowed_in_picker(std::string_view name) const {
  return std::find(picker_.begin(), picker_.end(), name) != picker_.end();
}

Router::Router(const CommandTable& table, Services& services, WorkerPool& pool, AppHandle& app)
    : table_(table), services_(services), pool_(pool), app_(app) {}

bool Router::invoke(std::string_view window, std::string_view command, std::string_view args_json,
                    Answer answer) {
  const CommandEntry* entry = table_.entry(command);
  if (entry == nullptr) return false;
  const std::string_view name = entry->name;  // the table's own text outlives the call

  if (window != kMainWindow && window != kPickerWindow) {
    answer(refused(name, "command " + std::string(name) + " is not allowed from window " +
                             std::string(window)));
    return true;
  }
  if (window == kPickerWindow && !table_.allowed_in_picker(name)) {
    answer(refused(name, "command " + std::string(name) + " is not allowed from window picker"));
    return true;
  }
  if (!entry->bind) {
    // Not a failure of anything: recorded never, and no error line in the log. A verbose log
    // names it once, so a page that polls it does not flood the log.
    CmdError error = cmd_msg(name, std::string(name) + " is not available in this version yet.");
    error.recorded = true;
    if (note_unavailable(name)) log::debug(std::string(name) + ": not part of this build");
    answer(Reply{false, error.to_json()});
    return true;
  }

  auto once = std::make_shared<OnceAnswer>(std::move(answer));
  // Tasks hold the services and the application, never the router: a task may still run while
  // the router goes away.
  Services& services = services_;
  AppHandle& app = app_;
  std::function<void()> task;
  if (entry->mode == CommandMode::Sync) {
    auto job = entry->bind(Args::parse(name, args_json));
    if (!job) {
      (*once)(refused(name, job.error().bare_message()));
      return true;
    }
    task = [&services, &app, name, once, job = std::move(*job)] {
      Call call{services, app, name};
      (*once)(run_guarded(job, call));
    };
  } else {
    task = [&services, &app, entry, name, once, args = std::string(args_json)] {
      auto job = entry->bind(Args::parse(name, args));
      if (!job) {
        (*once)(refused(name, job.error().bare_message()));
        return;
      }
      Call call{services, app, name};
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

}  // namespace tolvarine_desktop::command
