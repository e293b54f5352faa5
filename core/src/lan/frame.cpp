// Plain frame:      offset 0  4  payload length n, big-endian (at most 64 MiB)
//                          4  n  payload
// Protected frame:  offset 0  4  n = 1 + body + 16, big-endian
//                          4  1  kind (1 sealed, 2 clear, 3 end)
//                          5  .. body
//                        n-12 16 AES-256-GCM tag; nonce = 4 zero bytes + 64-bit counter
// See frame.hpp for what the associated data of each kind covers.
#include "lan/frame.hpp"

#include <openssl/evp.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lan/records.hpp"

namespace tolvarine_core::lan {
namespace {

constexpr std::size_t kLenBytes = 4;
constexpr std::size_t kGcmTag = 16;
constexpr std::size_t kGcmNonce = 12;

enum Kind : std::uint8_t { kSealed = 1, kClear = 2, kEnd = 3 };

std::array<std::uint8_t, kLenBytes> be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

std::uint32_t from_be32(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

Unexpected<Error> protocol(std::string_view text) {
  return fail(Case::LanProtocol, std::string(text));
}

Result<std::uint32_t> read_length(ByteStream& stream) {
  std::array<std::uint8_t, kLenBytes> len{};
  TVR_TRY_VOID(stream.read_exact(len));
  return from_be32(len.data());
}

// Big frames are clips, and a received clip keeps its buffer while the mesh caches it and the
// desktop holds it. Fresh memory costs a fault and a zeroed page for every page, dearer than the
// copy from the socket, so while a `ReceiveBufferReuse` lives a buffer a clip let go of
// (`share_received`) serves the next big frame. The spares are few and short-lived: their pages
// count as the process's until the kernel takes them back (MADV_FREE only lets it under
// pressure), so an idle process must not keep them. Fresh buffers are advised for huge pages: a
// fault per 2 MiB, not per 4 KiB.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kBigFrame = std::size_t{4} << 20;
constexpr std::size_t kMaxSpares = 2;

void advise(const Bytes& buffer, std::size_t align, int advice) {
  const auto at = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (at + align - 1) & ~(align - 1);
  const std::uintptr_t last = (at + buffer.capacity()) & ~(align - 1);
  // Advice only: refused, the pages stay as they are.
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, advice);
}

class Spares {
 public:
  void give(Bytes buffer) {
    std::unique_lock lock(mu_);
    if (keepers_ == 0 || spares_.size() >= kMaxSpares) return;  // freed after the unlock
    lock.unlock();
    advise(buffer, 4096, MADV_FREE);
    lock.lock();
    if (keepers_ > 0 && spares_.size() < kMaxSpares) spares_.push_back({std::move(buffer), false});
  }
  // The smallest spare that holds `n` bytes without holding twice as many.
  std::optional<Bytes> take(std::size_t n) {
    const std::lock_guard lock(mu_);
    auto best = spares_.end();
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      const std::size_t cap = it->buffer.capacity();
      if (cap >= n && cap / 2 <= n && (best == spares_.end() || cap < best->buffer.capacity())) {
        best = it;
      }
    }
    if (best == spares_.end()) return std::nullopt;
    Bytes out = std::move(best->buffer);
    spares_.erase(best);
    return out;
  }
  void keep() {
    const std::lock_guard lock(mu_);
    ++keepers_;
  }
  void stop_keeping() {
    std::vector<Spare> gone;  // freed after the unlock
    const std::lock_guard lock(mu_);
    if (--keepers_ == 0) gone.swap(spares_);
  }
  std::size_t bytes() {
    const std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const Spare& spare : spares_) n += spare.buffer.capacity();
    return n;
  }
  // Frees the spares already there at the previous call.
  void age() {
    std::vector<Spare> gone;
    const std::lock_guard lock(mu_);
    for (auto it = spares_.begin(); it != spares_.end();) {
      if (it->aged) {
        gone.push_back(std::move(*it));
        it = spares_.erase(it);
      } else {
        (it++)->aged = true;
      }
    }
  }

