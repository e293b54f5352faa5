// The exchanges of state other than clips, each on its own authenticated channel after its
// `Intent`: "sync_vv" (both version vectors, then from version 8 the clips the initiator lacks
// pushed back), "markers" and "mode" (one frame each way, the reply from version 5), "usage" and
// "pair_seen" (one frame, no reply). Every payload is read under its own cap before any of it is
// allocated. Blocking; keeps no state; never logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "foundation/version_vector.hpp"
#include "lan/clip_exchange.hpp"
#include "lan/frame.hpp"
#include "lan/records.hpp"

namespace tolvarine_core::lan {

// The responder pushes back at most this many clips; the initiator reads one more at most.
inline constexpr std::size_t kReversePushMax = 256;
// A received sighting with more hosts is refused; one with 33 to 64 is cut to 32.
inline constexpr std::size_t kJoinerSeenAcceptedHosts = 64;

Result<void> send_version_vector(FrameChannel& channel,
                                 const version_vector::VersionVector& vector);
// `LanProtocol` "peer sent an unrecognized version vector" or "... exceeds sanity bounds".
Result<version_vector::VersionVector> recv_version_vector(FrameChannel& channel);

// Reverse push of "sync_vv", responder: at most kReversePushMax of `names` (already ordered and
// cut by the caller), skipping those the lookup lacks, then "done". Returns the names sent.
Result<std::vector<std::string>> push_back_clips(FrameChannel& channel,
                                                 const std::vector<std::string>& names,
                                                 const ClipLookup& lookup);
// Reverse push, initiator: hands each clip to `take` before acknowledging it; stops at "done"
// or after kReversePushMax + 1 clips. Returns how many were taken.
using TakeClip = std::function<Result<void>(NamedClip clip)>;
Result<std::size_t> recv_pushed_back(FrameChannel& channel, const TakeClip& take);

// Markers, mode and usage payloads travel unread: an empty frame means "nothing to give".
Result<void> send_markers(FrameChannel& channel, ByteView payload);
Result<Bytes> recv_markers(FrameChannel& channel);
Result<void> send_mode(FrameChannel& channel, ByteView payload);
Result<Bytes> recv_mode(FrameChannel& channel);
Result<void> send_usage(FrameChannel& channel, ByteView rows_json);
Result<Bytes> recv_usage(FrameChannel& channel);

// Sends a copy whose hosts are ranked and cut to 32 when there are more.
Result<void> send_joiner_seen(FrameChannel& channel, const JoinerSeen& sighting);
// Reads under the sighting cap, refuses more than 64 hosts, cuts 33..64 to 32.
Result<JoinerSeen> recv_joiner_seen(FrameChannel& channel);

}  // namespace tolvarine_core::lan
