// One chunk frame:  offset 0   4  n = 10 + chunk, big-endian (the plain LAN frame's length)
//                          4   1  0x01
//                          5   8  seq, big-endian
//                         13   1  last: 1 or 0
//                         14   .. the sealed chunk
#include <array>
#include <utility>

#include "filesend/transport.hpp"
#include "lan/frame.hpp"

namespace tolvarine_core::filesend {
namespace {

constexpr std::uint8_t kChunkKind = 0x01;
constexpr std::size_t kPrefix = 10;  // kind, seq, last
static_assert(LanTransport::kFrameCap == kMaxSealedChunk + kPrefix);
static_assert(LanTransport::kFrameCap <= lan::kMaxFrameLen);

void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
  }
}

std::uint64_t get_be64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

Unexpected<Error> protocol(std::string text) {
  return fail(Case::LanProtocol, std::move(text));
}

// The frame layer's refusals of a frame over the cap: `TooLarge` over `kFrameCap`, and
// "oversized frame" over the general frame limit (which is also over `kFrameCap`).
bool frame_over_cap(const Error& e) {
  return e.code() == Case::TooLarge ||
         (e.code() == Case::LanProtocol && e.context().empty() && e.text() == "oversized frame");
}

}  // namespace

Result<void> LanTransport::put_chunk(std::uint64_t seq, bool last,
                                     std::span<const std::uint8_t> sealed) {
  if (sealed.size() > kMaxSealedChunk) return fail(Case::TransferTooLarge);
  // The frame `lan::write_frame` would make of prefix + chunk, gathered from three parts so the
  // chunk is never copied (frame.hpp has no writer of one frame from several parts).
  std::array<std::uint8_t, 4> length{};
  put_be(length.data(), kPrefix + sealed.size(), 4);
  std::array<std::uint8_t, kPrefix> prefix{};
  prefix[0] = kChunkKind;
  put_be(prefix.data() + 1, seq, 8);
  prefix[9] = last ? 1 : 0;
  const lan::ByteView parts[] = {length, prefix, sealed};
  return stream_->write_all_vectored(parts);
}

Result<ChunkFetch> LanTransport::get_chunk(std::uint64_t seq) {
  auto frame = lan::read_frame_capped(*stream_, kFrameCap);
  if (!frame) {
    if (frame_over_cap(frame.error())) return fail(Case::TransferTooLarge);
    return Unexpected(std::move(frame).error());
  }
  lan::Bytes payload = std::move(frame).value();
  if (payload.size() < kPrefix || payload[0] != kChunkKind) return protocol("bad lan frame");
  if (get_be64(payload.data() + 1) != seq) return protocol("lan chunk seq mismatch");
  // The last flag (byte 9) is not read: the sealed chunk itself says whether it is the last.
  // The prefix is cut off in place, so the chunk gets no second buffer.
  payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(kPrefix));
  return ChunkFetch{ChunkFetch::Kind::Data, std::move(payload)};
}

}  // namespace tolvarine_core::filesend
