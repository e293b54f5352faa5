// LAN frames arrive from any host on the network. Reading must stop cleanly at any bytes, never
// hand back a payload over the cap, never read past the input, and what a channel writes in
// either mode must read back as written.
//   byte 0   bit 0 protected, bits 1-3 the cap, bit 4 sealed payloads, bit 5 the mode cap
//   rest     the stream a reader meets (and, for the round trip, the payload)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lan/frame.hpp"
#include "lan/memory_stream_test_support.hpp"

namespace {

using namespace tolvarine_core;
using namespace tolvarine_core::lan;

void require(bool ok) {
  if (!ok) std::abort();
}

using testing::MemoryStream;

// Up to 1 MiB: a reader allocates what a length under its cap announces, and 64 MiB per input
// would slow the search a hundredfold. Lengths over the frame limit are met under every cap.
constexpr std::uint64_t kCaps[] = {
    0, 16, 100, kPreAuthFrameCap, kModeFrameCap, kEventFrameCap, kJoinerSeenFrameCap, 1u << 20};

crypto::Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return crypto::Key(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool protect = (data[0] & 1) != 0;
  const std::uint64_t cap = kCaps[(data[0] >> 1) & 7];
  const ByteView rest(data + 1, size - 1);

  MemoryStream in(rest);
  FrameChannel reader(in);
  if (protect) reader.protect(SessionKeys{key_of(2), key_of(1)});
  // Bit 4: the reads are of sealed payloads; bit 5: under the mode exchange's own cap.
  const bool sealed = (data[0] & 0x10) != 0;
  const bool own_cap = !sealed && (data[0] & 0x20) != 0;
  for (int i = 0; i < 8; ++i) {
    Result<Bytes> frame = sealed    ? reader.read_sealed_payload(cap)
                          : own_cap ? reader.read_frame(kModeCap)
                                    : reader.read_frame_capped(cap);
    if (!frame) break;
    require(frame->size() <= (own_cap ? kModeFrameCap : cap));
  }
  if (!protect) {
    MemoryStream plain(rest);
    for (int i = 0; i < 8; ++i) {
      auto frame = read_frame_capped(plain, cap);
      if (!frame) break;
      require(frame->size() <= cap);
    }
  }

  // Round trip of the input as one payload of each kind.
  MemoryStream sink({});
  FrameChannel writer(sink);
  if (protect) writer.protect(SessionKeys{key_of(1), key_of(2)});
  require(writer.write_frame(rest).has_value());
  require(writer.write_sealed_payload(rest).has_value());
  require(writer.write_end().has_value());
  MemoryStream back(sink.written());
  FrameChannel again(back);
  if (protect) again.protect(SessionKeys{key_of(2), key_of(1)});
  auto one = again.read_frame_capped(kMaxFrameLen);
  require(one && Bytes(rest.begin(), rest.end()) == *one);
  auto two = again.read_sealed_payload(kMaxFrameLen);
  require(two && Bytes(rest.begin(), rest.end()) == *two);
  auto end = again.read_frame_or_end(kMaxFrameLen);
  require(end && !end->has_value());
  return 0;
}
