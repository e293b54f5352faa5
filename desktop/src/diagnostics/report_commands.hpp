// The support-report commands of the Help and diagnostics pages: the report preview and its
// sending, copying the diagnostics, saving and e-mailing the anonymous report.
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::diagnostics {

command::CommandList report_commands();

}  // namespace tolvarine_desktop::diagnostics
