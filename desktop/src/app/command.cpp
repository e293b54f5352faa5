/*
 * Turns a command's error into a failed reply whose body is the error's JSON.
 */
#include "app/command.hpp"

namespace tolvarine_desktop::app {

Reply failed(Call& call, const CmdError& error) {
  if (!error.recorded) record(call.state.recent_errors, error);
  return Reply{false, error.to_json()};
}

}  // namespace tolvarine_desktop::app
