/*
 * Tests for the transport that carries sealed chunks over a plain LAN stream, one length-prefixed
 * frame per chunk. In-memory streams check the exact bytes written and how hand-made frames are
 * judged; a pipe with byte counters shows what was sent or left unread. The last test runs whole
 * transfers over a loopback TCP connection in both directions, with the sender on its own thread.
 * Sender and receiver must name the same seq for each chunk, since the receiver is told which one
 * to expect and refuses another.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "filesend/transport.hpp"
#include "lan/frame.hpp"
#include "lan/memory_stream_test_support.hpp"
#include "lan/pipe_test_support.hpp"
#include "lan/socket.hpp"

namespace tolvarine_core::filesend {
namespace {

using namespace std::chrono_literals;
using lan::Bytes;
using lan::ByteView;
using lan::testing::MemoryStream;
using lan::testing::Pipe;

// A stream the test keeps while the transport owns this handle to it.
class Borrowed final : public lan::ByteStream {
 public:
  // Holds a plain reference, so the inner stream must outlive the transport that owns this handle.
  explicit Borrowed(lan::ByteStream& inner) : inner_(inner) {}
  Result<void> write_all(ByteView bytes) override { return inner_.write_all(bytes); }
  // Passed on as one gathered call, so the inner stream sees the parts just as put_chunk handed
  // them over.
  Result<void> write_all_vectored(std::span<const ByteView> parts) override {
    return inner_.write_all_vectored(parts);
  }
  Result<void> read_exact(std::span<std::uint8_t> out) override { return inner_.read_exact(out); }

 private:
  lan::ByteStream& inner_;
};

// The transport owns only the thin wrapper; the test can go on reading counters and written bytes
// from its own stream.
LanTransport over(lan::ByteStream& stream) {
  return LanTransport(std::make_unique<Borrowed>(stream));
}

// Seed 1 gives 7, 138, 13 and so on. Another seed shifts every byte by 7 per step, so chunks with
// neighbouring seeds differ at each position.
Bytes pattern(std::size_t size, std::uint64_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + seed * 7);
  return out;
}

// One plain LAN frame around `payload`, as the frame layer writes it.
Bytes frame_of(ByteView payload) {
  MemoryStream out({});
  EXPECT_TRUE(lan::write_frame(out, payload));
  return out.written();
}

// A chunk payload: kind, seq big-endian, last flag, body.
Bytes chunk_payload(std::uint8_t kind, std::uint64_t seq, std::uint8_t last, ByteView body) {
  Bytes p{kind};
  // Shifts by 56 first and by 0 last, which puts the highest byte in front. Built apart from the
  // transport's own encoder, so a fault there is not copied here.
  for (int i = 7; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
  p.push_back(last);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

TEST(LanTransport, AChunkFrameIsExactlyItsLengthItsPrefixAndTheChunk) {
  MemoryStream stream({});
  LanTransport lan = over(stream);
  const Bytes chunk{0xaa, 0xbb, 0xcc};
  // Eight different bytes in seq, so a swapped or dropped one changes the frame.
  ASSERT_TRUE(lan.put_chunk(0x0102030405060708ULL, true, chunk));
  const Bytes expected{0x00, 0x00, 0x00, 0x0d,                          // 10 + 3
                       0x01,                                            // kind
                       0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // seq
                       0x01,                                            // last
                       0xaa, 0xbb, 0xcc};
  EXPECT_EQ(stream.written(), expected);

  ASSERT_TRUE(lan.put_chunk(9, false, {}));
  const Bytes second{0, 0, 0, 10, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0};
  // Skips the first frame, 4 + 10 + 3 = 17 bytes, because the stream keeps everything written so
  // far.
  EXPECT_EQ(Bytes(stream.written().begin() + static_cast<std::ptrdiff_t>(expected.size()),
                  stream.written().end()),
            second);
}

TEST(LanTransport, AFullChunkGoesAndOneByteMoreIsRefusedUnwritten) {
  const Bytes full = pattern(kMaxSealedChunk, 1);
  Pipe pipe;
  LanTransport sender = over(pipe.a);

  ASSERT_TRUE(sender.put_chunk(3, true, full));
  // Four length bytes, ten prefix bytes and the chunk, with nothing added around them.
  EXPECT_EQ(pipe.a.bytes_written(), 4 + 10 + kMaxSealedChunk);
  LanTransport receiver = over(pipe.b);
  auto got = receiver.get_chunk(3);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->kind, ChunkFetch::Kind::Data);
  EXPECT_EQ(got->bytes, full);

  const Bytes over_by_one = pattern(kMaxSealedChunk + 1, 2);
  const auto refused = sender.put_chunk(4, false, over_by_one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error(Case::TransferTooLarge));
  // The count has not moved, so the refusal came before even the length went out. A partial frame
  // would leave the peer waiting for the rest.
  EXPECT_EQ(pipe.a.bytes_written(), 4 + 10 + kMaxSealedChunk);
  EXPECT_EQ(pipe.a.unread_by_peer(), 0u);
}

TEST(LanTransport, TheBytesAreWhatWriteFrameMakesOfPrefixAndChunk) {
  MemoryStream stream({});
  LanTransport lan = over(stream);
  const Bytes chunk = pattern(1000, 5);
  ASSERT_TRUE(lan.put_chunk(77, false, chunk));
  // put_chunk builds its frame itself instead of calling the frame layer; this comparison keeps
  // the two in step.
  EXPECT_EQ(stream.written(), frame_of(chunk_payload(1, 77, 0, chunk)));
}

TEST(LanTransport, WriteErrorsComeBackAsTheyAre) {
  Pipe pipe;
  // With the reading end closed the write must fail, and the stream's own error has to come
  // through unchanged.
  pipe.b.close();
  LanTransport lan = over(pipe.a);
  const auto put = lan.put_chunk(0, true, pattern(10, 0));
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().is_io(error::IoKind::BrokenPipe)) << put.error();
}

TEST(LanTransport, ReadsOneFrameAndJudgesItsPrefix) {
  struct Row {
    const char* name;
    Bytes input;
    std::uint64_t expected_seq;
    std::optional<Error> error;  // nullopt: Data with `bytes`
    Bytes bytes;
  };
  const Bytes body = pattern(33, 9);
  const Error bad(Case::LanProtocol, "bad lan frame");
  const Error mismatch(Case::LanProtocol, "lan chunk seq mismatch");
  const Error eof = Error::io(error::IoError::of(error::IoKind::UnexpectedEof, "end of input"));
  // Nine bytes fall one short of the prefix and count as a bad frame, while ten are a valid empty
  // chunk. The row with another top byte would pass if only the low part of seq were compared. The
  // cut frame announces 20 bytes but brings 3, so the read fails before kind or seq is looked at.
  const Row rows[] = {
      {"a chunk", frame_of(chunk_payload(1, 4, 0, body)), 4, std::nullopt, body},
      {"the last flag is not examined", frame_of(chunk_payload(1, 4, 7, body)), 4, {}, body},
      {"ten bytes: an empty chunk", frame_of(chunk_payload(1, 4, 1, {})), 4, {}, {}},
      {"nine bytes", frame_of(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 4}), 4, bad, {}},
      {"an empty frame", frame_of(Bytes{}), 0, bad, {}},
      {"kind 0", frame_of(chunk_payload(0, 4, 0, body)), 4, bad, {}},
      {"kind 2", frame_of(chunk_payload(2, 4, 0, body)), 4, bad, {}},
      {"seq 5 when 4 is expected", frame_of(chunk_payload(1, 5, 0, body)), 4, mismatch, {}},
      {"seq 3 when 4 is expected", frame_of(chunk_payload(1, 3, 0, body)), 4, mismatch, {}},
      {"another top byte", frame_of(chunk_payload(1, (1ULL << 56) | 4, 0, body)), 4, mismatch, {}},
      {"no frame at all", {}, 0, eof, {}},
      {"a frame cut short", Bytes{0, 0, 0, 20, 1, 0, 0}, 0, eof, {}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryStream stream(row.input);
    LanTransport lan = over(stream);
    auto got = lan.get_chunk(row.expected_seq);
    if (row.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *row.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->kind, ChunkFetch::Kind::Data);
      EXPECT_EQ(got->bytes, row.bytes);
    }
    // The receiving side answers nothing, not even when it refuses a frame.
    EXPECT_TRUE(stream.written().empty());
  }
}

TEST(LanTransport, AFrameOfExactlyTheCapIsAFullChunk) {
  const Bytes full = pattern(kMaxSealedChunk, 3);
  const Bytes input = frame_of(chunk_payload(1, 0, 1, full));
  // Makes sure the input really sits on the limit; the row one byte over it belongs to the next
  // test.
  ASSERT_EQ(input.size(), 4 + LanTransport::kFrameCap);
  MemoryStream stream(input);
  LanTransport lan = over(stream);
  auto got = lan.get_chunk(0);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->bytes, full);
}

// Refused from the header alone: the body stays on the stream, never read or allocated.
TEST(LanTransport, AFrameOverTheCapIsTooLargeFromItsHeader) {
  struct Row {
    const char* name;
    std::uint32_t length;
  };
  const Row rows[] = {
      {"one byte over the cap", static_cast<std::uint32_t>(LanTransport::kFrameCap + 1)},
      {"over the frame layer's own limit", lan::kMaxFrameLen + 1},
      {"the largest length", 0xffffffffu},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pipe pipe;
    // Written by hand so that the announced length need not match the 110 bytes that follow.
    Bytes header{static_cast<std::uint8_t>(row.length >> 24),
                 static_cast<std::uint8_t>(row.length >> 16),
                 static_cast<std::uint8_t>(row.length >> 8), static_cast<std::uint8_t>(row.length)};
    const Bytes some_body = chunk_payload(1, 0, 0, pattern(100, 4));
    ASSERT_TRUE(pipe.a.write_all(header));
    ASSERT_TRUE(pipe.a.write_all(some_body));
    LanTransport lan = over(pipe.b);
    auto got = lan.get_chunk(0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error(Case::TransferTooLarge));
    // All 110 bytes are still waiting, so exactly the four length bytes were taken.
    EXPECT_EQ(pipe.a.unread_by_peer(), some_body.size());
  }
}

TEST(LanTransport, FinishAndCompleteReceiveSendNothingAndKeepNoChunks) {
  Pipe pipe;
  LanTransport lan = over(pipe.a);
  EXPECT_TRUE(lan.finish());
  EXPECT_TRUE(lan.complete_receive());
  EXPECT_EQ(pipe.a.bytes_written(), 0u);
  EXPECT_FALSE(lan.keeps_chunks());
}

struct Chunk {
  std::uint64_t seq;
  bool last;
  Bytes bytes;
};

// Chunks of several sizes, full ones among them, each with its own bytes.
std::vector<Chunk> chunks_for(std::uint64_t seed) {
  // The order makes a kept buffer shrink from full to 1 and to 0, then grow to full again; stale
  // bytes or a stale length from the chunk before would show.
  const std::size_t sizes[] = {kMaxSealedChunk, 1, 0, kMaxSealedChunk, 65'537, kMaxSealedChunk};
  std::vector<Chunk> out;
  std::uint64_t seq = 0;
  for (const std::size_t size : sizes) {
    // Adding seq to the seed gives full chunks different contents, so one delivered in place of
    // another is noticed.
    out.push_back({seq, false, pattern(size, seed + seq)});
    ++seq;
  }
  out.back().last = true;
  return out;
}

// How the receiver takes each chunk: a fetch of its own, or, as the receive loop does, into one
// fetch whose buffer it keeps, so that a chunk shorter or longer than the last one must come out
// exactly as sent.
enum class Into { Fresh, Kept };

// The sender on a thread of its own puts every chunk; the receiver gets them in order.
void send_and_receive(LanTransport& sender, LanTransport& receiver,
                      const std::vector<Chunk>& chunks, Into into) {
  // Written by the sending thread and read here only after join, which is why it needs no lock.
  Result<void> sent;
  // Sending from the same thread could block for good once the socket buffers fill, as nobody
  // would be reading.
  std::thread writer([&] {
    for (const Chunk& c : chunks) {
      sent = sender.put_chunk(c.seq, c.last, c.bytes);
      // Stops at the first failure so that no later result replaces the error.
      if (!sent) return;
    }
    sent = sender.finish();
  });
  ChunkFetch kept;
  for (const Chunk& c : chunks) {
    SCOPED_TRACE(c.seq);
    ChunkFetch got;
    if (into == Into::Kept) {
      auto filled = receiver.get_chunk_into(c.seq, kept);
      ASSERT_TRUE(filled) << filled.error();
      // A copy, not a move: `kept` must hold on to its buffer for the next chunk.
      got = kept;
    } else {
      auto fetched = receiver.get_chunk(c.seq);
      ASSERT_TRUE(fetched) << fetched.error();
      got = std::move(*fetched);
    }
    EXPECT_EQ(got.kind, ChunkFetch::Kind::Data);
    EXPECT_EQ(got.bytes.size(), c.bytes.size());
    // Compared as a plain bool, so a mismatch does not print both chunks byte by byte.
    EXPECT_TRUE(got.bytes == c.bytes);
  }
  writer.join();
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(receiver.complete_receive());
}

TEST(LanTransport, FullChunksCrossARealLoopbackConnectionBothWaysInOrder) {
  // Port 0 lets the system choose a free port; local_addr then tells which one to dial.
  auto listener = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
  ASSERT_TRUE(listener) << listener.error();
  auto at = listener->local_addr();
  ASSERT_TRUE(at) << at.error();
  // Connecting before accepting works in one thread because the kernel completes the TCP handshake
  // for a listening socket.
  auto client = lan::TcpStream::connect(*at, 5s);
  ASSERT_TRUE(client) << client.error();
  auto server = listener->accept_within(5s);
  ASSERT_TRUE(server) << server.error();
  // A result without an error can still hold no connection, so both layers are checked.
  ASSERT_TRUE(server->has_value());
  // A transfer that stops must fail the test, not hang it.
  ASSERT_TRUE(client->set_read_timeout(20s));
  ASSERT_TRUE((*server)->set_read_timeout(20s));
  ASSERT_TRUE(client->set_write_timeout(20s));
  ASSERT_TRUE((*server)->set_write_timeout(20s));

  // The streams move into the transports here, so their timeouts had to be set before.
  LanTransport a(std::make_unique<lan::TcpStream>(std::move(*client)));
  LanTransport b(std::make_unique<lan::TcpStream>(std::move(**server)));

  {
    SCOPED_TRACE("a to b");
    send_and_receive(a, b, chunks_for(1), Into::Fresh);
  }
  {
    SCOPED_TRACE("b to a, into one kept buffer");
    // Runs on the same connection with seq starting at 0 again, which works because the transport
    // keeps no count of its own between chunks.
    send_and_receive(b, a, chunks_for(2), Into::Kept);
  }

  // A chunk out of its place is refused by the receiver.
  Result<void> sent;
  std::thread writer([&] { sent = a.put_chunk(7, false, pattern(kMaxSealedChunk, 3)); });
  // Has to come last: the mismatch is found in the prefix, so the chunk's body stays unread and
  // the connection holds no clean frame start any more.
  auto skipped = b.get_chunk(6);
  writer.join();
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), Error(Case::LanProtocol, "lan chunk seq mismatch"));
}

}  // namespace
}  // namespace tolvarine_core::filesend
