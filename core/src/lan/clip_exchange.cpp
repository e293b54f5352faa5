// The clip exchanges, frame by frame (→ initiator to responder, ← back):
//
//   push   → ClipMeta {name, size}   → clip bytes   ← Ack {ok, msg}   (repeated; then the end)
//   sync   → HaveList {names}
//          ← SyncFrame clip {name, size}   ← clip bytes   → Ack   (repeated)   ← SyncFrame done
//   get    → GetByNameRequest {name}   ← GetByNameResponse {found, size}   [← clip bytes]
//
// Clip bytes are their own frame, read under the general cap; on a protected channel they go
// as already sealed (frame kind 2). The records around them are read under caps of their own
// (frame.hpp), so that what a peer announces is never more than what the record can hold.
#include "lan/clip_exchange.hpp"

#include <set>
#include <utility>

namespace tolvarine_core::lan {

namespace {

// Failures found by the exchange itself, a refusal or a size that does not match, get this case;
// errors from reads and writes are handed on as they came.
Unexpected<Error> protocol_error(std::string text) {
  return Unexpected(Error(Case::LanProtocol, std::move(text)));
}

// The view borrows the payload's memory, so the payload has to outlive whatever is parsed from it.
std::string_view text_of(const Bytes& payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

Result<void> write_ack(FrameChannel& channel, bool ok, std::string msg) {
  return write_json(channel, Ack{ok, std::move(msg)});
}

// The size-mismatch refusal, the only negative answer on the wire; a failed write wins.
Unexpected<Error> refuse_size(FrameChannel& channel, std::string error_text) {
  // The other side is waiting for this record in send_clip or serve_sync, which turns it into an
  // error such as "peer rejected clip: size mismatch".
  if (auto written = write_ack(channel, false, "size mismatch"); !written) {
    return Unexpected(std::move(written).error());
  }
  return protocol_error(std::move(error_text));
}

}  // namespace

// Returns only once the peer has answered, so one clip at a time is under way and a refusal stops
// the stream at the clip it concerns.
Result<void> send_clip(FrameChannel& channel, std::string_view name, ByteView bytes) {
  TVR_TRY_VOID(write_json_then_sealed(channel, ClipMeta{std::string(name), bytes.size()}, bytes));
  TVR_TRY(const Ack ack, read_json<Ack>(channel, kClipRecordCap));
  if (!ack.ok) return protocol_error("peer rejected clip: " + ack.msg);
  return {};
}

// The receiver's loop stops on this end mark; without it, it would go on waiting for another
// ClipMeta.
Result<void> end_push_stream(FrameChannel& channel) {
  return channel.write_end();
}

// An empty optional is the sender's end of stream, not a failure. After a returned clip the sender
// is still waiting, so the caller owes it one ack_clip before reading the next.
Result<std::optional<ReceivedClip>> recv_clip_unacked(FrameChannel& channel) {
  TVR_TRY(std::optional<Bytes> frame, channel.read_frame_or_end(kClipRecordCap));
  if (!frame) return std::optional<ReceivedClip>();
  TVR_TRY(ClipMeta meta, ClipMeta::parse(text_of(*frame)));
  TVR_TRY(Bytes bytes, channel.read_sealed_payload(kMaxFrameLen));
  // With 10 bytes announced and 9 received, the refusal goes out here, so the caller must not
  // acknowledge after an error.
  if (bytes.size() != meta.size) return refuse_size(channel, "clip size mismatch");
  return std::optional<ReceivedClip>(ReceivedClip{std::move(meta), std::move(bytes)});
}

Result<void> ack_clip(FrameChannel& channel) {
  return write_ack(channel, true, {});
}

// Returns how many clips were taken and acknowledged.
Result<std::size_t> pull_sync(FrameChannel& channel, const std::vector<std::string>& have,
                              const TakePulled& take) {
  TVR_TRY_VOID(write_capped_json(channel, HaveList{have}, kHaveListCap));
  std::size_t taken = 0;
  for (;;) {
    TVR_TRY(SyncFrame frame, read_json<SyncFrame>(channel, kClipRecordCap));
    // Any step other than a clip ends the sync.
    auto* clip = std::get_if<SyncFrame::Clip>(&frame.step);
    if (clip == nullptr) return taken;
    TVR_TRY(Bytes bytes, channel.read_sealed_payload(kMaxFrameLen));
    if (bytes.size() != clip->size) return refuse_size(channel, "sync clip size mismatch");
    // Taking comes before the Ack, because serve_sync counts a clip as accepted on that Ack. If
    // take fails, no Ack is written for the clip.
    TVR_TRY_VOID(take(NamedClip{std::move(clip->name), std::move(bytes)}));
    TVR_TRY_VOID(write_ack(channel, true, {}));
    ++taken;
  }
}

// Clips are collected in memory and an error part-way returns none of them; the overload with take
// lets the caller keep each one before its Ack.
Result<std::vector<NamedClip>> pull_sync(FrameChannel& channel,
                                         const std::vector<std::string>& have) {
  std::vector<NamedClip> received;
  TVR_TRY_VOID(pull_sync(channel, have, [&](NamedClip clip) -> Result<void> {
    received.push_back(std::move(clip));
    return {};
  }));
  return received;
}

// Returns the names the peer acknowledged. Offered a, b and c, with b in the peer's list and c no
// longer found, it sends and returns only a.
Result<std::vector<std::string>> serve_sync(FrameChannel& channel,
                                            const std::vector<std::string>& offered,
                                            const ClipLookup& lookup) {
  TVR_TRY(const HaveList have_list, read_json<HaveList>(channel, kHaveListCap));
  // The set holds views into have_list, which must stay alive and unchanged through the loop.
  const std::set<std::string_view> have(have_list.names.begin(), have_list.names.end());
  std::vector<std::string> accepted;
  for (const std::string& name : offered) {
    if (have.contains(name)) continue;
    // The clip may have left the cache since it was listed.
    const std::shared_ptr<const Bytes> bytes = lookup(name);
    if (!bytes) continue;
    // The shared pointer keeps the bytes alive during the write, even if the cache lets go of the
    // clip meanwhile.
    TVR_TRY_VOID(
        write_json_then_sealed(channel, SyncFrame{SyncFrame::Clip{name, bytes->size()}}, *bytes));
    TVR_TRY(const Ack ack, read_json<Ack>(channel, kClipRecordCap));
    if (!ack.ok) return protocol_error("peer rejected sync clip: " + ack.msg);
    accepted.push_back(name);
  }
  // Sent even when no clip was, since pull_sync returns its count only on this step.
  TVR_TRY_VOID(write_json(channel, SyncFrame{SyncFrame::Done{}}));
  return accepted;
}

Result<std::optional<Bytes>> request_get_by_name(FrameChannel& channel, std::string_view name) {
  TVR_TRY_VOID(write_json(channel, GetByNameRequest{std::string(name)}));
  TVR_TRY(const GetByNameResponse response,
          read_json<GetByNameResponse>(channel, kClipRecordCap));
  // No payload follows a negative answer, so reading on here would wait for a frame that
  // serve_get_by_name does not send.
  if (!response.found) return std::optional<Bytes>();
  TVR_TRY(Bytes bytes, channel.read_sealed_payload(kMaxFrameLen));
  // This exchange has no Ack, so a mismatch is reported to the caller only.
  if (bytes.size() != response.size) return protocol_error("get-by-name size mismatch");
  return std::optional<Bytes>(std::move(bytes));
}

Result<void> serve_get_by_name(FrameChannel& channel, const ClipLookup& lookup) {
  TVR_TRY(const GetByNameRequest request, read_json<GetByNameRequest>(channel, kClipRecordCap));
  std::shared_ptr<const Bytes> bytes;
  // A name over the limit is answered as not found without a lookup; one of exactly
  // kGetByNameMaxBytes is still looked up.
  if (request.name.size() <= kGetByNameMaxBytes) bytes = lookup(request.name);
  if (!bytes) return write_json(channel, GetByNameResponse{false, 0});
  return write_json_then_sealed(channel, GetByNameResponse{true, bytes->size()}, *bytes);
}

// An empty list still writes the end mark. The first clip that fails returns its error, and the
// end mark is then not written.
Result<void> push_clips(FrameChannel& channel, std::uint32_t version,
                        const std::vector<NamedClip>& clips) {
  if (version >= kIntentFrom) TVR_TRY_VOID(write_intent(channel, "push"));
  for (const NamedClip& clip : clips) TVR_TRY_VOID(send_clip(channel, clip.name, clip.bytes));
  return end_push_stream(channel);
}

Result<std::size_t> receive_push_stream(FrameChannel& channel, std::uint32_t version,
                                        const TakeReceived& take) {
  // The version decides what an Ack means: late, that take succeeded; otherwise, only that the
  // clip arrived with the announced size, so a failing take comes after the sender was told ok.
  const bool late = ack_after_take(version);
  std::size_t taken = 0;
  for (;;) {
    TVR_TRY(std::optional<ReceivedClip> clip, recv_clip_unacked(channel));
    if (!clip) return taken;
    if (!late) TVR_TRY_VOID(ack_clip(channel));
    TVR_TRY_VOID(take(std::move(*clip)));
    if (late) TVR_TRY_VOID(ack_clip(channel));
    ++taken;
  }
}

// An empty optional means the version is below kSyncFrom and nothing was written; an empty vector
// means the sync ran and brought no clips.
Result<std::optional<std::vector<NamedClip>>> request_sync(FrameChannel& channel,
                                                           std::uint32_t version,
                                                           const std::vector<std::string>& have) {
  using Out = std::optional<std::vector<NamedClip>>;
  if (version < kSyncFrom) return Out();
  TVR_TRY_VOID(write_intent(channel, "sync"));
  TVR_TRY(std::vector<NamedClip> clips, pull_sync(channel, have));
  return Out(std::move(clips));
}

// An empty optional stands both for a version below kGetFrom, where nothing is written, and for a
// clip the peer did not find.
Result<std::optional<Bytes>> request_get(FrameChannel& channel, std::uint32_t version,
                                         std::string_view name) {
  if (version < kGetFrom) return std::optional<Bytes>();
  TVR_TRY_VOID(write_intent(channel, "get"));
  return request_get_by_name(channel, name);
}

}  // namespace tolvarine_core::lan
