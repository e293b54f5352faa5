#include "shell/commands.hpp"

namespace tolvarine_desktop::shell {
namespace {

using command::kAsync;
using command::kSync;

constexpr command::CommandEntry kToCome[] = {
    // Diagnostics, reports, usage and telemetry.
    {"crash_notice", kSync},    {"diagnostics", kSync},    {"dismiss_crash_notice", kSync},
    {"open_log_folder", kSync}, {"support_health", kSync}, {"usage_detail", kAsync},
};

}  // namespace

command::CommandList commands_to_come() {
  return kToCome;
}

}  // namespace tolvarine_desktop::shell