 private:
  struct Spare {
    Bytes buffer;
    bool aged;
  };
  std::mutex mu_;
  std::size_t keepers_ = 0;
  std::vector<Spare> spares_;
};

// Never destroyed: a clip may be let go of while the process exits.
Spares& spares() {
  static Spares* const all = new Spares;
  return *all;
}

Bytes frame_buffer(std::size_t n) {
  if (n < kBigFrame) return Bytes(n);
  if (auto spare = spares().take(n)) {
    // What it held is overwritten by the read; a size already reached is not zeroed again.
    spare->resize(n);
    return std::move(*spare);
  }
  Bytes buffer;
  buffer.reserve(n);  // mapped, not yet touched
  advise(buffer, kHugePage, MADV_HUGEPAGE);
  buffer.resize(n);
  return buffer;
}

Result<Bytes> read_body(ByteStream& stream, std::uint32_t n) {
  Bytes payload = frame_buffer(n);
  TVR_TRY_VOID(stream.read_exact(payload));
  return payload;
}

// The two checks of a general read: the frame limit first, whatever the cap, then the cap.
Result<void> check_capped(std::uint64_t n, std::uint64_t cap) {
  if (n > kMaxFrameLen) return protocol("oversized frame");
  if (n > cap) return fail(Error::too_large(n, cap));
  return {};
}

Result<void> check_within(std::uint64_t n, const FrameCap& cap) {
  if (n > cap.bytes) return protocol(cap.reader_refusal);
  return {};
}

std::array<std::uint8_t, kGcmNonce> nonce_of(std::uint64_t counter) {
  std::array<std::uint8_t, kGcmNonce> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

// One frame's AES-256-GCM, fed a piece at a time: the same bytes and tag as one whole pass.
class Gcm {
 public:
  Gcm(bool seal, const crypto::Key& key, std::uint64_t counter)
      : ctx_(EVP_CIPHER_CTX_new()), seal_(seal) {
    const auto nonce = nonce_of(counter);
    ok_ = ctx_ != nullptr &&
          (seal ? EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data())
                : EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data())) ==
              1;
  }
  ~Gcm() { EVP_CIPHER_CTX_free(ctx_); }
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  // Associated data; all of it comes before the first `crypt`.
  void bind(ByteView part) { update(part.data(), part.size(), nullptr); }
  // Encrypts or decrypts `n` bytes from `in` to `out` (which may be `in`).
  void crypt(const std::uint8_t* in, std::size_t n, std::uint8_t* out) { update(in, n, out); }

  Result<std::array<std::uint8_t, kGcmTag>> tag() {
    std::array<std::uint8_t, kGcmTag> tag{};
    std::uint8_t none[16];  // GCM writes nothing at the end
    int len = 0;
    ok_ = ok_ && EVP_EncryptFinal_ex(ctx_, none, &len) == 1 &&
          EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, int_len(kGcmTag), tag.data()) == 1;
    if (!ok_) return fail(Case::Encrypt, "AES-GCM failed");
    return tag;
  }
  Result<void> check(std::array<std::uint8_t, kGcmTag>& tag) {
    ok_ = ok_ && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, int_len(kGcmTag), tag.data()) == 1;
    if (!ok_) return fail(Case::Decrypt, "AES-GCM failed");
    std::uint8_t none[16];
    int len = 0;
    if (EVP_DecryptFinal_ex(ctx_, none, &len) != 1) {
      return protocol("protected frame failed authentication");
    }
    return {};
  }

 private:
  static int int_len(std::size_t n) { return static_cast<int>(n); }  // frames stay below 2^31

  void update(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    if (!ok_ || n == 0) return;
    int len = 0;
    ok_ = (seal_ ? EVP_EncryptUpdate(ctx_, out, &len, in, int_len(n))
                 : EVP_DecryptUpdate(ctx_, out, &len, in, int_len(n))) == 1;
  }

  EVP_CIPHER_CTX* ctx_;
  bool seal_;
  bool ok_ = false;
};

}  // namespace

