// The event exchanges, frame by frame (→ initiator to responder, ← back), each after its Intent:
//
//   sync_vv    → vector   ← vector   [from 8: ← SyncFrame clip, ← bytes, → Ack ... ← done]
//   markers    → markers payload      [from 5: ← the responder's markers before it applied ours]
//   mode       → mode payload         [from 5: ← the responder's mode event after it handled ours]
//   usage      → usage rows JSON
//   pair_seen  → JoinerSeen
//
// Payloads travel under the caps of frame.hpp (vectors, markers, usage 256 KiB; mode 16 KiB;
// sighting 8 KiB); an empty markers or mode frame means "nothing to give".
#include "lan/event_exchange.hpp"

#include <utility>

#include "base/strict_json.hpp"
#include "lan/wire_checks.hpp"

namespace tolvarine_core::lan {

namespace {

using version_vector::VersionVector;

Unexpected<Error> protocol_error(std::string text) {
  return Unexpected(Error(Case::LanProtocol, std::move(text)));
}

std::string_view text_of(const Bytes& payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// A reply due from kEventRepliesFrom: its own frame, or why it did not come.
Result<EventExchange> exchange_event(FrameChannel& channel, std::uint32_t version,
                                     std::string_view op, ByteView payload, const FrameCap& cap) {
  EventExchange out;
  const bool reply_due = version >= kEventRepliesFrom;
  if (version < kEventsFrom || (payload.empty() && !reply_due)) return out;
  TVR_TRY_VOID(write_intent(channel, op));
  TVR_TRY_VOID(channel.write_frame(payload, cap));
  out.opened = true;
  if (!reply_due) return out;
  if (auto reply = channel.read_frame(cap)) {
    out.reply = std::move(reply).value();
  } else {
    out.reply_error = std::move(reply).error();
  }
  return out;
}

Result<void> send_snapshot(FrameChannel& channel, const SnapshotPayload& snapshot,
                           const FrameCap& cap) {
  TVR_TRY(const Bytes payload, snapshot());
  return channel.write_frame(payload, cap);
}

}  // namespace

Result<void> send_version_vector(FrameChannel& channel, const VersionVector& vector) {
  TVR_TRY(const std::string text, base::dump_json(vector.to_json()));
  return channel.write_frame(crypto::as_bytes(text), kVersionVectorCap);
}

Result<VersionVector> recv_version_vector(FrameChannel& channel) {
  TVR_TRY(const Bytes payload, channel.read_frame(kVersionVectorCap));
  auto vector = VersionVector::from_json_text(text_of(payload));
  // The reader's own reason would quote a peer's mistakes back to our log; the fact suffices.
  if (!vector) return protocol_error("peer sent an unrecognized version vector");
  if (!version_vector_within_bounds(*vector)) {
    return protocol_error("peer version vector exceeds sanity bounds");
  }
  return std::move(vector).value();
}

Result<std::vector<std::string>> push_back_clips(FrameChannel& channel,
                                                 const std::vector<std::string>& names,
                                                 const ClipLookup& lookup) {
  // Every clip goes out before any Ack is read: the initiator acknowledges each as it takes it,
  // so the bytes on the wire are those of a clip-by-clip exchange, without a round trip per
  // clip. The Acks wait in our receive buffer meanwhile; 257 of them fit many times over.
  std::vector<std::string> sent;
  Result<void> written;
  for (const std::string& name : names) {
    if (sent.size() == kReversePushMax) break;
    const std::shared_ptr<const Bytes> bytes = lookup(name);
    if (!bytes) continue;
    written =
        write_json_then_sealed(channel, SyncFrame{SyncFrame::Clip{name, bytes->size()}}, *bytes);
    if (!written) break;
    sent.push_back(name);
  }
  if (written) written = write_json(channel, SyncFrame{SyncFrame::Done{}});
  // A peer that refuses a clip says why and hangs up, so our later writes may meet a closed
  // pipe; its answer is still in our receive buffer and is the error worth reporting.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto ack = read_json<Ack>(channel, kClipRecordCap);
    if (!ack) return Unexpected(written ? std::move(ack).error() : std::move(written).error());
    if (!ack->ok) return protocol_error("peer rejected pushed clip: " + ack->msg);
  }
  if (!written) return Unexpected(std::move(written).error());
  return sent;
}

Result<std::size_t> recv_pushed_back(FrameChannel& channel, const TakeClip& take) {
  std::size_t taken = 0;
  // One more than an honest responder sends, and then no further: a peer that never says
  // "done" cannot keep this side reading.
  while (taken <= kReversePushMax) {
    TVR_TRY(SyncFrame frame, read_json<SyncFrame>(channel, kClipRecordCap));
    auto* clip = std::get_if<SyncFrame::Clip>(&frame.step);
    if (clip == nullptr) break;
    TVR_TRY(Bytes bytes, channel.read_sealed_payload(kMaxFrameLen));
    if (bytes.size() != clip->size) {
      TVR_TRY_VOID(write_json(channel, Ack{false, "size mismatch"}));
      return protocol_error("pushed clip size mismatch");
    }
    TVR_TRY_VOID(take(NamedClip{std::move(clip->name), std::move(bytes)}));
    TVR_TRY_VOID(write_json(channel, Ack{true, {}}));
    ++taken;
  }
  return taken;
}

Result<void> send_markers(FrameChannel& channel, ByteView payload) {
  return channel.write_frame(payload, kMarkersCap);
}
Result<Bytes> recv_markers(FrameChannel& channel) {
  return channel.read_frame(kMarkersCap);
}
Result<void> send_mode(FrameChannel& channel, ByteView payload) {
  return channel.write_frame(payload, kModeCap);
}
Result<Bytes> recv_mode(FrameChannel& channel) {
  return channel.read_frame(kModeCap);
}
Result<void> send_usage(FrameChannel& channel, ByteView rows_json) {
  return channel.write_frame(rows_json, kUsageCap);
}
Result<Bytes> recv_usage(FrameChannel& channel) {
  return channel.read_frame(kUsageCap);
}

Result<void> send_joiner_seen(FrameChannel& channel, const JoinerSeen& sighting) {
  if (sighting.hosts.size() <= kJoinerSeenMaxHosts) {
    return write_capped_json(channel, sighting, kJoinerSeenCap);
  }
  JoinerSeen cut = sighting;
  cut.hosts = cap_joiner_seen_hosts(std::move(cut.hosts));
  return write_capped_json(channel, cut, kJoinerSeenCap);
}

Result<JoinerSeen> recv_joiner_seen(FrameChannel& channel) {
  TVR_TRY(const Bytes payload, channel.read_frame(kJoinerSeenCap));
  TVR_TRY(JoinerSeen sighting, JoinerSeen::parse(text_of(payload)));
  if (sighting.hosts.size() > kJoinerSeenAcceptedHosts) {
    return protocol_error("joiner-seen sighting carries too many hosts");
  }
  sighting.hosts = cap_joiner_seen_hosts(std::move(sighting.hosts));
  return sighting;
}

Result<VersionVectorSync> exchange_version_vectors(FrameChannel& channel, std::uint32_t version,
                                                   const VersionVector& own, const TakeClip& take) {
  VersionVectorSync out;
  if (version < kSyncVvFrom) return out;
  TVR_TRY_VOID(write_intent(channel, "sync_vv"));
  TVR_TRY_VOID(send_version_vector(channel, own));
  TVR_TRY(out.peer, recv_version_vector(channel));
  out.opened = true;
  if (version < kReversePushFrom) return out;
  TVR_TRY(out.pushed_back, recv_pushed_back(channel, take));
  return out;
}

Result<VersionVectorServed> serve_version_vectors(FrameChannel& channel, std::uint32_t version,
                                                  const VersionVector& own,
                                                  const NamesFor& names_for,
                                                  const ClipLookup& lookup) {
  VersionVectorServed out;
  TVR_TRY(out.peer, recv_version_vector(channel));
  TVR_TRY_VOID(send_version_vector(channel, own));
  if (version < kReversePushFrom) return out;
  TVR_TRY(out.pushed_back, push_back_clips(channel, names_for(out.peer), lookup));
  return out;
}

Result<EventExchange> exchange_markers(FrameChannel& channel, std::uint32_t version,
                                       ByteView payload) {
  return exchange_event(channel, version, "markers", payload, kMarkersCap);
}

Result<EventExchange> exchange_mode(FrameChannel& channel, std::uint32_t version,
                                    ByteView payload) {
  return exchange_event(channel, version, "mode", payload, kModeCap);
}

Result<void> serve_markers(FrameChannel& channel, std::uint32_t version,
                           const SnapshotPayload& snapshot, const ApplyPayload& apply) {
  const bool reply_due = version >= kEventRepliesFrom;
  std::optional<Result<Bytes>> before;
  if (reply_due) before = snapshot();
  apply(recv_markers(channel));
  if (!before) return {};
  TVR_TRY(const Bytes payload, std::move(*before));
  return send_markers(channel, payload);
}

Result<void> serve_mode(FrameChannel& channel, std::uint32_t version, const ApplyPayload& apply,
                        const SnapshotPayload& snapshot) {
  apply(recv_mode(channel));
  if (version < kEventRepliesFrom) return {};
  return send_snapshot(channel, snapshot, kModeCap);
}

Result<bool> exchange_usage(FrameChannel& channel, std::uint32_t version, ByteView rows_json) {
  if (version < kUsageFrom) return false;
  TVR_TRY_VOID(write_intent(channel, "usage"));
  TVR_TRY_VOID(send_usage(channel, rows_json));
  return true;
}

Result<bool> exchange_joiner_seen(FrameChannel& channel, std::uint32_t version,
                                  const JoinerSeen& sighting) {
  if (version < kPairSeenFrom) return false;
  TVR_TRY_VOID(write_intent(channel, "pair_seen"));
  TVR_TRY_VOID(send_joiner_seen(channel, sighting));
  return true;
}

}  // namespace tolvarine_core::lan
