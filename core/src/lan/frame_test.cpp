/*
 * Tests plain and protected LAN frames by pushing bytes through an in-memory pipe or stream and
 * checking both what arrives and how much is left unread. Most cases write through one end or
 * channel and then read at the other on the same thread, so the order of writes, closes and reads
 * is part of each case. Protected cases keep one counter per direction, so frames have to be read
 * in the order they were sealed, by a channel whose receive key is the sender's send key. Helpers
 * cut a sender's output into whole frames, feed edited bytes to a fresh receiver, or build the
 * expected frame directly with OpenSSL. The last groups check the memory behind big received
 * frames, and bodies handled in pieces.
 */
#include "lan/frame.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "foundation/clip_name.hpp"
#include "lan/clip_exchange.hpp"
#include "lan/memory_stream_test_support.hpp"
#include "lan/pipe_test_support.hpp"
#include "lan/records.hpp"

namespace tolvarine_core::lan {
namespace {

using testing::Pipe;

// The parentheses choose the count-and-value constructor; braces would be taken as a list of
// bytes.
Bytes filled(std::size_t n, std::uint8_t byte = 0x5A) {
  return Bytes(n, byte);
}

// Announces a length without having to send that many bytes, so refusals of huge lengths are cheap
// to provoke. Big-endian: 101 becomes 0, 0, 0, 0x65.
Bytes length_prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// Takes exactly `n` bytes off the stream. A failed read is recorded but does not stop the test,
// because gtest's ASSERT macros cannot be used in a function that returns a value.
Bytes read_all_buffered(testing::PipeEnd& end, std::size_t n) {
  Bytes out(n);
  EXPECT_TRUE(end.read_exact(out));
  return out;
}

std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Compares the text as well as the code: many different refusals share `LanProtocol`, and only the
// text shows which check fired.
void expect_lan_protocol(const Error& e, std::string_view text) {
  EXPECT_EQ(e.code(), Case::LanProtocol) << e;
  EXPECT_EQ(e.text(), text);
}

// A length of zero is a valid frame, not an end or an error. It is the record parser that refuses
// it, as empty text is not JSON.
TEST(LanFrame, EmptyPayloadIsFourZeroBytesAndNoRecord) {
  Pipe pipe;
  ASSERT_TRUE(write_frame(pipe.a, {}));
  EXPECT_EQ(read_all_buffered(pipe.b, 4), (Bytes{0, 0, 0, 0}));

  ASSERT_TRUE(write_frame(pipe.a, {}));
  FrameChannel channel(pipe.b);
  auto intent = read_json<Intent>(channel);
  ASSERT_FALSE(intent);
  EXPECT_EQ(intent.error().code(), Case::Json);
  EXPECT_EQ(pipe.a.unread_by_peer(), 0u);  // the frame is consumed either way
}

// The writer finishes before the reader starts, so the pipe has to hold the whole 64 MiB frame and
// its length.
TEST(LanFrame, AFrameOfTheLimitPassesAndOneByteMoreIsNeverWritten) {
  Pipe pipe;
  const Bytes biggest = filled(kMaxFrameLen);
  ASSERT_TRUE(write_frame(pipe.a, biggest));
  auto back = read_frame_capped(pipe.b, kMaxFrameLen);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size(), kMaxFrameLen);
  EXPECT_EQ(*back, biggest);

  // The pipe has already carried the first frame, so the refusal is judged by the total not
  // moving, which also covers the four length bytes.
  const std::uint64_t before = pipe.a.bytes_written();
  const auto refused = write_frame(pipe.a, filled(kMaxFrameLen + 1));
  ASSERT_FALSE(refused);
  expect_lan_protocol(refused.error(), "frame too large");
  EXPECT_EQ(pipe.a.bytes_written(), before);
}

// The frame limit is judged before the caller's cap, and nothing past the length is read.
TEST(LanFrame, ReadRefusesAnnouncedLengthsBeforeReadingThePayload) {
  // The third row fixes the order of the two checks: its length breaks both the general limit and
  // the cap of 100, and must be reported as the general limit. The last row, 101 against 100,
  // breaks only the cap.
  const struct {
    const char* why;
    std::uint32_t announced;
    std::uint64_t cap;
    Case code;
    std::string text;
  } rows[] = {
      {"FF FF FF FF under the widest cap", 0xFFFFFFFF, UINT64_MAX, Case::LanProtocol,
       "oversized frame"},
      {"one over the limit", kMaxFrameLen + 1, UINT64_MAX, Case::LanProtocol, "oversized frame"},
      {"one over the limit, small cap", kMaxFrameLen + 1, 100, Case::LanProtocol,
       "oversized frame"},
      {"over the caller's cap", 101, 100, Case::TooLarge, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Pipe pipe;
    ASSERT_TRUE(pipe.a.write_all(length_prefix(row.announced)));
    ASSERT_TRUE(pipe.a.write_all(filled(7)));  // a few payload bytes that must stay unread
    const auto r = read_frame_capped(pipe.b, row.cap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), row.code) << r.error();
    // `TooLarge` carries numbers instead of a fixed text; they are checked after the loop.
    if (row.code == Case::LanProtocol) {
      EXPECT_EQ(r.error().text(), row.text);
    }
    // Eleven bytes were sent and four read as the length, so all seven payload bytes must still be
    // there.
    EXPECT_EQ(pipe.a.unread_by_peer(), 7u);
  }

  // The same refusal with a real frame, to check that the error reports both the announced size
  // and the cap, and builds its message from them.
  Pipe pipe;
  ASSERT_TRUE(write_frame(pipe.a, filled(101)));
  const auto over = read_frame_capped(pipe.b, 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), Case::TooLarge);
  EXPECT_EQ(over.error().size(), 101u);
  EXPECT_EQ(over.error().cap(), 100u);
  EXPECT_EQ(over.error().user_message(),
            "payload of 101 bytes exceeds the configured cap of 100 bytes");

  // Needs its own pipe: the refused frame's 101 payload bytes are still unread in the other one,
  // and the next read there would take the first four of them as a length.
  Pipe exact;
  ASSERT_TRUE(write_frame(exact.a, filled(100)));
  auto fits = read_frame_capped(exact.b, 100);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 100u);
}

