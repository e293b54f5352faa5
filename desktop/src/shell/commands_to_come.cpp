#include "shell/commands.hpp"

namespace tolvarine_desktop::shell {
namespace {

using command::kAsync;
using command::kSync;

constexpr command::CommandEntry kToCome[] = {
    // Diagnostics, reports, usage and telemetry.
    {"diagnostics", kSync},
    {"open_log_folder", kSync},
    {"support_health", kSync},
};

}  // namespace

command::CommandList commands_to_come() {
  return kToCome;
}

}  // namespace tolvarine_desktop::shell
