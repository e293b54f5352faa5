/*
 * Names commands with only a sync or async mark and no handler bound, as a list separate from the
 * one commands() returns.
 */
#include "shell/commands.hpp"

namespace tolvarine_desktop::shell {
namespace {

using command::kAsync;
using command::kSync;

constexpr command::CommandEntry kToCome[] = {
    // Diagnostics, reports, usage and telemetry.
    {"copy_diagnostics", kSync}, {"email_support", kSync},        {"report_preview", kSync},
    {"send_report", kSync},      {"save_support_report", kAsync},
};

}  // namespace

command::CommandList commands_to_come() {
  return kToCome;
}

}  // namespace tolvarine_desktop::shell