// This reader has no notion of a finished stream, so even an end exactly between frames is an
// error. The plain `read_frame_or_end` treats the same three cuts as the end.
TEST(LanFrame, AStreamEndingInsideAFrameIsAnUnexpectedEnd) {
  const struct {
    const char* why;
    Bytes sent;
  } rows[] = {
      {"nothing", {}},
      {"two of four length bytes", {0, 0}},
      {"half the payload", {0, 0, 0, 10, 1, 2, 3, 4, 5}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Pipe pipe;
    ASSERT_TRUE(pipe.a.write_all(row.sent));
    // The close is what turns missing bytes into an end of stream; the stream is blocking, so an
    // open one could leave the reader waiting for the rest.
    pipe.a.close();
    const auto r = read_frame_capped(pipe.b, kMaxFrameLen);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io(error::IoKind::UnexpectedEof)) << r.error();
  }
}

TEST(LanFrame, FramesFollowEachOtherAndAReadTakesExactlyOne) {
  Pipe pipe;
  ASSERT_TRUE(write_frame(pipe.a, crypto::as_bytes("first")));
  ASSERT_TRUE(write_frame(pipe.a, crypto::as_bytes("second!")));
  auto first = read_frame_capped(pipe.b, kMaxFrameLen);
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), "first");
  // The first read must leave the second frame whole: four length bytes and the seven of
  // "second!".
  EXPECT_EQ(pipe.a.unread_by_peer(), 4u + 7u);
  // The cap equals the payload, which is allowed; only a longer one is refused.
  auto second = read_frame_capped(pipe.b, 7);
  ASSERT_TRUE(second);
  EXPECT_EQ(text_of(*second), "second!");
}

// The exact bytes are fixed on the writing side, with no spaces in the JSON, while the reading
// side takes more than it would itself write.
TEST(LanFrame, IntentIsOneCompactRecordAndReadsLeniently) {
  Pipe pipe;
  FrameChannel writer(pipe.a);
  ASSERT_TRUE(write_intent(writer, "usage"));
  // {"op":"usage"} is 14 bytes, 0x0E. A space after the colon would already make it 15.
  const Bytes expected_prefix = {0, 0, 0, 0x0E};
  Bytes sent = read_all_buffered(pipe.b, 4 + 14);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), expected_prefix);
  EXPECT_EQ(std::string(sent.begin() + 4, sent.end()), R"({"op":"usage"})");

  ASSERT_TRUE(write_intent(writer, "sync_vv"));
  // "sync_vv" is two letters longer than "usage", hence 16 bytes after the length.
  EXPECT_EQ(pipe.a.unread_by_peer(), 4u + 16u);
  FrameChannel reader(pipe.b);
  auto op = read_json<Intent>(reader);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->op, "sync_vv");

  // White space around the object and a key the record does not know are both accepted, so a peer
  // that adds fields can still be read.
  ASSERT_TRUE(write_frame(pipe.a, crypto::as_bytes("  {\"op\":\"get\",\"x\":1}\r\n")));
  op = read_json<Intent>(reader);
  ASSERT_TRUE(op) << op.error();
  EXPECT_EQ(op->op, "get");
}

// Every exchange's own cap: a length equal to it passes on both sides; one byte more is refused
// by the writer with nothing sent and by the reader with the payload left unread.
TEST(LanFrame, EachExchangeCapHoldsAtItsBoundOnBothSides) {
  // Each row carries the whole `FrameCap`, so a cap paired with another exchange's refusal texts
  // would show as soon as those texts are checked against the constants in use.
  const struct {
    const char* name;
    FrameCap cap;
  } rows[] = {
      {"pre-auth", kPreAuthCap},   {"version vector", kVersionVectorCap},
      {"markers", kMarkersCap},    {"mode", kModeCap},
      {"usage", kUsageCap},        {"joiner seen", kJoinerSeenCap},
      {"intent", kIntentCap},      {"clip record", kClipRecordCap},
      {"have list", kHaveListCap},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The free functions and the channel's methods are separate ways to the same rule on a plain
    // stream, so each row runs through both. Each run has a new pipe, because the last read leaves
    // its payload behind.
    for (const bool channel_api : {false, true}) {
      SCOPED_TRACE(channel_api ? "FrameChannel" : "stream");
      Pipe pipe;
      FrameChannel a(pipe.a);
      FrameChannel b(pipe.b);
      const auto write = [&](const Bytes& p) {
        return channel_api ? a.write_frame(p, row.cap) : write_frame_within(pipe.a, p, row.cap);
      };
      const auto read = [&] {
        return channel_api ? b.read_frame(row.cap) : read_frame_within(pipe.b, row.cap);
      };

      // The bound is inclusive: for the intent cap, 1,024 bytes pass and 1,025 do not.
      ASSERT_TRUE(write(filled(row.cap.bytes)));
      auto at_cap = read();
      ASSERT_TRUE(at_cap) << at_cap.error();
      EXPECT_EQ(at_cap->size(), row.cap.bytes);

      const auto refused = write(filled(row.cap.bytes + 1));
      ASSERT_FALSE(refused);
      expect_lan_protocol(refused.error(), row.cap.writer_refusal);
      // The frame at the cap has been read completely, so anything unread here would come from the
      // refused write.
      EXPECT_EQ(pipe.a.unread_by_peer(), 0u);

      // Written under the general limit only, since the capped writer would refuse it and the
      // reader's own check would never be reached.
      ASSERT_TRUE(write_frame(pipe.a, filled(row.cap.bytes + 1)));
      const auto over = read();
      ASSERT_FALSE(over);
      expect_lan_protocol(over.error(), row.cap.reader_refusal);
      // Only the length was consumed. The whole payload, one byte over the cap, is still on the
      // stream.
      EXPECT_EQ(pipe.a.unread_by_peer(), row.cap.bytes + 1);
    }
  }
}

// The tight caps of the clip exchanges still hold the largest record an honest peer sends:
// a full recent cache of the longest clip names, a clip of the largest size, the longest name
// that "get" looks up.
TEST(LanFrame, TheLargestHonestRecordOfEachTightCapFitsIt) {
  // Built from the largest number and full-length hex parts; the assertion below ties the result
  // to `kMaxClipNameLen`, on which the have-list cap is computed. If the name format grows, that
  // assertion fails before the cap rows can mislead.
  const std::string longest =
      format::ClipName{std::numeric_limits<std::uint64_t>::max(), "ffffffff", "ffff"}.to_filename();
  ASSERT_EQ(longest.size(), format::kMaxClipNameLen);
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  // In the have list each name costs its length, two quotes and a comma, which is the `+ 3` in the
  // cap: 64 names need 192 bytes besides the names themselves, and the extra 1,024 bytes cover the
  // braces and the key.
  const struct {
    const char* what;
    Result<std::string> text;
    FrameCap cap;
  } rows[] = {
      {"have list", HaveList{std::vector<std::string>(kHaveListMaxNames, longest)}.encode(),
       kHaveListCap},
      {"clip meta", ClipMeta{longest, largest}.encode(), kClipRecordCap},
      {"sync frame", SyncFrame{SyncFrame::Clip{longest, largest}}.encode(), kClipRecordCap},
      {"get by name", GetByNameRequest{std::string(kGetByNameMaxBytes, 'n')}.encode(),
       kClipRecordCap},
      {"get answer", GetByNameResponse{true, largest}.encode(), kClipRecordCap},
      {"ack", Ack{false, "size mismatch"}.encode(), kClipRecordCap},
      {"intent", Intent{"fileoffer"}.encode(), kIntentCap},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows hold results, not strings, so a record that failed to encode stops here before its
    // text is used.
    ASSERT_TRUE(row.text);
    Pipe pipe;
    FrameChannel a(pipe.a);
    FrameChannel b(pipe.b);
    // The round trip uses the row's cap on both sides, so a cap too tight for an honest record
    // fails at the writer first.
    ASSERT_TRUE(a.write_frame(crypto::as_bytes(*row.text), row.cap));
    const auto got = b.read_frame(row.cap);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(text_of(*got), *row.text);
  }
}