struct FrameChannel::Protection {
  // One direction's key and frame counter.
  struct Direction {
    crypto::Key key;
    std::uint64_t counter = 0;
  };
  Direction send;
  Direction receive;

  static Result<std::uint64_t> next(Direction& d) {
    if (d.counter == std::numeric_limits<std::uint64_t>::max()) {
      return protocol("protected frame counter exhausted");
    }
    return d.counter++;
  }

  // Writes one frame after the `lead` bytes, its body sealed a piece at a time so that the
  // socket moves one piece while the next is sealed; a body of one piece leaves with the lead
  // in one write. Kind 2 binds the body and sends it as it is.
  Result<void> write(ByteStream& stream, Kind kind, ByteView body,
                     std::span<const ByteView> lead = {}) {
    TVR_TRY(const std::uint64_t counter, next(send));
    const auto len = be32(static_cast<std::uint32_t>(1 + body.size() + kGcmTag));
    const std::array<std::uint8_t, kLenBytes + 1> header{len[0], len[1], len[2], len[3], kind};
    Gcm gcm(true, send.key, counter);
    gcm.bind(header);
    Bytes sealed(kind == kClear ? 0 : std::min(body.size(), kFramePiece));
    std::vector<ByteView> parts(lead.begin(), lead.end());
    parts.push_back(header);
    std::array<std::uint8_t, kGcmTag> tag{};
    for (std::size_t at = 0;;) {
      const ByteView piece = body.subspan(at, std::min(body.size() - at, kFramePiece));
      if (kind == kClear) {
        gcm.bind(piece);
        parts.push_back(piece);
      } else {
        gcm.crypt(piece.data(), piece.size(), sealed.data());
        parts.push_back(ByteView(sealed.data(), piece.size()));
      }
      at += piece.size();
      if (at == body.size()) {
        TVR_TRY(tag, gcm.tag());
        parts.push_back(tag);
      }
      TVR_TRY_VOID(stream.write_all_vectored(parts));
      if (at == body.size()) return {};
      parts.clear();
    }
  }

  // A kind 1 frame and then a kind 2 frame; the first leaves with the second's first piece,
  // so the peer reading the record never waits for the payload's frame to start.
  Result<void> write_pair(ByteStream& stream, ByteView record, ByteView payload) {
    if (send.counter >= std::numeric_limits<std::uint64_t>::max() - 1) {
      return protocol("protected frame counter exhausted");
    }
    const std::uint64_t counter = send.counter++;
    const auto len = be32(static_cast<std::uint32_t>(1 + record.size() + kGcmTag));
    const std::array<std::uint8_t, kLenBytes + 1> header{len[0], len[1], len[2], len[3], kSealed};
    Gcm gcm(true, send.key, counter);
    gcm.bind(header);
    Bytes sealed(record.size());
    gcm.crypt(record.data(), record.size(), sealed.data());
    TVR_TRY(const auto tag, gcm.tag());
    const ByteView lead[] = {header, sealed, tag};
    return write(stream, kClear, payload, lead);
  }

