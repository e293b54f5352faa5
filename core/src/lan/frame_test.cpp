#include "lan/frame.hpp"

#include <gtest/gtest.h>

#include "lan/pipe_test_support.hpp"
#include "lan/records.hpp"

namespace tolvarine_core::lan {
namespace {

using testing::Pipe;

Bytes filled(std::size_t n, std::uint8_t byte = 0x5A) {
  return Bytes(n, byte);
}

Bytes length_prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes read_all_buffered(testing::PipeEnd& end, std::size_t n) {
  Bytes out(n);
  EXPECT_TRUE(end.read_exact(out));
  return out;
}

std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

void expect_lan_protocol(const Error& e, std::string_view text) {
  EXPECT_EQ(e.code(), Case::LanProtocol) << e;
  EXPECT_EQ(e.text(), text);
}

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

TEST(LanFrame, AFrameOfTheLimitPassesAndOneByteMoreIsNeverWritten) {
  Pipe pipe;
  const Bytes biggest = filled(kMaxFrameLen);
  ASSERT_TRUE(write_frame(pipe.a, biggest));
  auto back = read_frame_capped(pipe.b, kMaxFrameLen);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size(), kMaxFrameLen);
  EXPECT_EQ(*back, biggest);

  const std::uint64_t before = pipe.a.bytes_written();
  const auto refused = write_frame(pipe.a, filled(kMaxFrameLen + 1));
  ASSERT_FALSE(refused);
  expect_lan_protocol(refused.error(), "frame too large");
  EXPECT_EQ(pipe.a.bytes_written(), before);
}

// The frame limit is judged before the caller's cap, and nothing past the length is read.
TEST(LanFrame, ReadRefusesAnnouncedLengthsBeforeReadingThePayload) {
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
    if (row.code == Case::LanProtocol) {
      EXPECT_EQ(r.error().text(), row.text);
    }
    EXPECT_EQ(pipe.a.unread_by_peer(), 7u);
  }

  Pipe pipe;
  ASSERT_TRUE(write_frame(pipe.a, filled(101)));
  const auto over = read_frame_capped(pipe.b, 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), Case::TooLarge);
  EXPECT_EQ(over.error().size(), 101u);
  EXPECT_EQ(over.error().cap(), 100u);
  EXPECT_EQ(over.error().user_message(),
            "payload of 101 bytes exceeds the configured cap of 100 bytes");

  Pipe exact;
  ASSERT_TRUE(write_frame(exact.a, filled(100)));
  auto fits = read_frame_capped(exact.b, 100);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 100u);
}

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
  EXPECT_EQ(pipe.a.unread_by_peer(), 4u + 7u);
  auto second = read_frame_capped(pipe.b, 7);
  ASSERT_TRUE(second);
  EXPECT_EQ(text_of(*second), "second!");
}

TEST(LanFrame, IntentIsOneCompactRecordAndReadsLeniently) {
  Pipe pipe;
  FrameChannel writer(pipe.a);
  ASSERT_TRUE(write_intent(writer, "usage"));
  const Bytes expected_prefix = {0, 0, 0, 0x0E};
  Bytes sent = read_all_buffered(pipe.b, 4 + 14);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), expected_prefix);
  EXPECT_EQ(std::string(sent.begin() + 4, sent.end()), R"({"op":"usage"})");

  ASSERT_TRUE(write_intent(writer, "sync_vv"));
  EXPECT_EQ(pipe.a.unread_by_peer(), 4u + 16u);
  FrameChannel reader(pipe.b);
  auto op = read_json<Intent>(reader);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->op, "sync_vv");

  ASSERT_TRUE(write_frame(pipe.a, crypto::as_bytes("  {\"op\":\"get\",\"x\":1}\r\n")));
  op = read_json<Intent>(reader);
  ASSERT_TRUE(op) << op.error();
  EXPECT_EQ(op->op, "get");
}

// Every exchange's own cap: a length equal to it passes on both sides; one byte more is refused
// by the writer with nothing sent and by the reader with the payload left unread.
TEST(LanFrame, EachExchangeCapHoldsAtItsBoundOnBothSides) {
  const struct {
    const char* name;
    FrameCap cap;
  } rows[] = {
      {"pre-auth", kPreAuthCap}, {"version vector", kVersionVectorCap},
      {"markers", kMarkersCap},  {"mode", kModeCap},
      {"usage", kUsageCap},      {"joiner seen", kJoinerSeenCap},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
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

      ASSERT_TRUE(write(filled(row.cap.bytes)));
      auto at_cap = read();
      ASSERT_TRUE(at_cap) << at_cap.error();
      EXPECT_EQ(at_cap->size(), row.cap.bytes);

      const auto refused = write(filled(row.cap.bytes + 1));
      ASSERT_FALSE(refused);
      expect_lan_protocol(refused.error(), row.cap.writer_refusal);
      EXPECT_EQ(pipe.a.unread_by_peer(), 0u);

      ASSERT_TRUE(write_frame(pipe.a, filled(row.cap.bytes + 1)));
      const auto over = read();
      ASSERT_FALSE(over);
      expect_lan_protocol(over.error(), row.cap.reader_refusal);
      EXPECT_EQ(pipe.a.unread_by_peer(), row.cap.bytes + 1);
    }
  }
}

TEST(LanFrame, CappedJsonRefusesASightingOneByteTooLong) {
  JoinerSeen seen{"", "FP", {*IpAddr::parse("10.0.0.2")}, 41952, 3, "abcd0123", 1};
  const std::size_t base = seen.encode()->size();
  seen.name.assign(kJoinerSeenFrameCap - base, 'n');
  ASSERT_EQ(seen.encode()->size(), kJoinerSeenFrameCap);

  Pipe pipe;
  FrameChannel channel(pipe.a);
  ASSERT_TRUE(write_capped_json(channel, seen, kJoinerSeenCap));
  EXPECT_EQ(pipe.a.unread_by_peer(), 4u + kJoinerSeenFrameCap);

  seen.name.push_back('n');
  const auto refused = write_capped_json(channel, seen, kJoinerSeenCap);
  ASSERT_FALSE(refused);
  expect_lan_protocol(refused.error(), "pre-auth frame too large");
  EXPECT_EQ(pipe.a.unread_by_peer(), 4u + kJoinerSeenFrameCap);
}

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

  Pipe pipe;
  FrameChannel reader(pipe.b);
  ASSERT_TRUE(pipe.a.write_all(length_prefix(kMaxFrameLen + 1)));
  const auto oversized = reader.read_frame_or_end(kMaxFrameLen);
  ASSERT_FALSE(oversized);
  expect_lan_protocol(oversized.error(), "oversized frame");
}

}  // namespace
}  // namespace tolvarine_core::lan