TEST(LanFrame, CappedJsonRefusesASightingOneByteTooLong) {
  // The name starts empty so that the size of everything else in the record can be measured.
  JoinerSeen seen{"", "FP", {*IpAddr::parse("10.0.0.2")}, 41952, 3, "abcd0123", 1};
  const std::size_t base = seen.encode()->size();
  // The letter 'n' needs no escape in JSON, so each one adds exactly one byte, and padding by the
  // difference lands on 8,192. The assertion that follows checks this arithmetic.
  seen.name.assign(kJoinerSeenFrameCap - base, 'n');
  ASSERT_EQ(seen.encode()->size(), kJoinerSeenFrameCap);

  Pipe pipe;
  FrameChannel channel(pipe.a);
  ASSERT_TRUE(write_capped_json(channel, seen, kJoinerSeenCap));
  EXPECT_EQ(pipe.a.unread_by_peer(), 4u + kJoinerSeenFrameCap);

  // One more letter makes the record 8,193 bytes. The unread count below stays that of the first
  // frame, so the refused one left nothing, not even a length.
  seen.name.push_back('n');
  const auto refused = write_capped_json(channel, seen, kJoinerSeenCap);
  ASSERT_FALSE(refused);
  expect_lan_protocol(refused.error(), "pre-auth frame too large");
  EXPECT_EQ(pipe.a.unread_by_peer(), 4u + kJoinerSeenFrameCap);
}

