// The chunk pipe of the two direct rungs that cross address translators (hole punch, rendezvous
// helper): one QUIC connection (ngtcp2 over GnuTLS) on the UDP socket the rung punched, carrying
// one bidirectional stream. TLS encrypts but proves nothing (the client takes any certificate);
// the Noise handshake that opens the stream authenticates the peer, and chunks stay sealed end
// to end. Each link runs its connection on a thread of its own; the operations below block the
// transfer's thread until that thread has done the work.
//
// Stream frames: a 4-byte big-endian length (at most 64 MiB), then the payload. After the
// handshake: chunks 0x01 | seq (u64 BE) | last | sealed chunk from the initiator, and one
// completion acknowledgement 0x02 from the responder once the file is verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "filesend/noise.hpp"
#include "filesend/transport.hpp"
#include "foundation/relstats.hpp"
#include "lan/udp_socket.hpp"

namespace tolvarine_core::filesend {

inline constexpr std::chrono::milliseconds kQuicSetupLimit{10'000};
inline constexpr std::uint64_t kMaxQuicFrame = 67'108'864;

struct QuicTuning {
  std::uint64_t receive_window = 8'388'608;  // per stream and per connection, at most 128 MiB
  std::chrono::milliseconds idle_timeout{12'000};
  std::chrono::milliseconds keep_alive{3'000};  // keeps translators' mappings open while idle
  bool bbr = true;
  bool mtu_discovery = true;
};

class QuicLink;

class QuicTransport final : public Transport {
 public:
  struct Options {
    QuicTuning tuning;
    std::chrono::milliseconds setup_limit = kQuicSetupLimit;
    // Reads after the handshake: a peer that stops sending fails the transfer instead of
    // holding it for ever.
    std::chrono::milliseconds read_limit{60'000};
    std::chrono::milliseconds ack_limit{30'000};
    relstats::Counters* counters = nullptr;  // link statistics after the completion exchange
  };

  // Dials `peer` from `socket` and runs the Noise initiator against `expected_peer`.
  static Result<std::unique_ptr<QuicTransport>> connect_initiator(lan::UdpSocket socket,
                                                                  const lan::SocketAddr& peer,
                                                                  noise::ByteView local_private,
                                                                  noise::ByteView expected_peer,
                                                                  Options options);
  struct Accepted {
    std::unique_ptr<QuicTransport> transport;
    noise::PublicKey initiator_key{};
  };
  // Accepts connections on `socket` until the set-up limit and keeps the first whose Noise key
  // is `expected` (any valid key when absent); a stranger that comes first is closed with
  // "handshake failed" and the wait goes on, so it cannot fail the rung for the real peer.
  static Result<Accepted> accept_responder(lan::UdpSocket socket, noise::ByteView local_private,
                                           std::optional<noise::PublicKey> expected,
                                           Options options);

  ~QuicTransport() override;
  QuicTransport(const QuicTransport&) = delete;
  QuicTransport& operator=(const QuicTransport&) = delete;

  // More than `kMaxSealedChunk` bytes fail with `TransferTooLarge`, nothing written.
  Result<void> put_chunk(std::uint64_t seq, bool last,
                         std::span<const std::uint8_t> sealed) override;
  Result<ChunkFetch> get_chunk(std::uint64_t seq) override;
  // Initiator: ends its side, waits for the acknowledgement, closes with "complete".
  Result<void> finish() override;
  // Responder: acknowledges, ends its side, waits a little for the sender's close.
  Result<void> complete_receive() override;

  bool initiator() const { return initiator_; }
  // The reason the peer closed the connection with ("complete", "handshake failed"), once it has.
  std::optional<std::string> peer_close_reason() const;
  // The path's smoothed round trip in whole milliseconds.
  std::uint64_t rtt_ms() const;

 private:
  QuicTransport(std::unique_ptr<QuicLink> link, bool initiator, Options options);
  void record_stats(bool completed);

  std::unique_ptr<QuicLink> link_;
  bool initiator_;
  Options options_;
};

// Frames on a link's stream (exposed for tests of the frame limits).
Result<void> write_qframe(lan::ByteStream& stream, std::span<const std::uint8_t> payload);
Result<std::vector<std::uint8_t>> read_qframe(lan::ByteStream& stream);
// A chunk frame's payload: 0x01, the sequence number, the last flag, the sealed chunk. Nine bytes
// or fewer or another kind are "bad quic frame", another number "quic chunk seq mismatch".
Result<ChunkFetch> parse_chunk_frame(std::vector<std::uint8_t> frame, std::uint64_t seq);

}  // namespace tolvarine_core::filesend
