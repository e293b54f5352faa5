// The support report record the account service receives and the preview shows. A plain value;
// any thread.
//
// The bundle's JSON, one object, every member always written, in this order:
//   "install_id"  32 lower-case hex digits, or empty when none could be made
//   "app"         "desktop"
//   "version"     the application version
//   "platform"    "linux"
//   "os"          the operating-system line
//   "kind"        "manual", "crash" or "auto"
//   "note"        the user's note (empty for automatic reports)
//   "diagnostics" the diagnostics snapshot, an object (keys ascending)
//   "log"         the tail of the log
// Compact when sent and measured, two-space indented in the preview.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_core::report {

struct ReportBundle {
  std::string install_id;
  std::string app;
  std::string version;
  std::string platform;
  std::string os;
  std::string kind;
  std::string note;
  base::Json diagnostics = base::Json::object();
  std::string log;

  base::Json to_json() const;
  bool operator==(const ReportBundle&) const = default;
};

// The JSON text; a `Json` error when a text in it is not valid UTF-8.
Result<std::string> compact_json(const ReportBundle& bundle);
Result<std::string> pretty_json(const ReportBundle& bundle);

}  // namespace tolvarine_core::report
