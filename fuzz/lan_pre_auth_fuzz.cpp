// What a host without the vault key can send before it is authenticated: the first frame of a
// connection (and what follows a Hello), or the answer to our Hello. Whatever the bytes, the
// answering side must refuse without writing anything unless the first frame was a Hello (then
// exactly one Challenge), must hand back only checked pairing requests, and neither side may
// ever authenticate a peer that cannot make the proofs.
//   byte 0   bit 0: we dial (the rest answers our Hello) or we answer (the rest is the first frame)
//   rest     the stream our side reads
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <variant>

#include "lan/handshake.hpp"
#include "lan/memory_stream_test_support.hpp"
#include "lan/pre_auth.hpp"
#include "lan/wire_checks.hpp"

namespace {

using namespace tolvarine_core;
using namespace tolvarine_core::lan;

void require(bool ok) {
  if (!ok) std::abort();
}

using testing::MemoryStream;

// Fixed nonces keep a run reproducible; the proofs stay out of reach all the same.
class FixedRandom final : public base::RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override {
    std::memset(out.data(), 0x42, out.size());
    return {};
  }
};

const LanAuthKey& fuzz_key() {
  static const LanAuthKey key{crypto::Key(std::array<std::uint8_t, 32>{1, 2, 3})};
  return key;
}

// The frames in `bytes`, which our side wrote whole.
std::size_t frames_in(const Bytes& bytes) {
  std::size_t at = 0, count = 0;
  while (at < bytes.size()) {
    require(bytes.size() - at >= 4);
    const std::uint32_t n = (std::uint32_t{bytes[at]} << 24) |
                            (std::uint32_t{bytes[at + 1]} << 16) |
                            (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
    require(bytes.size() - at - 4 >= n);
    at += 4 + n;
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool we_dial = (data[0] & 1) != 0;
  MemoryStream stream(ByteView(data + 1, size - 1));
  FrameChannel channel(stream);
  FixedRandom random;

  if (we_dial) {
    auto peer = initiator_handshake(channel, fuzz_key(), "fuzz-init", "Fuzz", std::nullopt, random);
    require(!peer);
    require(frames_in(stream.written()) == 1);  // our Hello, never an AuthProof
    return 0;
  }

  auto outcome = accept_pre_auth_or_handshake(channel, fuzz_key(), "fuzz-resp", "Fuzz", random);
  const std::size_t written = frames_in(stream.written());
  require(written <= 1);  // at most the Challenge
  if (!outcome) return 0;
  require(written == 0);
  require(std::holds_alternative<PairRequested>(*outcome));  // no proof, no peer
  const PairRequest& request = std::get<PairRequested>(*outcome).request;
  require(request.tag == "pair_request");
  require(check_pair_request_mesh_id(request.joiner_mesh_id).has_value());
  require(request.joiner_name.size() <= kPairRequestNameMax);
  require(bound_pair_request_name(request.joiner_name) == request.joiner_name);
  return 0;
}
