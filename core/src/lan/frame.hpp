// LAN frames: a 4-byte big-endian length, then the payload. Every message of a LAN connection is
// one frame; what it holds is known from its place in the exchange. Readers check an announced
// length against the general cap and the exchange's own cap before any payload byte is read or
// any buffer is allocated, and never read past the frame. After any error the connection is in
// an undefined state and its owner closes it. Blocking; one thread per connection; nothing
// here logs.
//
// From protocol version 13 every frame after the handshake is protected (`FrameChannel::protect`):
//
//   offset 0   4   n = 1 + body + 16, big-endian
//          4   1   kind: 1 sealed (body encrypted), 2 clear (body already sealed by its author,
//                  sent as is), 3 end of stream (empty body)
//          5   ..  body
//          n-12 16 AES-256-GCM tag
//
// The key is the sending direction's session key; the 12-byte nonce is 4 zero bytes and the
// frame's 64-bit big-endian counter (0 for the first protected frame of each direction). The
// associated data is the 4 length bytes and the kind byte, and for kind 2 also the whole body
// (its plaintext is empty): a sealed clip is opened only by the devices that ingest it, so the
// mesh that caches, acknowledges and serves it must know its bytes are the sender's. A frame
// dropped, replayed, reordered or altered fails its tag; a stream cut short ends without its
// end frame. Caps apply to the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/crypto.hpp"
#include "lan/stream.hpp"

namespace tolvarine_core::lan {

inline constexpr std::uint32_t kMaxFrameLen = 67'108'864;  // MAX_FRAME_LEN
inline constexpr std::uint32_t kPreAuthFrameCap = 4'096;   // PRE_AUTH_FRAME_CAP
inline constexpr std::uint32_t kEventFrameCap = 262'144;   // EVENT_FRAME_CAP
inline constexpr std::uint32_t kModeFrameCap = 16'384;     // MODE_FRAME_CAP
inline constexpr std::uint32_t kJoinerSeenFrameCap = 8'192;  // JOINER_SEEN_FRAME_CAP
// The records of the clip exchanges hold a name or two and a few numbers; an `Intent` one op.
inline constexpr std::uint32_t kIntentFrameCap = 1'024;
inline constexpr std::uint32_t kClipRecordFrameCap = 4'096;
// A `HaveList` holds the names of the recent-clip cache, which keeps at most this many: each
// quoted with its comma, and a kilobyte for the braces and what a later version may add.
inline constexpr std::size_t kHaveListMaxNames = 64;
inline constexpr std::uint32_t kHaveListFrameCap =
    1'024 + kHaveListMaxNames * (format::kMaxClipNameLen + 3);

// An exchange's own cap with its two refusals (`LanProtocol`).
struct FrameCap {
  std::uint32_t bytes;
  std::string_view writer_refusal;
  std::string_view reader_refusal;
};
inline constexpr FrameCap kPreAuthCap{kPreAuthFrameCap, "pre-auth frame too large",
                                      "oversized pre-auth frame"};
inline constexpr FrameCap kVersionVectorCap{kEventFrameCap, "version vector frame too large",
                                            "oversized version vector frame"};
inline constexpr FrameCap kMarkersCap{kEventFrameCap, "markers frame too large",
                                      "oversized markers frame"};
inline constexpr FrameCap kModeCap{kModeFrameCap, "mode frame too large", "oversized mode frame"};
inline constexpr FrameCap kUsageCap{kEventFrameCap, "usage frame too large",
                                    "oversized usage frame"};
inline constexpr FrameCap kJoinerSeenCap{kJoinerSeenFrameCap, "pre-auth frame too large",
                                         "oversized pre-auth frame"};
inline constexpr FrameCap kIntentCap{kIntentFrameCap, "intent frame too large",
                                     "oversized intent frame"};
inline constexpr FrameCap kClipRecordCap{kClipRecordFrameCap, "clip record frame too large",
                                         "oversized clip record frame"};
inline constexpr FrameCap kHaveListCap{kHaveListFrameCap, "have list frame too large",
                                       "oversized have list frame"};

// Plain frames straight on a stream (pairing, the file-transfer handshake, tests).
// `LanProtocol` "frame too large" over kMaxFrameLen, nothing written.
Result<void> write_frame(ByteStream& stream, ByteView payload);
// `LanProtocol` "oversized frame" over kMaxFrameLen (whatever the cap), then `TooLarge` over
// `cap`; the payload stays unread.
Result<Bytes> read_frame_capped(ByteStream& stream, std::uint64_t cap);
// The exchange's own cap in place of the two checks above, with its own refusals.
Result<void> write_frame_within(ByteStream& stream, ByteView payload, const FrameCap& cap);
Result<Bytes> read_frame_within(ByteStream& stream, const FrameCap& cap);

// Protected bodies are sealed and opened this many bytes at a time as they go out and come in,
// so the socket moves one piece while the next is sealed; the wire does not show it.
inline constexpr std::size_t kFramePiece = std::size_t{1024} << 10;

// Both directions' session keys of one protected connection.
struct SessionKeys {
  crypto::Key send;
  crypto::Key receive;
};

// The frames of one connection after its first: plain until `protect`, protected after. The
// exchanges are written once against this, so they run the same on either. Holds the stream by
// reference; the owner keeps it alive and closes it.
class FrameChannel {
 public:
  explicit FrameChannel(ByteStream& stream);
  ~FrameChannel();
  FrameChannel(FrameChannel&&) noexcept;
  FrameChannel& operator=(FrameChannel&&) noexcept;
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  // Every later frame in both directions is protected under `keys`.
  void protect(SessionKeys keys);
  bool is_protected() const;
  ByteStream& stream() { return *stream_; }

