// What the pages hear of a file going straight to or coming from one of the user's devices:
// the event "lanfile-progress" and its record, the receive side's reports turned into it, and
// the send side's throttled reports. Pure except `SendProgressEvents`, which one sending
// thread drives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "filesend/chunks.hpp"
#include "mesh/hooks.hpp"

namespace tolvarine_desktop::lan_files {

inline constexpr std::string_view kProgressEvent = "lanfile-progress";
inline constexpr std::chrono::milliseconds kSendProgressInterval{250};

// Keys in this order, all always present:
//   {"direction": "send"|"receive", "id", "kind": "start"|"progress"|"error", "name",
//    "fromName", "done", "total", "message"}
struct LanFileProgressEvent {
  std::string direction;
  std::string id;
  std::string kind;
  std::string name;
  std::string from_name;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string message;

  tolvarine_core::base::Json to_json() const;
  bool operator==(const LanFileProgressEvent&) const = default;
};

// A receive's report: a start names the file and its sender, progress counts bytes, an error
// says why; each carries only its own fields.
LanFileProgressEvent lan_file_progress_event(const tolvarine_core::mesh::IncomingFileProgress& e);
// An incoming file the stash refused.
LanFileProgressEvent receive_error_event(std::string transfer_id, std::string message);
LanFileProgressEvent send_progress_event(std::string progress_id, std::uint64_t done,
                                         std::uint64_t total);

using EmitEvent =
    std::function<void(std::string_view event, const tolvarine_core::base::Json& payload)>;

// A send's progress under the page's id: at most one event per kSendProgressInterval, and
// always the one that reaches the total.
class SendProgressEvents {
 public:
  SendProgressEvents(std::string progress_id, const tolvarine_core::base::Clock& clock,
                     EmitEvent emit);
  void operator()(std::uint64_t done, std::uint64_t total);

 private:
  std::string id_;
  tolvarine_core::filesend::ProgressThrottle throttle_;
  EmitEvent emit_;
};

}  // namespace tolvarine_desktop::lan_files