// The byte 0xFF never occurs in valid UTF-8, so the name cannot become JSON. `write_json` encodes
// before it touches the channel, so the failure comes before a length could be sent and the stream
// is still at a frame boundary.
TEST(LanFrame, ARecordThatCannotBeEncodedWritesNothing) {
  Pipe pipe;
  FrameChannel channel(pipe.a);
  const auto r = write_json(channel, Hello{13, "dev", "bad \xff name", "n"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Case::Json);
  EXPECT_EQ(pipe.a.bytes_written(), 0u);
}

// A plain stream has no end marker, so the reader cannot tell a finished stream from a cut one.
// All three tails must give an empty optional, not an error.
TEST(LanFrame, PlainStreamEndsAtTheStreamsEnd) {
  const struct {
    const char* why;
    Bytes tail;  // sent after one whole frame, then the stream ends
  } rows[] = {
      {"between frames", {}},
      {"inside a length", {0, 0}},
      {"inside a payload", {0, 0, 0, 9, 1, 2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Pipe pipe;
    FrameChannel writer(pipe.a);
    FrameChannel reader(pipe.b);
    ASSERT_TRUE(writer.write_frame(crypto::as_bytes("clip")));
    // Puts nothing on a plain stream, so the row's tail directly follows the whole frame.
    ASSERT_TRUE(writer.write_end());
    ASSERT_TRUE(pipe.a.write_all(row.tail));
    pipe.a.close();
    auto first = reader.read_frame_or_end(kMaxFrameLen);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(text_of(**first), "clip");
    auto end = reader.read_frame_or_end(kMaxFrameLen);
    ASSERT_TRUE(end) << end.error();
    EXPECT_FALSE(end->has_value());
  }

  // Only a stream that ends counts as the end. A length over the limit is still refused, even by
  // the reader that forgives a cut.
  Pipe pipe;
  FrameChannel reader(pipe.b);
  ASSERT_TRUE(pipe.a.write_all(length_prefix(kMaxFrameLen + 1)));
  const auto oversized = reader.read_frame_or_end(kMaxFrameLen);
  ASSERT_FALSE(oversized);
  expect_lan_protocol(oversized.error(), "oversized frame");
}

// ---- protected frames ----

crypto::Key key_of(std::uint8_t fill) {
  // A key of one repeated byte, so that tests can name keys by a small number.
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return crypto::Key(bytes);
}

// The two ends need mirrored arguments: a sender with keys(1, 2) is read by a receiver with
// keys(2, 1), as each side's send key is the other's receive key.
SessionKeys keys(std::uint8_t send, std::uint8_t receive) {
  return SessionKeys{key_of(send), key_of(receive)};
}

// What one protected sender puts on the wire, frame by frame.
std::vector<Bytes> wire_frames(const std::function<void(FrameChannel&)>& write) {
  // All frames are written first and then cut apart, so that a test can drop, repeat, swap or edit
  // them one at a time. Their counters are 0, 1, 2 and so on in the order written.
  Pipe pipe;
  FrameChannel sender(pipe.a);
  sender.protect(keys(1, 2));
  write(sender);
  Bytes all = read_all_buffered(pipe.b, pipe.a.unread_by_peer());
  std::vector<Bytes> frames;
  std::size_t at = 0;
  while (at < all.size()) {
    // The length counts the kind byte, body and tag but not its own four bytes, so a frame takes 4
    // + n. For the body "zero", n is 1 + 4 + 16 = 21 and the frame is 25 bytes. The cast comes
    // before the shift so that a high first byte does not reach the sign bit of an int.
    const std::size_t n = (std::size_t{all[at]} << 24) | (std::size_t{all[at + 1]} << 16) |
                          (std::size_t{all[at + 2]} << 8) | all[at + 3];
    frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                        all.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    at += 4 + n;
  }
  return frames;
}

// A receiver of the sender above, reading exactly `bytes` and then the stream's end.
struct Receiver {
  // Declared before the channel because members are built in order and the channel refers to one
  // end of this pipe.
  Pipe pipe;
  FrameChannel channel{pipe.b};
  // The default keys mirror those of `wire_frames`. The stream is closed before anything is read,
  // so a frame that claims more bytes than there are ends in `UnexpectedEof`. Protection starts at
  // the first byte, with counter 0.
  explicit Receiver(const Bytes& bytes, SessionKeys k = keys(2, 1)) {
    EXPECT_TRUE(pipe.a.write_all(bytes));
    pipe.a.close();
    channel.protect(std::move(k));
  }
};

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Shaped like a sealed clip, with `tail` in the 16 bytes where its own tag would sit. It need not
// be a real seal, because a kind 2 frame carries the payload without opening it. `n` must be at
// least 16, as the subtraction is unsigned.
Bytes sealed_like(std::size_t n, std::uint8_t tail) {
  Bytes b = filled(n, 0x11);
  for (std::size_t i = n - 16; i < n; ++i) b[i] = tail;
  return b;
}

// Runs a long mixed exchange over one pair of channels, so that a counter which slips on any kind
// of frame makes a later read fail.
TEST(LanProtectedFrame, FramesOfEveryKindCrossBothWays) {
  Pipe pipe;
  FrameChannel a(pipe.a);
  FrameChannel b(pipe.b);
  a.protect(keys(1, 2));
  b.protect(keys(2, 1));
  EXPECT_TRUE(a.is_protected());
  const Bytes clip = sealed_like(1000, 0xC7);
  const Bytes tiny = {1, 2, 3};  // a sealed payload shorter than a tag
  // Each round, `a` seals five frames and `b` one, so the counters of the two directions drift
  // apart: after three rounds they stand at 15 and 3. That works only if each direction counts for
  // itself.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(a.write_frame(crypto::as_bytes("meta")));
    ASSERT_TRUE(a.write_sealed_payload(clip));
    ASSERT_TRUE(a.write_sealed_payload(tiny));
    ASSERT_TRUE(a.write_frame({}));
    ASSERT_TRUE(write_intent(a, "push"));
    ASSERT_TRUE(b.write_frame(crypto::as_bytes("ack")));

    EXPECT_EQ(text_of(*b.read_frame_capped(kMaxFrameLen)), "meta");
    EXPECT_EQ(*b.read_sealed_payload(kMaxFrameLen), clip);
    // The cap equals the three body bytes although the frame's length field says 20 (1 + 3 + 16),
    // so kind and tag must not count towards it.
    EXPECT_EQ(*b.read_sealed_payload(3), tiny);
    EXPECT_TRUE(b.read_frame(kModeCap)->empty());
    EXPECT_EQ(read_json<Intent>(b)->op, "push");
    EXPECT_EQ(text_of(*a.read_frame_capped(3)), "ack");
  }
  // Kind 1 frames and the end frame continue the same counter, here 15 and 16.
  ASSERT_TRUE(a.write_frame(crypto::as_bytes("last")));
  ASSERT_TRUE(a.write_end());
  auto last = b.read_frame_or_end(kMaxFrameLen);
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ(text_of(**last), "last");
  auto end = b.read_frame_or_end(kMaxFrameLen);
  ASSERT_TRUE(end) << end.error();
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ(pipe.a.unread_by_peer(), 0u);
}

// The record and its clip written in one go are byte for byte the two frames written one after
// the other, counters included; a clip over the limit puts neither on the stream.
TEST(LanProtectedFrame, ARecordAndItsClipInOneWriteAreTheSameTwoFrames) {
  const Bytes clip = sealed_like(300, 0xD4);
  for (const bool is_protected : {false, true}) {
    SCOPED_TRACE(is_protected);
    // Each call starts a new channel, so both ways of writing begin at counter 0 and can be
    // compared byte for byte. AES-GCM gives the same output for the same key, nonce and input.
    const auto wire = [&](const std::function<void(FrameChannel&)>& write) {
      Pipe pipe;
      FrameChannel sender(pipe.a);
      if (is_protected) sender.protect(keys(1, 2));
      write(sender);
      return read_all_buffered(pipe.b, pipe.a.unread_by_peer());
    };
    const Bytes apart = wire([&](FrameChannel& c) {
      ASSERT_TRUE(c.write_frame(crypto::as_bytes("meta")));
      ASSERT_TRUE(c.write_sealed_payload(clip));
      // The extra frame shows how far the counter moved. Both ways it must be sealed with counter
      // 2; a joint write that advanced the counter only once would differ here.
      ASSERT_TRUE(c.write_frame(crypto::as_bytes("next")));
    });
    const Bytes together = wire([&](FrameChannel& c) {
      ASSERT_TRUE(c.write_frame_then_sealed_payload(crypto::as_bytes("meta"), clip));
      ASSERT_TRUE(c.write_frame(crypto::as_bytes("next")));
    });
    EXPECT_EQ(together, apart);

    Pipe pipe;
    FrameChannel sender(pipe.a);
    if (is_protected) sender.protect(keys(1, 2));
    // The record alone would be allowed, so this checks that the payload is judged before the
    // record goes out. Otherwise the peer would hold a record whose clip never comes.
    const auto refused =
        sender.write_frame_then_sealed_payload(crypto::as_bytes("meta"), filled(kMaxFrameLen + 1));
    ASSERT_FALSE(refused);
    expect_lan_protocol(refused.error(), "frame too large");
    EXPECT_EQ(pipe.a.bytes_written(), 0u);
  }
}

// Layout on the wire, and the cipher itself against test case 14 of McGrew and Viega, "The
// Galois/Counter Mode of Operation": key and IV all zero, 16 zero bytes of plaintext, whose
// ciphertext is cea7403d4d606b6e074ec5d3baf39d18. Counter 0 makes our first nonce all zero.
TEST(LanProtectedFrame, WireLayoutAndTheCipherAgainstAKnownAnswer) {
  Pipe pipe;
  FrameChannel sender(pipe.a);
  sender.protect(SessionKeys{key_of(0), key_of(0)});
  ASSERT_TRUE(sender.write_frame(Bytes(16, 0)));
  ASSERT_TRUE(sender.write_frame(Bytes(16, 0)));
  const Bytes clip = sealed_like(40, 0xAB);
  ASSERT_TRUE(sender.write_sealed_payload(clip));
  ASSERT_TRUE(sender.write_end());

  const Bytes first = read_all_buffered(pipe.b, 4 + 1 + 16 + 16);
  // 33 is 1 + 16 + 16: kind, body and tag. The four length bytes are not counted.
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 5), (Bytes{0, 0, 0, 33, 1}));
  const Bytes tc14 = {0xce, 0xa7, 0x40, 0x3d, 0x4d, 0x60, 0x6b, 0x6e,
                      0x07, 0x4e, 0xc5, 0xd3, 0xba, 0xf3, 0x9d, 0x18};
  // Only the ciphertext is compared. The published case has no associated data while a frame
  // authenticates its length and kind, so the tags differ, but associated data does not change the
  // ciphertext.
  EXPECT_EQ(Bytes(first.begin() + 5, first.begin() + 21), tc14);
  const Bytes second = read_all_buffered(pipe.b, 4 + 1 + 16 + 16);
  EXPECT_NE(Bytes(second.begin() + 5, second.begin() + 21), tc14);  // the counter moved on

  const Bytes sealed = read_all_buffered(pipe.b, 4 + 1 + 40 + 16);
  // 57 is 1 + 40 + 16, with kind 2.
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 5), (Bytes{0, 0, 0, 57, 2}));
  EXPECT_EQ(Bytes(sealed.begin() + 5, sealed.begin() + 45), clip);  // sent as it is

  const Bytes end = read_all_buffered(pipe.b, 4 + 1 + 16);
  // An end frame has no body, so its length is the smallest possible: 1 + 16 = 17.
  EXPECT_EQ(Bytes(end.begin(), end.begin() + 5), (Bytes{0, 0, 0, 17, 3}));
  EXPECT_EQ(pipe.a.unread_by_peer(), 0u);
}

