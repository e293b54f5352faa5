// The exchanges that move whole sealed clip files between two authenticated devices: "push"
// (one or more clips, each acknowledged), "sync" (the initiator lists what it holds, the
// responder streams what it lacks) and "get" (one clip by name). The clip bytes travel as their
// own frame right after the record that announces them and are never opened here. Each runs on a
// channel whose `Intent` has been written or read by the caller. Blocking; keeps no state; never
// logs. The only refusal put on the wire is an `Ack` "size mismatch".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "lan/frame.hpp"
#include "lan/records.hpp"

namespace tolvarine_core::lan {

// Names longer than this are answered "not found" by "get" without a lookup.
inline constexpr std::size_t kGetByNameMaxBytes = 512;

struct NamedClip {
  std::string name;
  Bytes bytes;
  bool operator==(const NamedClip&) const = default;
};
struct ReceivedClip {
  ClipMeta meta;
  Bytes bytes;
};
// A clip's bytes by name, or nothing. Takes its owner's lock only for the lookup itself.
using ClipLookup = std::function<std::optional<Bytes>(std::string_view name)>;

// Push, initiator: `ClipMeta`, the bytes, then waits for the `Ack` ("peer rejected clip: {}").
Result<void> send_clip(FrameChannel& channel, std::string_view name, ByteView bytes);
// Ends a push stream (protected channels say so; plain ones just close).
Result<void> end_push_stream(FrameChannel& channel);
// Push, responder: the next clip, unacknowledged; nothing when the stream has ended.
Result<std::optional<ReceivedClip>> recv_clip_unacked(FrameChannel& channel);
Result<void> ack_clip(FrameChannel& channel);

Result<std::vector<NamedClip>> pull_sync(FrameChannel& channel,
                                         const std::vector<std::string>& have);
// Offers `offered` in order; returns the names the initiator accepted, in sending order.
Result<std::vector<std::string>> serve_sync(FrameChannel& channel,
                                            const std::vector<std::string>& offered,
                                            const ClipLookup& lookup);

Result<std::optional<Bytes>> request_get_by_name(FrameChannel& channel, std::string_view name);
Result<void> serve_get_by_name(FrameChannel& channel, const ClipLookup& lookup);

}  // namespace tolvarine_core::lan
