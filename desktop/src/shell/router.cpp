#include "shell/router.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "shell/internal/commands.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace log = tolvarine_core::base::log;
using internal::Call;
using internal::Entry;
using internal::Job;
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

Reply refused(std::string text) {
  return Reply{false, Json(std::move(text))};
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
  return internal::failed(call, error);
}

bool allowed_in_picker(std::string_view command) {
  const auto names = picker_commands();
  return std::find(names.begin(), names.end(), command) != names.end();
}

}  // namespace

namespace internal {

Reply failed(Call& call, const app::CmdError& error) {
  if (!error.recorded) app::record(call.state.recent_errors, error);
  return Reply{false, error.to_json()};
}

}  // namespace internal

Router::Router(app::AppState& state, WorkerPool& pool, AppHandle& app)
    : state_(state), pool_(pool), app_(app) {}

bool Router::invoke(std::string_view window, std::string_view command, std::string_view args_json,
                    Answer answer) {
  const Entry* entry = internal::find_entry(command);
  if (!entry) return false;
  const std::string_view name = entry->name;  // the table's own text outlives the call

  if (window != kMainWindow && window != kPickerWindow) {
    answer(refused("command " + std::string(name) + " is not allowed from window " +
                   std::string(window)));
    return true;
  }
  if (window == kPickerWindow && !allowed_in_picker(name)) {
    answer(refused("command " + std::string(name) + " is not allowed from window picker"));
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
  AppHandle& app = app_;
  std::function<void()> task;
  if (entry->mode == CommandMode::Sync) {
    auto job = entry->bind(Args::parse(name, args_json));
    if (!job) {
      (*once)(refused(job.error().bare_message()));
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
        (*once)(refused(job.error().bare_message()));
        return;
      }
      Call call{state, app, name};
      (*once)(run_guarded(*job, call));
    };
  }
  if (!pool_.submit(std::move(task))) (*once)(refused("the application is shutting down"));
  return true;
}

bool Router::note_unavailable(std::string_view name) {
  std::lock_guard lock(noted_lock_);
  return noted_.insert(name).second;
}

}  // namespace tolvarine_desktop::shell
