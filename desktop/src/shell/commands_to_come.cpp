#include "shell/commands.hpp"

namespace tolvarine_desktop::shell {
namespace {

using command::kAsync;
using command::kSync;

constexpr command::CommandEntry kToCome[] = {
    // Browser access server.

    // Account, contacts and updates.
    {"account_cancel_pending", kSync},
    {"account_status", kSync},
    {"contacts_add", kSync},
    {"contacts_block", kSync},
    {"contacts_list", kSync},
    {"contacts_unblock", kSync},
    {"account_link", kAsync},
    {"account_unlink", kAsync},
    {"contact_add", kAsync},
    {"contact_invite", kAsync},
    {"contact_request", kAsync},
    {"contact_respond", kAsync},
    {"contacts_sync", kAsync},
    {"create_account", kAsync},
    {"resend_verification", kAsync},
    {"sign_in", kAsync},
    {"verify_code", kAsync},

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
