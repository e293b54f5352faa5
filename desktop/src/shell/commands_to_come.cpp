#include "shell/commands.hpp"

namespace tolvarine_desktop::shell {
namespace {

using command::kAsync;
using command::kSync;

constexpr command::CommandEntry kToCome[] = {
    // Browser access server.
    {"web_disconnect", kSync},
    {"web_disconnect_all", kSync},
    {"web_regenerate_code", kSync},
    {"web_sessions", kSync},
    {"web_set_permission", kSync},
    {"web_start", kSync},
    {"web_status", kSync},
    {"web_stop", kSync},

    // Account, contacts and updates.
    {"set_auto_update", kSync},
    {"set_update_frequency", kSync},
    {"check_for_update", kAsync},
    {"check_updates_now", kAsync},
    {"update_available", kAsync},

    // Diagnostics, reports, usage and telemetry.
    {"copy_diagnostics", kSync},
    {"crash_notice", kSync},
    {"diagnostics", kSync},
    {"dismiss_crash_notice", kSync},
    {"email_support", kSync},
    {"open_log_folder", kSync},
    {"report_preview", kSync},
    {"send_report", kSync},
    {"support_health", kSync},
    {"save_support_report", kAsync},
    {"usage_detail", kAsync},
};

}  // namespace

command::CommandList commands_to_come() {
  return kToCome;
}

}  // namespace tolvarine_desktop::shell