  // Reads one protected frame; `check` judges the body's length before anything is allocated.
  // The body is opened (kind 1) or checked (kind 2) a piece at a time as it arrives, and given
  // only once the tag holds.
  template <class Check>
  Result<std::pair<Kind, Bytes>> read(ByteStream& stream, Check&& check) {
    std::array<std::uint8_t, kLenBytes + 1> header{};
    TVR_TRY_VOID(stream.read_exact(header));
    const std::uint32_t n = from_be32(header.data());
    if (n < 1 + kGcmTag) return protocol("protected frame too short");
    const std::size_t body_len = n - 1 - kGcmTag;
    const std::uint8_t kind = header[kLenBytes];
    if (kind != kSealed && kind != kClear && kind != kEnd) {
      return protocol("protected frame of unknown kind");
    }
    if (kind == kEnd && body_len != 0) return protocol("protected end frame with a body");
    TVR_TRY_VOID(check(body_len));
    TVR_TRY(const std::uint64_t counter, next(receive));
    Gcm gcm(false, receive.key, counter);
    gcm.bind(header);
    // Body and tag in one buffer: a small frame is one read, and a read that waits costs a
    // wake-up.
    Bytes body = frame_buffer(body_len + kGcmTag);
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t step = std::min(body.size() - at, kFramePiece);
      TVR_TRY_VOID(stream.read_exact(std::span(body.data() + at, step)));
      const std::size_t end = std::min(at + step, body_len);
      if (end > at) {
        if (kind == kClear) {
          gcm.bind(ByteView(body.data() + at, end - at));
        } else {
          gcm.crypt(body.data() + at, end - at, body.data() + at);
        }
      }
      at += step;
    }
    std::array<std::uint8_t, kGcmTag> tag{};
    std::copy(body.end() - kGcmTag, body.end(), tag.begin());
    body.resize(body_len);
    TVR_TRY_VOID(gcm.check(tag));
    return std::pair<Kind, Bytes>{static_cast<Kind>(kind), std::move(body)};
  }
};

namespace {

Result<Bytes> expect_kind(Result<std::pair<Kind, Bytes>> frame, Kind want) {
  if (!frame) return Unexpected(std::move(frame).error());
  if (frame->first != want) {
    return protocol(frame->first == kEnd ? "protected stream ended early"
                                         : "protected frame of the wrong kind");
  }
  return std::move(frame->second);
}

}  // namespace

Result<void> write_frame(ByteStream& stream, ByteView payload) {
  if (payload.size() > kMaxFrameLen) return protocol("frame too large");
  const auto len = be32(static_cast<std::uint32_t>(payload.size()));
  const ByteView frame[] = {len, payload};
  return stream.write_all_vectored(frame);
}

Result<Bytes> read_frame_capped(ByteStream& stream, std::uint64_t cap) {
  TVR_TRY(const std::uint32_t n, read_length(stream));
  TVR_TRY_VOID(check_capped(n, cap));
  return read_body(stream, n);
}

Result<void> write_frame_within(ByteStream& stream, ByteView payload, const FrameCap& cap) {
  if (payload.size() > cap.bytes) return protocol(cap.writer_refusal);
  return write_frame(stream, payload);
}

Result<Bytes> read_frame_within(ByteStream& stream, const FrameCap& cap) {
  TVR_TRY(const std::uint32_t n, read_length(stream));
  TVR_TRY_VOID(check_within(n, cap));
  return read_body(stream, n);
}

FrameChannel::FrameChannel(ByteStream& stream) : stream_(&stream) {}
FrameChannel::~FrameChannel() = default;
FrameChannel::FrameChannel(FrameChannel&&) noexcept = default;
FrameChannel& FrameChannel::operator=(FrameChannel&&) noexcept = default;

void FrameChannel::protect(SessionKeys keys) {
  protection_ = std::make_unique<Protection>(
      Protection{{std::move(keys.send), 0}, {std::move(keys.receive), 0}});
}

bool FrameChannel::is_protected() const {
  return protection_ != nullptr;
}

Result<void> FrameChannel::write_frame(ByteView payload) {
  if (!protection_) return lan::write_frame(*stream_, payload);
  if (payload.size() > kMaxFrameLen) return protocol("frame too large");
  return protection_->write(*stream_, kSealed, payload);
}

Result<void> FrameChannel::write_frame(ByteView payload, const FrameCap& cap) {
  if (payload.size() > cap.bytes) return protocol(cap.writer_refusal);
  return write_frame(payload);
}

Result<Bytes> FrameChannel::read_frame_capped(std::uint64_t cap) {
  if (!protection_) return lan::read_frame_capped(*stream_, cap);
  return expect_kind(
      protection_->read(*stream_, [cap](std::uint64_t n) { return check_capped(n, cap); }),
      kSealed);
}

Result<Bytes> FrameChannel::read_frame(const FrameCap& cap) {
  if (!protection_) return read_frame_within(*stream_, cap);
  return expect_kind(
      protection_->read(*stream_, [&cap](std::uint64_t n) { return check_within(n, cap); }),
      kSealed);
}

