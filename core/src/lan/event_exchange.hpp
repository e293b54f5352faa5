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
#include "lan/versions.hpp"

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

// The same exchanges by the version the handshake agreed (versions.hpp), `Intent` included.
// Below an exchange's threshold nothing is sent and the result says it was not opened.

// "sync_vv", initiator, from kSyncVvFrom (below, the caller uses "sync"): both vectors, then
// from kReversePushFrom the clips pushed back, each handed to `take`.
struct VersionVectorSync {
  bool opened = false;
  version_vector::VersionVector peer;
  std::size_t pushed_back = 0;
};
Result<VersionVectorSync> exchange_version_vectors(FrameChannel& channel, std::uint32_t version,
                                                   const version_vector::VersionVector& own,
                                                   const TakeClip& take);
// "sync_vv", responder, after its `Intent`: reads the peer's vector, answers with `own`, then
// from kReversePushFrom pushes back what `names_for(peer vector)` names. Returns the peer's
// vector and the names sent back.
struct VersionVectorServed {
  version_vector::VersionVector peer;
  std::vector<std::string> pushed_back;
};
using NamesFor = std::function<std::vector<std::string>(const version_vector::VersionVector& peer)>;
Result<VersionVectorServed> serve_version_vectors(FrameChannel& channel, std::uint32_t version,
                                                  const version_vector::VersionVector& own,
                                                  const NamesFor& names_for,
                                                  const ClipLookup& lookup);

// "markers" and "mode", initiator, from kEventsFrom; the reply is read from kEventRepliesFrom.
// Without a payload to give, the exchange is opened only where a reply is due. A failed reply
// costs only the reply: the exchange counts as sent.
struct EventExchange {
  bool opened = false;
  std::optional<Bytes> reply;        // the peer's frame, possibly empty
  std::optional<Error> reply_error;  // why a due reply did not arrive
};
Result<EventExchange> exchange_markers(FrameChannel& channel, std::uint32_t version,
                                       ByteView payload);
Result<EventExchange> exchange_mode(FrameChannel& channel, std::uint32_t version, ByteView payload);

// The responders, after the `Intent`. `apply` gets what was read, or why not; the reply is
// still sent after a failed read. `snapshot` gives this side's payload (empty for none): for
// markers it is taken before anything is read, since the reply reflects what this side knew
// before the exchange; for mode after `apply`, since the reply is the event held once the
// peer's was handled. Returns the reply's failure; below kEventRepliesFrom `snapshot` is not
// called and nothing is written.
using ApplyPayload = std::function<void(Result<Bytes> received)>;
using SnapshotPayload = std::function<Result<Bytes>()>;
Result<void> serve_markers(FrameChannel& channel, std::uint32_t version,
                           const SnapshotPayload& snapshot, const ApplyPayload& apply);
Result<void> serve_mode(FrameChannel& channel, std::uint32_t version, const ApplyPayload& apply,
                        const SnapshotPayload& snapshot);

// "usage" from kUsageFrom and "pair_seen" from kPairSeenFrom, initiator; no reply. True when
// the exchange was opened.
Result<bool> exchange_usage(FrameChannel& channel, std::uint32_t version, ByteView rows_json);
Result<bool> exchange_joiner_seen(FrameChannel& channel, std::uint32_t version,
                                  const JoinerSeen& sighting);

}  // namespace tolvarine_core::lan