// Each row edits frames sealed in a known order and expects the first affected read to fail. The
// three frames have counters 0, 1 and 2, and the receiver counts for itself, so a frame out of
// place is opened with the wrong nonce.
TEST(LanProtectedFrame, AlteredDroppedReplayedOrReorderedFramesFail) {
  const Bytes clip_a = sealed_like(64, 0xAA);
  const auto frames = wire_frames([&](FrameChannel& s) {
    ASSERT_TRUE(s.write_frame(crypto::as_bytes("zero")));
    ASSERT_TRUE(s.write_frame(crypto::as_bytes("one")));
    ASSERT_TRUE(s.write_sealed_payload(clip_a));
  });
  ASSERT_EQ(frames.size(), 3u);
  // Takes its frame by value, so the original stays intact for the other rows. In a frame, index 3
  // is the low length byte, 4 the kind and 5 the first body byte.
  const auto flipped = [](Bytes b, std::size_t at, std::uint8_t bit) {
    b[at] ^= bit;
    return b;
  };
  // Changes the last 16 bytes of the payload, just before the frame's own tag. In this 85-byte
  // frame those are indexes 53 to 68.
  const auto other_tail = [&] {
    Bytes b = frames[2];
    for (std::size_t i = b.size() - 32; i < b.size() - 16; ++i) b[i] ^= 0x55;
    return b;
  }();
  // Relabels a frame without resealing it; the kind is part of the associated data, so the tag no
  // longer fits.
  const auto as_kind = [](Bytes b, std::uint8_t kind) {
    b[4] = kind;
    return b;
  };

  const auto auth = "protected frame failed authentication";
  // The first frame's length is 21, 0x15. Flipping 0x01 gives 20, so the body and tag are split in
  // the wrong place and authentication fails. Flipping 0x02 gives 23, two bytes more than the
  // stream holds, so the read meets the end instead. The cut row keeps 25 - 20 = 5 bytes, just the
  // header.
  const struct {
    const char* why;
    Bytes wire;
    const char* text;  // nullptr: an unexpected end of the stream
  } rows[] = {
      {"length one less", flipped(frames[0], 3, 0x01), auth},
      {"length one more", joined({flipped(frames[0], 3, 0x02)}), nullptr},
      {"kind unknown", flipped(frames[0], 4, 0x04), "protected frame of unknown kind"},
      {"body bit", flipped(frames[0], 6, 0x10), auth},
      {"tag bit", flipped(frames[0], frames[0].size() - 1, 0x80), auth},
      {"replayed", joined({frames[0], frames[0]}), auth},
      {"dropped", joined({frames[0], frames[2]}), auth},
      {"reordered", joined({frames[1], frames[0]}), auth},
      {"cut inside the body", Bytes(frames[0].begin(), frames[0].end() - 20), nullptr},
      {"sealed payload with another tail", joined({frames[0], frames[1], other_tail}), auth},
      {"sealed payload read as sealed frame", joined({frames[0], frames[1], as_kind(frames[2], 1)}),
       auth},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Receiver r(row.wire);
    Result<Bytes> got = r.channel.read_frame_capped(kMaxFrameLen);
    // Reads on in the order the frames were sealed, two ordinary frames and then a sealed payload,
    // and stops at the first failure. The intact frames in front of an altered one are thereby
    // accepted, and `got` keeps the error of the read that failed.
    for (int i = 1; got && i < 3; ++i) {
      got = i == 2 ? r.channel.read_sealed_payload(kMaxFrameLen)
                   : r.channel.read_frame_capped(kMaxFrameLen);
    }
    ASSERT_FALSE(got);
    if (row.text) {
      expect_lan_protocol(got.error(), row.text);
    } else {
      EXPECT_TRUE(got.error().is_io(error::IoKind::UnexpectedEof)) << got.error();
    }
  }

  // The untouched stream reads whole, so each failure above is the alteration's.
  Receiver whole(joined({frames[0], frames[1], frames[2]}));
  EXPECT_EQ(text_of(*whole.channel.read_frame_capped(kMaxFrameLen)), "zero");
  EXPECT_EQ(text_of(*whole.channel.read_frame_capped(kMaxFrameLen)), "one");
  EXPECT_EQ(*whole.channel.read_sealed_payload(kMaxFrameLen), clip_a);

  // Under the other direction's key nothing opens.
  Receiver crossed(frames[0], keys(1, 2));
  // The frame was sealed under key 1 and this receiver opens with key 2. A wrong key is
  // indistinguishable from altered bytes, so the error is the same.
  const auto wrong_key = crossed.channel.read_frame_capped(kMaxFrameLen);
  ASSERT_FALSE(wrong_key);
  expect_lan_protocol(wrong_key.error(), auth);
}

// A sealed payload is bound whole: the mesh keeps and serves it without opening it, so a byte
// changed on the way anywhere in it must fail here, not in the application later.
TEST(LanProtectedFrame, ASealedPayloadWithAnyByteChangedFails) {
  const Bytes clip = sealed_like(64, 0xAA);
  const auto frames =
      wire_frames([&](FrameChannel& s) { ASSERT_TRUE(s.write_sealed_payload(clip)); });
  ASSERT_EQ(frames.size(), 1u);
  // The first byte, one inside, the last before the 16-byte tail (64 - 16 = 48, so index 47) and
  // the last of the tail.
  for (const std::size_t at : {std::size_t{0}, std::size_t{10}, std::size_t{47}, std::size_t{63}}) {
    SCOPED_TRACE(at);
    Bytes changed = frames[0];
    // Skips the four length bytes and the kind, so `at` counts from the start of the payload.
    changed[5 + at] ^= 0x01;
    Receiver r(changed);
    const auto got = r.channel.read_sealed_payload(kMaxFrameLen);
    ASSERT_FALSE(got) << "a payload changed at byte " << at << " was taken";
    expect_lan_protocol(got.error(), "protected frame failed authentication");
  }
  Receiver whole(frames[0]);
  EXPECT_EQ(*whole.channel.read_sealed_payload(kMaxFrameLen), clip);
}

