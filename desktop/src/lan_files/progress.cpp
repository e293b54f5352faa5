/*
 * Builds the records that tell the pages how a transfer goes, and thins out those of a send. Each
 * builder starts from an empty record and fills only what its kind has, so the other fields go out
 * as empty strings and zeros. A send's callback asks the throttle before it builds any record.
 */
#include "lan_files/progress.hpp"

#include <utility>

#include "base/strict_json.hpp"

namespace tolvarine_desktop::lan_files {

using tolvarine_core::base::Json;
using Kind = tolvarine_core::mesh::IncomingFileProgress::Kind;

Json LanFileProgressEvent::to_json() const {
  // The order of these assignments is the key order of the output.
  Json j = Json::object();
  j["direction"] = direction;
  j["id"] = id;
  j["kind"] = kind;
  j["name"] = name;
  j["fromName"] = from_name;
  j["done"] = done;
  j["total"] = total;
  j["message"] = message;
  return j;
}

LanFileProgressEvent lan_file_progress_event(const tolvarine_core::mesh::IncomingFileProgress& e) {
  LanFileProgressEvent out;
  out.direction = "receive";
  out.id = e.transfer_id;
  // Copied by kind, since a report can hold leftovers: a Progress report with a file name still
  // gives an empty name.
  switch (e.kind) {
    case Kind::Start:
      out.kind = "start";
      out.name = e.file_name;
      out.from_name = e.sender_name;
      out.total = e.size;
      break;
    case Kind::Progress:
      out.kind = "progress";
      out.done = e.received;
      out.total = e.total;
      break;
    case Kind::Error:
      out.kind = "error";
      out.message = e.message;
      break;
  }
  return out;
}

LanFileProgressEvent receive_error_event(std::string transfer_id, std::string message) {
  LanFileProgressEvent out;
  out.direction = "receive";
  out.id = std::move(transfer_id);
  out.kind = "error";
  out.message = std::move(message);
  return out;
}

LanFileProgressEvent send_progress_event(std::string progress_id, std::uint64_t done,
                                         std::uint64_t total) {
  LanFileProgressEvent out;
  out.direction = "send";
  out.id = std::move(progress_id);
  out.kind = "progress";
  out.done = done;
  out.total = total;
  return out;
}

SendProgressEvents::SendProgressEvents(std::string progress_id,
                                       const tolvarine_core::base::Clock& clock, EmitEvent emit)
    : id_(std::move(progress_id)),
      throttle_(clock, kSendProgressInterval),
      emit_(std::move(emit)) {}

void SendProgressEvents::operator()(std::uint64_t done, std::uint64_t total) {
  // An empty hook is caught first, because calling it would throw. With reports at 0, 249 and 250
  // ms, the first and third pass.
  if (!emit_ || !throttle_.should_emit(done, total)) return;
  emit_(kProgressEvent, send_progress_event(id_, done, total).to_json());
}

}  // namespace tolvarine_desktop::lan_files
