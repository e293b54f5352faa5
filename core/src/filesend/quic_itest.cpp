// The QUIC link on loopback: a whole sealed file from initiator to responder with the completion
// exchange, odd frames through a small window, the Noise authentication inside the stream (a
// wrong key, a stranger who comes first), the set-up limits, a peer that stops mid-file, and the
// frame limits.
#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <thread>

#include "base/random.hpp"
#include "filesend/chunks.hpp"
#include "filesend/noise_test_support.hpp"
#include "filesend/quic.hpp"
#include "lan/memory_stream_test_support.hpp"

namespace tolvarine_core::filesend {
namespace {

using error::Case;
using lan::SocketAddr;
using lan::UdpSocket;
using namespace std::chrono_literals;

using test_keys::fresh_keys;
using test_keys::Keys;

UdpSocket bound() {
  auto s = UdpSocket::bind(SocketAddr::loopback_v4(0));
  EXPECT_TRUE(s);
  return std::move(*s);
}

QuicTransport::Options quick(std::chrono::milliseconds setup = kQuicSetupLimit) {
  QuicTransport::Options o;
  o.setup_limit = setup;
  return o;
}

struct Pair {
  Keys sender = fresh_keys(), receiver = fresh_keys();
  std::unique_ptr<QuicTransport> out, in;
  noise::PublicKey learned{};
};

// A connected pair; the responder expects the sender's key.
Pair connected(QuicTransport::Options options = quick(), relstats::Counters* counters = nullptr) {
  Pair p;
  options.counters = counters;
  UdpSocket rs = bound();
  const SocketAddr at = *rs.local_addr();
  auto accepting = std::async(std::launch::async, [&, options] {
    return QuicTransport::accept_responder(std::move(rs), p.receiver.secret, p.sender.pub, options);
  });
  auto dialled =
      QuicTransport::connect_initiator(bound(), at, p.sender.secret, p.receiver.pub, options);
  auto accepted = accepting.get();
  EXPECT_TRUE(dialled) << dialled.error().text();
  EXPECT_TRUE(accepted) << accepted.error().text();
  if (dialled && accepted) {
    p.out = std::move(*dialled);
    p.in = std::move(accepted->transport);
    p.learned = accepted->initiator_key;
  }
  return p;
}

TEST(QuicLink, MovesASealedFileAndClosesWithComplete) {
  relstats::Counters counters;
  Pair p = connected(quick(), &counters);
  ASSERT_TRUE(p.out && p.in);
  EXPECT_EQ(p.learned, p.sender.pub);

  // 40 MB of random bytes, sealed chunk by chunk as a transfer seals them.
  std::vector<std::uint8_t> file(40'000'000);
  randombytes_buf(file.data(), file.size());
  std::array<std::uint8_t, 32> key{};
  randombytes_buf(key.data(), key.size());
  auto sealer = ChunkCipher::with_random_prefix(key, base::system_random());
  ASSERT_TRUE(sealer);
  auto opener = ChunkCipher::open(key, sealer->prefix());
  ASSERT_TRUE(opener);
  const std::uint64_t chunks = (file.size() + kChunkSize - 1) / kChunkSize;

  std::vector<std::uint8_t> received;
  auto receiving = std::async(std::launch::async, [&]() -> Result<void> {
    for (std::uint64_t seq = 0; seq < chunks; ++seq) {
      TVR_TRY(ChunkFetch got, p.in->get_chunk(seq));
      TVR_TRY(auto plain, opener->decrypt_chunk(seq, seq + 1 == chunks, got.bytes));
      received.insert(received.end(), plain.begin(), plain.end());
    }
    return p.in->complete_receive();
  });
  for (std::uint64_t seq = 0; seq < chunks; ++seq) {
    const std::size_t from = seq * kChunkSize;
    const std::size_t n = std::min(kChunkSize, file.size() - from);
    auto sealed = sealer->encrypt_chunk(seq, seq + 1 == chunks, std::span(file).subspan(from, n));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(p.out->put_chunk(seq, seq + 1 == chunks, *sealed));
  }
  const auto finished = p.out->finish();
  const auto completed = receiving.get();
  ASSERT_TRUE(completed) << completed.error().user_message();
  ASSERT_TRUE(finished) << finished.error().user_message();
  EXPECT_TRUE(received == file);
  EXPECT_EQ(p.in->peer_close_reason(), std::optional<std::string>("complete"));
  // Both sides recorded the link after the completion exchange.
  EXPECT_EQ(counters.value(relstats::Counter::quic_idle_timeouts), 0u);
  const auto rtt = counters.value(relstats::Counter::quic_rtt_ms_last);
  EXPECT_TRUE(rtt == p.out->rtt_ms() || rtt == p.in->rtt_ms()) << rtt;
}

TEST(QuicLink, OddFramesThroughASmallWindowArriveWholeAndInOrder) {
  // A window far smaller than the frames, frame sizes that never line up with packets, and a
  // reader that starts late: bytes wait for the reader, go straight into its buffer, and the
  // window reopens as it reads. The time limits stay well short of the keep-alive, so a window
  // that is not given back fails the read instead of being rescued by another packet.
  QuicTransport::Options o = quick();
  o.tuning.receive_window = 65'536;
  o.tuning.keep_alive = 60'000ms;
  o.tuning.idle_timeout = 20'000ms;
  o.read_limit = 5'000ms;
  o.ack_limit = 5'000ms;
  Pair p = connected(o);
  ASSERT_TRUE(p.out && p.in);
  std::vector<std::vector<std::uint8_t>> frames;
  std::uint32_t size = 1;
  for (int i = 0; i < 120; ++i) {
    size = (size * 7919 + 104'729) % 300'007;  // up to about 300 KB, mixed
    std::vector<std::uint8_t> f(size);
    for (std::size_t b = 0; b < f.size(); ++b) f[b] = static_cast<std::uint8_t>(b * 31 + i);
    frames.push_back(std::move(f));
  }
  const std::size_t early = 10;  // put before the reader starts: more than the window
  for (std::size_t seq = 0; seq < early; ++seq) {
    ASSERT_TRUE(p.out->put_chunk(seq, false, frames[seq]));
  }
  auto receiving = std::async(std::launch::async, [&]() -> Result<void> {
    for (std::size_t seq = 0; seq < frames.size(); ++seq) {
      TVR_TRY(ChunkFetch got, p.in->get_chunk(seq));
      if (got.bytes != frames[seq]) return fail(Case::LanProtocol, "frame " + std::to_string(seq));
    }
    return p.in->complete_receive();
  });
  Result<void> sent;
  for (std::size_t seq = early; seq < frames.size() && sent; ++seq) {
    sent = p.out->put_chunk(seq, seq + 1 == frames.size(), frames[seq]);
  }
  if (sent) sent = p.out->finish();
  // The reader's error first: a stalled reader leaves the writer to the idle limit.
  const auto received = receiving.get();
  ASSERT_TRUE(received) << received.error().text();
  ASSERT_TRUE(sent) << sent.error().text();
}

TEST(QuicLink, AResponderWithoutTheExpectedKeyFailsAuthentication) {
  const Keys sender = fresh_keys(), expected = fresh_keys(), impostor = fresh_keys();
  UdpSocket rs = bound();
  const SocketAddr at = *rs.local_addr();
  auto accepting = std::async(std::launch::async, [&] {
    return QuicTransport::accept_responder(std::move(rs), impostor.secret, std::nullopt, quick(2s));
  });
  auto dialled =
      QuicTransport::connect_initiator(bound(), at, sender.secret, expected.pub, quick());
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().code(), Case::AuthFailed) << dialled.error().text();
  const auto accepted = accepting.get();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().code(), Case::AuthFailed) << accepted.error().text();
}

TEST(QuicLink, AStrangerWhoComesFirstDoesNotFailTheRung) {
  const Keys sender = fresh_keys(), receiver = fresh_keys(), stranger = fresh_keys();
  UdpSocket rs = bound();
  const SocketAddr at = *rs.local_addr();
  auto accepting = std::async(std::launch::async, [&] {
    return QuicTransport::accept_responder(std::move(rs), receiver.secret, sender.pub, quick());
  });
  // The stranger holds a valid key and knows ours: it authenticates, and is turned away.
  auto strange =
      QuicTransport::connect_initiator(bound(), at, stranger.secret, receiver.pub, quick());
  if (strange) {
    auto ack = (*strange)->finish();  // the responder closes it instead of acknowledging
    EXPECT_FALSE(ack);
  }
  auto dialled =
      QuicTransport::connect_initiator(bound(), at, sender.secret, receiver.pub, quick());
  ASSERT_TRUE(dialled) << dialled.error().text();
  auto accepted = accepting.get();
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(accepted->initiator_key, sender.pub);
}

TEST(QuicLink, SetUpLimitsEndWithTheirOwnErrors) {
  const Keys a = fresh_keys(), b = fresh_keys();
  // Nobody answers on this socket: it is bound but never read.
  UdpSocket silent = bound();
  auto dialled = QuicTransport::connect_initiator(bound(), *silent.local_addr(), a.secret, b.pub,
                                                  quick(300ms));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().code(), Case::Transport);
  EXPECT_EQ(dialled.error().text(), "quic connect timed out");