// The first read must succeed in both rows: frames before the cut are good, and only the missing
// end is an error.
TEST(LanProtectedFrame, AStreamWithoutItsEndFrameIsCutShort) {
  const auto frames = wire_frames([](FrameChannel& s) {
    ASSERT_TRUE(s.write_frame(crypto::as_bytes("clip")));
    ASSERT_TRUE(s.write_end());
  });
  ASSERT_EQ(frames.size(), 2u);
  // An end frame is 21 bytes, so nine of them are the complete header and 4 of the 16 tag bytes. A
  // recognisable kind 3 is not enough; the tag has to be there too.
  const struct {
    const char* why;
    Bytes wire;
  } rows[] = {
      {"no end frame", frames[0]},
      {"half an end frame", joined({frames[0], Bytes(frames[1].begin(), frames[1].begin() + 9)})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Receiver r(row.wire);
    auto first = r.channel.read_frame_or_end(kMaxFrameLen);
    ASSERT_TRUE(first && first->has_value());
    const auto end = r.channel.read_frame_or_end(kMaxFrameLen);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is_io(error::IoKind::UnexpectedEof)) << end.error();
  }

  // A genuine end frame where the exchange still expects a record is a protocol error, not an `Io`
  // one: the peer really did end the stream, only too soon.
  const auto only_end = wire_frames([](FrameChannel& s) { ASSERT_TRUE(s.write_end()); });
  Receiver early(only_end.at(0));
  const auto where_a_frame_is_due = early.channel.read_frame_capped(kMaxFrameLen);
  ASSERT_FALSE(where_a_frame_is_due);
  expect_lan_protocol(where_a_frame_is_due.error(), "protected stream ended early");

  // Flips a bit of the end frame's tag. The tag has to be checked before the end is reported, or
  // anyone on the path could finish a stream early.
  Bytes forged_end = frames[1];
  forged_end.back() ^= 0x01;
  Receiver forged(joined({frames[0], forged_end}));
  ASSERT_TRUE(forged.channel.read_frame_or_end(kMaxFrameLen));
  const auto not_an_end = forged.channel.read_frame_or_end(kMaxFrameLen);
  ASSERT_FALSE(not_an_end);
  expect_lan_protocol(not_an_end.error(), "protected frame failed authentication");
}

TEST(LanProtectedFrame, CapsApplyToTheBodyBeforeItIsRead) {
  for (const bool at_cap : {true, false}) {
    SCOPED_TRACE(at_cap ? "at the cap" : "one over");
    // 16,384 or 16,385 bytes of body. The frame is 17 bytes longer by its length field, which must
    // make no difference to the cap.
    const std::size_t body = kModeFrameCap + (at_cap ? 0 : 1);
    Pipe pipe;
    FrameChannel a(pipe.a);
    FrameChannel b(pipe.b);
    a.protect(keys(1, 2));
    b.protect(keys(2, 1));
    const auto wrote = a.write_frame(filled(body), kModeCap);
    if (at_cap) {
      ASSERT_TRUE(wrote);
    } else {
      ASSERT_FALSE(wrote);
      expect_lan_protocol(wrote.error(), "mode frame too large");
      EXPECT_EQ(pipe.a.unread_by_peer(), 0u);
      // Sent again under the general limit, so that the reader gets an over-cap body to refuse.
      ASSERT_TRUE(a.write_frame(filled(body)));
    }
    auto read = b.read_frame(kModeCap);
    if (at_cap) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->size(), body);
    } else {
      ASSERT_FALSE(read);
      expect_lan_protocol(read.error(), "oversized mode frame");
      // The reader took five bytes, the length and kind, from which it knows the body's size: n -
      // 17.
      EXPECT_EQ(pipe.a.unread_by_peer(), body + 16);  // neither body nor tag was read
    }
  }

  Pipe pipe;
  FrameChannel a(pipe.a);
  FrameChannel b(pipe.b);
  a.protect(keys(1, 2));
  b.protect(keys(2, 1));
  // The length field says 118, yet the error must report 101, the body, which is what the caller's
  // cap is about.
  ASSERT_TRUE(a.write_sealed_payload(filled(101)));
  const auto over = b.read_sealed_payload(100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), Case::TooLarge);
  EXPECT_EQ(over.error().size(), 101u);
  EXPECT_EQ(over.error().cap(), 100u);

  const auto too_big = a.write_sealed_payload(filled(kMaxFrameLen + 1));
  ASSERT_FALSE(too_big);
  expect_lan_protocol(too_big.error(), "frame too large");

  // The widest cap is passed below, so nothing but the header's own rules can refuse these. The
  // smallest valid length is 17, so 16 is too short, and 18 with kind 3 would be an end frame with
  // one byte of body.
  const struct {
    const char* why;
    Bytes header;
    const char* text;
  } headers[] = {
      {"FF FF FF FF", {0xFF, 0xFF, 0xFF, 0xFF, 1}, "oversized frame"},
      {"shorter than a tag", {0, 0, 0, 16, 1}, "protected frame too short"},
      {"end frame with a body", {0, 0, 0, 18, 3}, "protected end frame with a body"},
  };
  for (const auto& row : headers) {
    SCOPED_TRACE(row.why);
    Receiver r(joined({row.header, filled(40)}));
    const auto got = r.channel.read_frame_capped(UINT64_MAX);
    ASSERT_FALSE(got);
    expect_lan_protocol(got.error(), row.text);
    // Of 45 bytes sent only the five of the header were read, so each refusal came before the
    // body.
    EXPECT_EQ(r.pipe.a.unread_by_peer(), 40u);
  }
}

