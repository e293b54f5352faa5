// The messages of the sync loop's control channel: commands, the mesh hooks, the browser access
// server, the fetch threads, the tray and the engine stop send them; only the loop receives
// them, between ticks. The channel is unbounded and never blocks a sender; a message for a
// loop that has ended is dropped by its sender.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/reply.hpp"
#include "foundation/file_payload.hpp"

namespace tolvarine_desktop::sync_loop {

using Bytes = std::vector<std::uint8_t>;
// A sealed clip shared read-only by whoever holds it (the mesh's recent cache, the writer's
// queue, the loop), so that a large clip is not copied at each hand-over.
using SharedBytes = std::shared_ptr<const Bytes>;

// A marker event from a LAN peer: kind "pin", "unpin" or "del".
struct MarkerEvent {
  std::string name;
  std::string kind;
  std::int64_t ts = 0;
  bool operator==(const MarkerEvent&) const = default;
};

namespace control {
struct PollNow {};
struct SetPaused { bool paused = false; };
struct SetTextOnly { bool text_only = false; };
struct SetSyncPins { bool enabled = false; };
struct SetLimits { std::uint64_t max_clip_bytes = 0; std::uint64_t history_limit = 0; };
struct SetMediaBounds { std::uint64_t budget_bytes = 0; std::uint64_t max_age_ms = 0; };
struct SetRetention { std::uint64_t text_max_age_ms = 0; std::uint64_t sensitive_ttl_ms = 0; };
struct ClearRemoteHistory {};
// The reply is empty on success, else the failure text.
struct PutBack {
  std::string mime;
  Bytes payload;
  tolvarine_core::base::ReplySender<std::optional<std::string>> reply;
};
// The mesh's own cached buffer; never null.
struct LanClip { std::string name; SharedBytes bytes; };
struct SecondCopy { std::optional<Bytes> bytes; std::string name; };
struct LanMarkers { std::vector<MarkerEvent> events; };
struct SendFile { std::string name; Bytes bytes; };
struct ApprovedSelection {
  std::vector<std::pair<tolvarine_core::format::FileEntry, Bytes>> files;
};
struct WebCaptureResult {
  std::string name;
  bool existed = false;
};
// The reply is the clip's name (and whether it existed already), else the failure text.
struct WebCapture {
  std::string mime;
  Bytes payload;
  tolvarine_core::base::ReplySender<std::variant<WebCaptureResult, std::string>> reply;
};
struct DeleteClip { std::string name; };
struct SetPin { std::string name; bool pinned = false; };
struct Stop {};
}  // namespace control

// In this order; the index is the variant's number.
using Control =
    std::variant<control::PollNow, control::SetPaused, control::SetTextOnly, control::SetSyncPins,
                 control::SetLimits, control::SetMediaBounds, control::SetRetention,
                 control::ClearRemoteHistory, control::PutBack, control::LanClip,
                 control::SecondCopy, control::LanMarkers, control::SendFile,
                 control::ApprovedSelection, control::WebCapture, control::DeleteClip,
                 control::SetPin, control::Stop>;
static_assert(std::variant_size_v<Control> == 18);

using ControlSender = tolvarine_core::base::Sender<Control>;
using ControlReceiver = tolvarine_core::base::Receiver<Control>;

}  // namespace tolvarine_desktop::sync_loop
