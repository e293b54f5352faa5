// One chunk frame:  offset 0   4  n = 10 + chunk, big-endian (the plain LAN frame's length)
//                          4   1  0x01
//                          5   8  seq, big-endian
//                         13   1  last: 1 or 0
//                         14   .. the sealed chunk
#include <algorithm>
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

std::uint64_t get_be(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

Unexpected<Error> protocol(std::string text) {
  return fail(Case::LanProtocol, std::move(text));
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
  ChunkFetch out;
  TVR_TRY_VOID(get_chunk_into(seq, out));
  return out;
}

Result<void> LanTransport::get_chunk_into(std::uint64_t seq, ChunkFetch& out) {
  // The frame `lan::read_frame_capped` would read, taken apart as it comes: the chunk goes
  // straight into the caller's buffer, neither allocated again nor moved to drop the prefix.
  std::array<std::uint8_t, 4> length{};
  TVR_TRY_VOID(stream_->read_exact(length));
  const std::uint64_t n = get_be(length.data(), 4);
  // Refused from the header alone: the body is never read or allocated.
  if (n > kFrameCap) return fail(Case::TransferTooLarge);
  std::array<std::uint8_t, kPrefix> prefix{};
  TVR_TRY_VOID(stream_->read_exact(std::span(prefix.data(), std::min<std::size_t>(n, kPrefix))));
  if (n < kPrefix || prefix[0] != kChunkKind) return protocol("bad lan frame");
  if (get_be(prefix.data() + 1, 8) != seq) return protocol("lan chunk seq mismatch");
  // The last flag (byte 9) is not read: the sealed chunk itself says whether it is the last.
  out.kind = ChunkFetch::Kind::Data;
  out.bytes.resize(n - kPrefix);
  return stream_->read_exact(out.bytes);
}

}  // namespace tolvarine_core::filesend