// Whether the mapping holding `at` is advised for huge pages ("hg" among its VmFlags).
bool huge_page_advised(const void* at) {
  // Each mapping in smaps starts with a line "from-to ..." in hex, followed by its "Name: value"
  // lines, of which VmFlags is one. The loop remembers whether the latest range holds the address
  // and reads the flags of that mapping only.
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char dash = 0;
    std::istringstream head(line);
    // A field name can begin with a hex digit, as "AnonHugePages" does with A, so a leading number
    // alone does not mark a range line; the dash between two numbers does.
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= address && address < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      // The spaces make "hg" match only as a whole flag, and the added one lets it match at the
      // end of the line.
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

// A big clip's buffer is fresh memory for every frame (the clip keeps it), so it must come in
// huge pages: in small ones a 64 MiB frame takes 16,384 page faults.
TEST(LanFrame, ABigFrameIsReadIntoHugePages) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "no transparent huge pages on this kernel";
  }
  const Bytes clip = filled(std::size_t{16} << 20, 0x3C);
  // Both readings are checked, since a protected body is also authenticated on its way into the
  // buffer.
  const struct {
    const char* how;
    bool guarded;
  } rows[] = {{"plain", false}, {"protected", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.how);
    testing::MemoryStream wire({});
    FrameChannel sender(wire);
    if (row.guarded) sender.protect(keys(1, 2));
    ASSERT_TRUE(sender.write_sealed_payload(clip));
    testing::MemoryStream in(wire.written());
    FrameChannel receiver(in);
    if (row.guarded) receiver.protect(keys(2, 1));
    const auto got = receiver.read_sealed_payload(kMaxFrameLen);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, clip);
    // Looks up an address in the middle, as the ends of an allocation need not lie on page
    // boundaries. This checks that huge pages were asked for; whether the kernel grants them is up
    // to it.
    EXPECT_TRUE(huge_page_advised(got->data() + got->size() / 2));
  }
}

// What one protected sender writes for two clips, each as a sealed payload.
Bytes sealed_frames_of(const Bytes& a, const Bytes& b) {
  // The two clips have counters 0 and 1, so a receiver must read from the start and in this order.
  testing::MemoryStream wire({});
  FrameChannel sender(wire);
  sender.protect(keys(1, 2));
  EXPECT_TRUE(sender.write_sealed_payload(a));
  EXPECT_TRUE(sender.write_sealed_payload(b));
  return wire.written();
}

// A big clip the mesh let go of lends its buffer to the next big frame, which then needs no
// fresh pages; one still held is never written over.
TEST(LanFrame, ABigClipLetGoOfServesTheNextBigFrame) {
  // Has to outlive the reads: without a living `ReceiveBufferReuse` the released buffer would be
  // freed and the address check below would mean nothing.
  const ReceiveBufferReuse reuse;
  const Bytes first = filled(std::size_t{8} << 20, 0x01);
  const Bytes second = filled(first.size(), 0x02);
  const Bytes wire = sealed_frames_of(first, second);
  testing::MemoryStream in(wire);
  FrameChannel receiver(in);
  receiver.protect(keys(2, 1));
  auto got = receiver.read_sealed_payload(kMaxFrameLen);
  ASSERT_TRUE(got) << got.error();
  auto held = share_received(std::move(*got));
  // Noted while the clip is held. After the reset it is only compared, never read through.
  const std::uint8_t* const where = held->data();
  held.reset();
  const auto next = receiver.read_sealed_payload(kMaxFrameLen);
  ASSERT_TRUE(next) << next.error();
  // The same address shows the buffer was reused, and the check of the contents shows that nothing
  // of the first clip is left in it.
  EXPECT_EQ(next->data(), where);
  EXPECT_EQ(*next, filled(first.size(), 0x02));

  // Held by a holder, the buffer stays that clip's.
  testing::MemoryStream again(wire);
  // A new channel starts again at counter 0, so it can read the same bytes from the beginning.
  FrameChannel other(again);
  other.protect(keys(2, 1));
  auto kept = share_received(*other.read_sealed_payload(kMaxFrameLen));
  const auto later = other.read_sealed_payload(kMaxFrameLen);
  ASSERT_TRUE(later);
  // `kept` is still held, so its buffer is not free to lend. The contents are compared too, as a
  // write into it would turn the first clip's 0x01 bytes into 0x02.
  EXPECT_NE(later->data(), kept->data());
  EXPECT_EQ(*kept, first);
  EXPECT_EQ(*later, second);
}