  auto accepted = QuicTransport::accept_responder(bound(), a.secret, std::nullopt, quick(300ms));
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().text(), "quic accept timed out");
}

TEST(QuicLink, APeerThatStopsMidFileFailsTheRead) {
  QuicTransport::Options o = quick();
  o.read_limit = 300ms;
  Pair p = connected(o);
  ASSERT_TRUE(p.out && p.in);
  const std::vector<std::uint8_t> sealed(1000, 7);
  ASSERT_TRUE(p.out->put_chunk(0, false, sealed));
  auto first = p.in->get_chunk(0);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->bytes, sealed);
  auto second = p.in->get_chunk(1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), Case::Transport) << second.error().text();
}

TEST(QuicFrames, LimitsAndChunkMessages) {
  // A chunk over the relay's size limit is refused before anything is written.
  Pair p = connected();
  ASSERT_TRUE(p.out);
  const std::vector<std::uint8_t> too_big(kMaxSealedChunk + 1);
  auto refused = p.out->put_chunk(0, true, too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Case::TransferTooLarge);

  // Announcements: exactly 64 MiB is read, one byte more is refused before the payload.
  std::vector<std::uint8_t> wire = {0x04, 0x00, 0x00, 0x01};
  lan::testing::MemoryStream over(wire);
  auto big = read_qframe(over);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "oversized quic frame");

  struct Row {
    std::vector<std::uint8_t> frame;
    std::uint64_t seq;
    const char* error;  // nullptr: Data
  };
  auto chunk = [](std::uint8_t kind, std::uint64_t seq, std::size_t body) {
    std::vector<std::uint8_t> f{kind};
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
    f.push_back(0);
    f.resize(10 + body, 0xab);
    return f;
  };
  auto nine = chunk(0x01, 4, 0);
  nine.resize(9);
  const Row rows[] = {
      {chunk(0x01, 4, 0), 4, nullptr},
      {chunk(0x01, 4, 3), 4, nullptr},
      {nine, 4, "bad quic frame"},
      {chunk(0x02, 4, 3), 4, "bad quic frame"},
      {chunk(0x01, 5, 3), 4, "quic chunk seq mismatch"},
  };
  for (const auto& row : rows) {
    auto got = parse_chunk_frame(row.frame, row.seq);
    if (row.error == nullptr) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->bytes.size(), row.frame.size() - 10);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), Case::LanProtocol);
      EXPECT_EQ(got.error().text(), row.error);
    }
  }
  // Ends of the exchange that belong to the other role do nothing.
  EXPECT_TRUE(p.out->complete_receive());
  EXPECT_TRUE(p.in->finish());
}

}  // namespace
}  // namespace tolvarine_core::filesend
