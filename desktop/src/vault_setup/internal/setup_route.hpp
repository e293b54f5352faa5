// How the setup commands answer a failure, and their blocking step run so that an exception
// escaping a library is told apart from the step's own failure: the first is a general failure
// of the command, the second a setup sentence. Any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "command/cmd_error.hpp"
#include "diagnostics/recent_errors.hpp"
#include "settings/app_config.hpp"
#include "vault_setup/setup_errors.hpp"

namespace tolvarine_desktop::vault_setup::internal {

using tolvarine_core::Error;
using tolvarine_core::Result;

inline bool has_storage(const settings::AppConfig& config) {
  return config.sync_root.has_value() || !config.webdav_url.empty();
}

// A sentence answered as bare text (a precondition, or what a finishing step said), logged
// and recorded as such.
inline command::CmdError text_failure(diagnostics::RecentErrors& recent,
                                      std::string_view sentence) {
  command::CmdError out = command::cmd_text(std::string(sentence));
  command::record(recent, out);
  return out;
}

// Not a setup sentence: the failure's own kind and text under the command's name.
inline command::CmdError general_failure(diagnostics::RecentErrors& recent,
                                         std::string_view command, const Error& error) {
  command::CmdError out = command::cmd_error(command, error);
  command::record(recent, out);
  return out;
}

// Where a command's failed blocking step is told: its log line, its name in the recent
// errors, and which sentences fit its flow.
struct Route {
  std::string_view command;
  std::string_view log_prefix;  // "error: create v3 vault: "
  SetupFlow flow = SetupFlow::General;
};

inline std::string setup_sentence(const Route& route, const Error& error) {
  return setup_error_message(error, route.flow);
}

// The sentence logged the command's way and recorded under its name; answered as bare text.
inline command::CmdError setup_failure(diagnostics::RecentErrors& recent, const Route& route,
                                       const std::string& sentence) {
  tolvarine_core::base::log::log(std::string(route.log_prefix) + sentence);
  recent.record_error(route.command, sentence);
  return command::cmd_text(sentence);
}

template <class T>
struct StepResult {
  Result<T> result;
  bool abnormal = false;  // an exception ended the step; `result` holds its text
};

template <class F>
auto run_setup_step(F&& step) -> StepResult<typename std::invoke_result_t<F>::value_type> {
  try {
    return {std::forward<F>(step)(), false};
  } catch (const std::exception& e) {
    return {
        tolvarine_core::fail(Error::message(std::string("the task ended abnormally: ") + e.what())),
        true};
  } catch (...) {
    return {tolvarine_core::fail(Error::message("the task ended abnormally")), true};
  }
}

}  // namespace tolvarine_desktop::vault_setup::internal