// A kept buffer's pages are charged to the process until the kernel needs them, so buffers are
// kept only while something reuses them, a couple at most, and for two ages at most.
TEST(LanFrame, ALetGoBufferIsKeptOnlyWhileReusedAndNotForLong) {
  const std::size_t big = std::size_t{8} << 20;
  // One `age` spares a buffer released since the previous one and the second frees it, so the rows
  // expect 8 MiB and then nothing. Of three released buffers two stay, 16 of 24 MiB. A 1 MiB
  // buffer is too small to be kept at all.
  const struct {
    const char* what;
    std::size_t size;
    int let_go;
    int reusers;
    int ages;
    bool one_reuser_ends;
    std::size_t kept;
  } rows[] = {
      {"nothing reuses them", big, 1, 0, 0, false, 0},
      {"just let go of", big, 1, 1, 0, false, big},
      {"one age later", big, 1, 1, 1, false, big},
      {"two ages later", big, 1, 1, 2, false, 0},
      {"its only reuser gone", big, 1, 1, 0, true, 0},
      {"one of two reusers gone", big, 1, 2, 0, true, big},
      {"three let go of", big, 3, 1, 0, false, 2 * big},
      {"a small clip", std::size_t{1} << 20, 1, 1, 0, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The kept buffers belong to the whole process, so each row needs the one before to have left
    // nothing.
    ASSERT_EQ(ReceiveBufferReuse::kept_bytes(), 0u);
    std::vector<std::unique_ptr<ReceiveBufferReuse>> reusers;
    for (int i = 0; i < row.reusers; ++i) reusers.push_back(std::make_unique<ReceiveBufferReuse>());
    for (int i = 0; i < row.let_go; ++i) {
      // `kept_bytes` counts capacity, not size, so the buffer is reserved at the row's size before
      // it is filled.
      Bytes clip;
      clip.reserve(row.size);
      clip.resize(row.size);
      // The temporary is the only holder, so the reset lets go of the buffer at once.
      share_received(std::move(clip)).reset();
    }
    // Rows with an age must have a reuser, since `front` needs one.
    for (int i = 0; i < row.ages; ++i) reusers.front()->age();
    if (row.one_reuser_ends) reusers.pop_back();
    EXPECT_EQ(ReceiveBufferReuse::kept_bytes(), row.kept);
  }
  // The reusers go out of scope with each row, and the last to go frees what was kept, so nothing
  // outlives the test.
  EXPECT_EQ(ReceiveBufferReuse::kept_bytes(), 0u);
}

// One protected frame as a single AES-256-GCM pass over its whole body seals it: length and
// kind, the body (encrypted for kind 1, as it is for kind 2), the tag.
Bytes sealed_whole(std::uint8_t key_fill, std::uint64_t counter, std::uint8_t kind,
                   const Bytes& body) {
  // Built straight on OpenSSL, without `FrameChannel`, so the code under test is not compared with
  // itself.
  Bytes header = length_prefix(static_cast<std::uint32_t>(1 + body.size() + 16));
  header.push_back(kind);
  std::array<std::uint8_t, 32> key{};
  key.fill(key_fill);
  std::array<std::uint8_t, 12> nonce{};
  // The first four nonce bytes stay zero and the counter fills the other eight, high byte first.
  // For counter 3 only the last byte, nonce[11], is set.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  Bytes out(kind == 2 ? 0 : body.size());
  std::array<std::uint8_t, 16> tag{};
  std::uint8_t none[16];
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // A null output pointer makes OpenSSL take the input as associated data: here the five header
  // bytes.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, header.data(), 5) == 1;
  if (!body.empty()) {
    // For kind 2 the body is associated data too and continues the header's, so the order of the
    // two calls matters. For kind 1 it is encrypted into `out`.
    ok = ok && EVP_EncryptUpdate(ctx, kind == 2 ? nullptr : out.data(), &len, body.data(),
                                 static_cast<int>(body.size())) == 1;
  }
  // The tag exists only once the encryption is finished. In GCM the final call adds no bytes, so
  // `none` merely gives it somewhere to point.
  ok = ok && EVP_EncryptFinal_ex(ctx, none, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  Bytes frame = header;
  const Bytes& sent = kind == 2 ? body : out;
  frame.insert(frame.end(), sent.begin(), sent.end());
  frame.insert(frame.end(), tag.begin(), tag.end());
  return frame;
}

// Neighbouring bytes differ (7, 38, 69 and so on), so a body put together with a small shift does
// not match, as it would with one repeated byte.
Bytes patterned(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

// Where two byte strings first differ (their common length when one is the other's start).
std::size_t first_difference(const Bytes& a, const Bytes& b) {
  // Compares no further than the shorter string, since `std::mismatch` in this form does not know
  // where the second one ends.
  const auto at = std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin());
  return static_cast<std::size_t>(at.first - a.begin());
}

// Bodies go out and come in a piece at a time; the bytes on the wire stay those of one pass
// over the whole body, for every kind, around the piece's size.
TEST(LanProtectedFrame, BodiesSealedInPiecesAreTheWholeBodySeal) {
  const Bytes record = {'m', 'e', 't', 'a'};
  // The sizes cover no body, less than a piece, one byte either side of a full piece, and two
  // pieces with 17 bytes left over, so that the last piece does not end on a 16-byte cipher block.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kFramePiece - 1, kFramePiece,
                                 kFramePiece + 1, 2 * kFramePiece + 17}) {
    SCOPED_TRACE(size);
    const Bytes body = patterned(size);
    testing::MemoryStream wire({});
    FrameChannel sender(wire);
    sender.protect(keys(1, 2));
    ASSERT_TRUE(sender.write_frame(body));
    ASSERT_TRUE(sender.write_sealed_payload(body));
    ASSERT_TRUE(sender.write_frame_then_sealed_payload(record, body));
    ASSERT_TRUE(sender.write_end());
    // Five frames with counters 0 to 4: the joint write uses two of them, 2 for the record and 3
    // for its payload.
    const Bytes expected = joined({sealed_whole(1, 0, 1, body), sealed_whole(1, 1, 2, body),
                                   sealed_whole(1, 2, 1, record), sealed_whole(1, 3, 2, body),
                                   sealed_whole(1, 4, 3, {})});
    ASSERT_EQ(wire.written().size(), expected.size());
    EXPECT_TRUE(wire.written() == expected)
        << "first difference at byte " << first_difference(wire.written(), expected);

    // Reads the OpenSSL-built bytes, not the sender's, so a mistake shared by sealing and opening
    // could not cancel itself out.
    testing::MemoryStream in(expected);
    FrameChannel receiver(in);
    receiver.protect(keys(2, 1));
    const auto a = receiver.read_frame_capped(kMaxFrameLen);
    const auto b = receiver.read_sealed_payload(kMaxFrameLen);
    const auto c = receiver.read_frame_capped(kMaxFrameLen);
    const auto d = receiver.read_sealed_payload(kMaxFrameLen);
    ASSERT_TRUE(a && b && c && d);
    EXPECT_TRUE(*a == body);
    EXPECT_TRUE(*b == body);
    EXPECT_EQ(*c, record);
    EXPECT_TRUE(*d == body);
    const auto end = receiver.read_frame_or_end(kMaxFrameLen);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
  }
}

// The body is opened or checked as it arrives, yet a frame changed in any piece, or in its tag,
// gives nothing.
TEST(LanProtectedFrame, ABodyChangedInAnyPieceGivesNothing) {
  // Three pieces: two full ones and a last one of 17 bytes.
  const Bytes body = patterned(2 * kFramePiece + 17);
  for (const std::uint8_t kind : {std::uint8_t{1}, std::uint8_t{2}}) {
    // Sealed under key 2 as frame 0, to suit the receivers below, whose receive key is 2.
    const Bytes frame = sealed_whole(2, 0, kind, body);
    {
      // The unchanged frame has to open first, so that the failures below can only come from the
      // changed byte.
      testing::MemoryStream in(frame);
      FrameChannel receiver(in);
      receiver.protect(keys(1, 2));
      const auto got = kind == 1 ? receiver.read_frame_capped(kMaxFrameLen)
                                 : receiver.read_sealed_payload(kMaxFrameLen);
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(*got == body);
    }
    // One byte in each piece: the first of the body, the first of the second piece and the last of
    // the 17-byte rest. `body.size() + 15` is past the body, the last byte of the tag.
    for (const std::size_t at : {std::size_t{0}, kFramePiece, body.size() - 1, body.size() + 15}) {
      SCOPED_TRACE(::testing::Message() << "kind " << int{kind} << ", byte " << at);
      Bytes changed = frame;
      changed[5 + at] ^= 0x40;
      testing::MemoryStream in(changed);
      FrameChannel receiver(in);
      receiver.protect(keys(1, 2));
      const auto got = kind == 1 ? receiver.read_frame_capped(kMaxFrameLen)
                                 : receiver.read_sealed_payload(kMaxFrameLen);
      // The tag comes after the body, so earlier pieces have been processed by the time the change
      // is known. The result must still be only the error, with no part of the body handed over.
      ASSERT_FALSE(got);
      expect_lan_protocol(got.error(), "protected frame failed authentication");
    }
  }
}

}  // namespace
}  // namespace tolvarine_core::lan
