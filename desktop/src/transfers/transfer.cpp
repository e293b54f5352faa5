/*
 * Converts a transfer record into JSON and to and from its database row, and tells which set a
 * state belongs to. The JSON goes one way, while the two row functions form a pair whose counts
 * and times come back with the same 64 bits. Nothing here keeps state or can report an error.
 */
#include "transfers/transfer.hpp"

#include <algorithm>

#include "base/strict_json.hpp"

namespace tolvarine_desktop::transfers {
namespace {

using tolvarine_core::base::Json;

using tolvarine_core::base::json_text_or_null;

// Counts are stored as signed 64-bit integers with the same bits.
std::int64_t stored(std::uint64_t n) {
  // A count of 2^64 - 1 is stored as -1, and counted() turns it back into the same number.
  return static_cast<std::int64_t>(n);
}
std::uint64_t counted(std::int64_t n) {
  return static_cast<std::uint64_t>(n);
}

}  // namespace

bool is_active(std::string_view status) {
  return std::find(kActiveStates.begin(), kActiveStates.end(), status) != kActiveStates.end();
}

bool is_finished(std::string_view status) {
  return std::find(kFinishedStates.begin(), kFinishedStates.end(), status) != kFinishedStates.end();
}

void to_json(Json& json, const FilesendTransfer& t) {
  // Drops whatever the value held before, so no foreign key stays in it.
  json = Json::object();
  json["transferId"] = t.transfer_id;
  json["direction"] = t.direction;
  json["peerEmail"] = t.peer_email;
  json["filename"] = json_text_or_null(t.filename);
  json["status"] = t.status;
  json["error"] = json_text_or_null(t.error);
  json["updatedAt"] = t.updated_at;
  json["bytes"] = t.bytes;
  json["transport"] = t.transport;
  json["path"] = json_text_or_null(t.path);
  json["progressSent"] = t.progress_sent;
  json["progressTotal"] = t.progress_total;
}

TransferRow row_of(const FilesendTransfer& t) {
  // The fields are filled by position: swapping the name with the path, or the total with the done
  // count, would still compile. The record has no creation time, so updated_at fills both time
  // columns.
  return TransferRow{t.transfer_id,
                     t.direction,
                     t.peer_email,
                     t.filename,
                     t.path,
                     stored(t.progress_total),
                     stored(t.progress_sent),
                     t.status,
                     stored(t.updated_at),
                     stored(t.updated_at)};
}

FilesendTransfer filesend_transfer_from_row(const TransferRow& row) {
  FilesendTransfer t;
  t.transfer_id = row.transfer_id;
  t.direction = row.direction;
  t.peer_email = row.peer;
  t.filename = row.file_name;
  t.status = row.state;
  t.updated_at = counted(row.updated_ms);
  // The done count fills both bytes and progress_sent: a row with 40 of 100 done gives bytes 40,
  // sent 40 and total 100.
  t.bytes = counted(row.done_bytes);
  t.path = row.saved_path;
  t.progress_sent = counted(row.done_bytes);
  t.progress_total = counted(row.total_bytes);
  return t;
}

}  // namespace tolvarine_desktop::transfers