  // A record or payload of our own making (protected: kind 1).
  Result<void> write_frame(ByteView payload);
  Result<void> write_frame(ByteView payload, const FrameCap& cap);
  Result<Bytes> read_frame_capped(std::uint64_t cap);
  Result<Bytes> read_frame(const FrameCap& cap);

  // A payload its author already sealed, such as a clip file (protected: kind 2).
  Result<void> write_sealed_payload(ByteView payload);
  Result<Bytes> read_sealed_payload(std::uint64_t cap);
  // `write_frame(record)` then `write_sealed_payload(payload)` in one write, both checked and
  // sealed first: the peer reading the record never waits for the payload's frame to start.
  Result<void> write_frame_then_sealed_payload(ByteView record, ByteView payload);

  // The end of a stream of frames whose length the exchange does not fix (the push stream).
  // Plain: nothing is written, and `read_frame_or_end` takes the stream's end (before or inside
  // a frame) as the end. Protected: an end frame, and a stream that ends without one is an `Io`
  // error (`UnexpectedEof`), since a cut connection must not pass as a finished stream.
  Result<void> write_end();
  Result<std::optional<Bytes>> read_frame_or_end(std::uint64_t cap);
  Result<std::optional<Bytes>> read_frame_or_end(const FrameCap& cap);

 private:
  struct Protection;
  ByteStream* stream_;
  std::unique_ptr<Protection> protection_;
};

// One record as compact JSON in one frame. A record type R has `Result<std::string> encode()
// const` (`Json` when it cannot be encoded) and `static Result<R> parse(std::string_view)`.
template <class R>
Result<void> write_json(FrameChannel& channel, const R& record) {
  TVR_TRY(const std::string text, record.encode());
  return channel.write_frame(crypto::as_bytes(text));
}
template <class R>
Result<void> write_capped_json(FrameChannel& channel, const R& record, const FrameCap& cap) {
  TVR_TRY(const std::string text, record.encode());
  return channel.write_frame(crypto::as_bytes(text), cap);
}
// A record and then a payload its author sealed (a clip announced by its record).
template <class R>
Result<void> write_json_then_sealed(FrameChannel& channel, const R& record, ByteView payload) {
  TVR_TRY(const std::string text, record.encode());
  return channel.write_frame_then_sealed_payload(crypto::as_bytes(text), payload);
}
// Read under kMaxFrameLen; a payload that is not one R is `Json` (the frame is consumed).
template <class R>
Result<R> read_json(FrameChannel& channel) {
  TVR_TRY(const Bytes payload, channel.read_frame_capped(kMaxFrameLen));
  return R::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// Read under the exchange's own cap.
template <class R>
Result<R> read_json(FrameChannel& channel, const FrameCap& cap) {
  TVR_TRY(const Bytes payload, channel.read_frame(cap));
  return R::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// Received bytes shared read-only, as the mesh keeps and hands on a clip. Once the last holder
// lets go, and while a `ReceiveBufferReuse` lives, a big buffer is kept to read a later big frame
// into, in place of fresh memory.
std::shared_ptr<const Bytes> share_received(Bytes bytes);

// While one lives, a couple of big buffers let go of are kept for the next big frames. Each
// `age` frees those kept since before the previous one; the owner calls it every
// kReceiveBufferAge, so an idle process holds them no longer than twice that. The last one gone
// frees them all. Any thread.
inline constexpr std::chrono::seconds kReceiveBufferAge{2};
class ReceiveBufferReuse {
 public:
  ReceiveBufferReuse();
  ~ReceiveBufferReuse();
  ReceiveBufferReuse(const ReceiveBufferReuse&) = delete;
  ReceiveBufferReuse& operator=(const ReceiveBufferReuse&) = delete;
  void age();
  // What the kept buffers hold now, in bytes of capacity.
  static std::size_t kept_bytes();
};

// Opens the one exchange of an authenticated connection: `Intent` {op} under kIntentCap, the
// op otherwise unchecked.
Result<void> write_intent(FrameChannel& channel, std::string_view op);
// The `Intent` the answering side reads (records.hpp).
struct Intent;
Result<Intent> read_intent(FrameChannel& channel);

}  // namespace tolvarine_core::lan
