// One file transfer of this device, sent or received: the record the window lists
// (`FilesendTransfer`), its states, and the row the transfers database keeps of it
// (`TransferRow`). Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace tolvarine_desktop::transfers {

// The states, as "status" and the database's "state" spell them.
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kReceiving = "receiving";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kDeclined = "declined";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kCancelledBySender = "cancelled_by_sender";
inline constexpr std::string_view kCancelledByReceiver = "cancelled_by_receiver";
inline constexpr std::string_view kExpired = "expired";

// In this order wherever they are bound. "expired" is in neither set.
inline constexpr std::array<std::string_view, 4> kActiveStates = {kQueued, kSending, kReceiving,
                                                                  kInterrupted};
inline constexpr std::array<std::string_view, 6> kFinishedStates = {
    kComplete, kDeclined, kCanceled, kError, kCancelledBySender, kCancelledByReceiver};
bool is_active(std::string_view status);
bool is_finished(std::string_view status);

inline constexpr std::string_view kSend = "send";
inline constexpr std::string_view kReceive = "receive";

struct FilesendTransfer {
  std::string transfer_id;
  std::string direction;  // kSend or kReceive
  std::string peer_email;
  std::optional<std::string> filename;
  std::string status;
  std::optional<std::string> error;
  std::uint64_t updated_at = 0;  // Unix ms of the last change of state
  std::uint64_t bytes = 0;
  std::string transport;  // "", "lan", "direct" or "relay"
  std::optional<std::string> path;
  std::uint64_t progress_sent = 0;
  std::uint64_t progress_total = 0;
  bool operator==(const FilesendTransfer&) const = default;
};
// Keys "transferId", "direction", "peerEmail", "filename", "status", "error", "updatedAt",
// "bytes", "transport", "path", "progressSent", "progressTotal", each always there (null for an
// absent optional).
void to_json(tolvarine_core::base::Json& json, const FilesendTransfer& t);

// The ten columns of the "transfers" table, in their order.
struct TransferRow {
  std::string transfer_id;
  std::string direction;
  std::string peer;
  std::optional<std::string> file_name;
  std::optional<std::string> saved_path;
  std::int64_t total_bytes = 0;
  std::int64_t done_bytes = 0;
  std::string state;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
  bool operator==(const TransferRow&) const = default;
};

// What the database keeps of a record: neither its error, transport nor size.
TransferRow row_of(const FilesendTransfer& t);
// A record as a restart finds it: no error, no transport, the size read from the done count.
FilesendTransfer filesend_transfer_from_row(const TransferRow& row);

}  // namespace tolvarine_desktop::transfers