Result<void> FrameChannel::write_sealed_payload(ByteView payload) {
  if (!protection_) return lan::write_frame(*stream_, payload);
  if (payload.size() > kMaxFrameLen) return protocol("frame too large");
  return protection_->write(*stream_, kClear, payload);
}

Result<void> FrameChannel::write_frame_then_sealed_payload(ByteView record, ByteView payload) {
  if (record.size() > kMaxFrameLen || payload.size() > kMaxFrameLen) {
    return protocol("frame too large");
  }
  if (protection_) return protection_->write_pair(*stream_, record, payload);
  const auto record_len = be32(static_cast<std::uint32_t>(record.size()));
  const auto payload_len = be32(static_cast<std::uint32_t>(payload.size()));
  const ByteView parts[] = {record_len, record, payload_len, payload};
  return stream_->write_all_vectored(parts);
}

Result<Bytes> FrameChannel::read_sealed_payload(std::uint64_t cap) {
  if (!protection_) return lan::read_frame_capped(*stream_, cap);
  return expect_kind(
      protection_->read(*stream_, [cap](std::uint64_t n) { return check_capped(n, cap); }), kClear);
}

Result<void> FrameChannel::write_end() {
  if (!protection_) return {};
  return protection_->write(*stream_, kEnd, {});
}

namespace {

// A plain stream's end, before or inside a frame, is the end of its frames.
Result<std::optional<Bytes>> plain_frame_or_end(Result<Bytes> frame) {
  if (!frame) {
    if (frame.error().is_io(error::IoKind::UnexpectedEof)) return std::optional<Bytes>();
    return Unexpected(std::move(frame).error());
  }
  return std::optional<Bytes>(std::move(*frame));
}

Result<std::optional<Bytes>> protected_frame_or_end(Result<std::pair<Kind, Bytes>> frame) {
  if (!frame) return Unexpected(std::move(frame).error());
  if (frame->first == kEnd) return std::optional<Bytes>();
  if (frame->first != kSealed) return protocol("protected frame of the wrong kind");
  return std::optional<Bytes>(std::move(frame->second));
}

}  // namespace

Result<std::optional<Bytes>> FrameChannel::read_frame_or_end(const FrameCap& cap) {
  if (!protection_) return plain_frame_or_end(read_frame_within(*stream_, cap));
  return protected_frame_or_end(
      protection_->read(*stream_, [&cap](std::uint64_t n) { return check_within(n, cap); }));
}

Result<std::optional<Bytes>> FrameChannel::read_frame_or_end(std::uint64_t cap) {
  if (!protection_) return plain_frame_or_end(lan::read_frame_capped(*stream_, cap));
  return protected_frame_or_end(
      protection_->read(*stream_, [cap](std::uint64_t n) { return check_capped(n, cap); }));
}

ReceiveBufferReuse::ReceiveBufferReuse() {
  spares().keep();
}
ReceiveBufferReuse::~ReceiveBufferReuse() {
  spares().stop_keeping();
}
void ReceiveBufferReuse::age() {
  spares().age();
}
std::size_t ReceiveBufferReuse::kept_bytes() {
  return spares().bytes();
}

std::shared_ptr<const Bytes> share_received(Bytes bytes) {
  if (bytes.capacity() < kBigFrame) return std::make_shared<const Bytes>(std::move(bytes));
  return std::shared_ptr<const Bytes>(new Bytes(std::move(bytes)), [](const Bytes* held) {
    std::unique_ptr<Bytes> owned(const_cast<Bytes*>(held));
    spares().give(std::move(*owned));
  });
}

Result<void> write_intent(FrameChannel& channel, std::string_view op) {
  return write_capped_json(channel, Intent{std::string(op)}, kIntentCap);
}

Result<Intent> read_intent(FrameChannel& channel) {
  return read_json<Intent>(channel, kIntentCap);
}

}  // namespace tolvarine_core::lan
