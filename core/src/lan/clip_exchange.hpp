// The exchanges that move whole sealed clip files between two authenticated devices: "push"
// (one or more clips, each acknowledged), "sync" (the initiator lists what it holds, the
// responder streams what it lacks) and "get" (one clip by name). The clip bytes travel as their
// own frame right after the record that announces them and are never opened here. Each runs on a
// channel whose `Intent` has been written or read by the caller. Blocking; keeps no state; never
// logs. The only refusal put on the wire is an `Ack` "size mismatch".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "lan/frame.hpp"
#include "lan/records.hpp"
#include "lan/versions.hpp"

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
// A clip's bytes by name, or null. Takes its owner's lock only for the lookup itself. Shared
// and read-only so that a cache can hand out what it holds: a sync stream of many clips then
// copies none of them to send them.
using ClipLookup = std::function<std::shared_ptr<const Bytes>(std::string_view name)>;

// Push, initiator: `ClipMeta`, the bytes, then waits for the `Ack` ("peer rejected clip: {}").
Result<void> send_clip(FrameChannel& channel, std::string_view name, ByteView bytes);
// Ends a push stream (protected channels say so; plain ones just close).
Result<void> end_push_stream(FrameChannel& channel);
// Push, responder: the next clip, unacknowledged; nothing when the stream has ended.
Result<std::optional<ReceivedClip>> recv_clip_unacked(FrameChannel& channel);
Result<void> ack_clip(FrameChannel& channel);

// Sync, initiator: each clip handed to `take` as it arrives and acknowledged once taken, so
// that a stream of many clips is never held whole; a failed take ends the exchange with that
// clip unacknowledged. Returns how many were taken.
using TakePulled = std::function<Result<void>(NamedClip clip)>;
Result<std::size_t> pull_sync(FrameChannel& channel, const std::vector<std::string>& have,
                              const TakePulled& take);
// The same, every clip kept until "done" (for a caller that knows the stream is small).
Result<std::vector<NamedClip>> pull_sync(FrameChannel& channel,
                                         const std::vector<std::string>& have);
// Offers `offered` in order; returns the names the initiator accepted, in sending order.
Result<std::vector<std::string>> serve_sync(FrameChannel& channel,
                                            const std::vector<std::string>& offered,
                                            const ClipLookup& lookup);

Result<std::optional<Bytes>> request_get_by_name(FrameChannel& channel, std::string_view name);
Result<void> serve_get_by_name(FrameChannel& channel, const ClipLookup& lookup);

// The same exchanges by the version the handshake agreed (versions.hpp), `Intent` included.

// Whether a pushed clip is acknowledged once taken rather than on receipt.
inline bool ack_after_take(std::uint32_t version) {
  return version >= kAckAfterTakeFrom;
}

// Push, initiator: the `Intent` (from kIntentFrom), each clip in turn, then the stream's end.
Result<void> push_clips(FrameChannel& channel, std::uint32_t version,
                        const std::vector<NamedClip>& clips);
// Push, responder, once the `Intent` (if any) is read: every clip of the stream handed to
// `take`, acknowledged before or after it by `ack_after_take`. A failed take ends the stream
// (where the Ack comes after the take, with that clip unacknowledged). Returns how many were
// taken.
using TakeReceived = std::function<Result<void>(ReceivedClip clip)>;
Result<std::size_t> receive_push_stream(FrameChannel& channel, std::uint32_t version,
                                        const TakeReceived& take);

// "sync" from kSyncFrom; nothing below, with nothing sent.
Result<std::optional<std::vector<NamedClip>>> request_sync(FrameChannel& channel,
                                                           std::uint32_t version,
                                                           const std::vector<std::string>& have);
// "get" from kGetFrom; below, the peer is taken not to hold the clip and nothing is sent.
Result<std::optional<Bytes>> request_get(FrameChannel& channel, std::uint32_t version,
                                         std::string_view name);

}  // namespace tolvarine_core::lan
