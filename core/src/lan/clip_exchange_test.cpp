/*
 * Runs the push, sync and get exchanges over an in-memory Link and checks both what the caller
 * gets back and what crosses the wire. In most tests one side is the code under test on the test's
 * own thread, while a Peer drives the other end, either with the matching function or with
 * hand-written frames that break a rule. Results cross from the Peer's lambda through captured
 * locals, which are declared before it and read once its block has closed. The remaining tests
 * write everything first and then read it back, relying on the pipe to buffer.
 */
#include "lan/clip_exchange.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lan/exchange_test_support.hpp"

namespace tolvarine_core::lan {
namespace {

using testing::bytes_of;
using testing::filled;
using testing::Link;
using testing::Peer;

// Error::user_message puts this prefix before the detail of a protocol error, so the expectations
// below spell out the detail alone.
std::string lan_text(std::string_view text) {
  return "lan protocol error: " + std::string(text);
}

// The returned lookup holds references to the map and to `asked`, so both must outlive it. Each
// hit copies the clip into a fresh shared buffer, and a miss is null.
ClipLookup lookup_in(const std::map<std::string, Bytes, std::less<>>& clips,
                     std::vector<std::string>* asked = nullptr) {
  return [&clips, asked](std::string_view name) -> std::shared_ptr<const Bytes> {
    // Recorded before the search, so a miss counts as a lookup too; the sync test needs this to
    // see that "b.tvr" was asked for although it was not sent.
    if (asked != nullptr) asked->emplace_back(name);
    const auto it = clips.find(name);
    if (it == clips.end()) return nullptr;
    return std::make_shared<const Bytes>(it->second);
  };
}

// Every case runs on a plain channel and on a protected one.
class LanClipExchange : public ::testing::TestWithParam<bool> {
 protected:
  // Tests that run several rounds build their own `local` Link instead, so that unread bytes or a
  // closed end from one round cannot reach the next.
  Link link{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Channels, LanClipExchange, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& channel) {
                           // Without a name generator the instances would be called 0 and 1 in the
                           // test output.
                           return channel.param ? "Protected" : "Plain";
                         });

TEST_P(LanClipExchange, PushStreamCarriesEveryClipWithItsOwnAck) {
  const struct {
    const char* label;
    std::vector<NamedClip> clips;
  } cases[] = {
      {"empty clip", {{"a.tvr", {}}}},
      {"two clips on one stream", {{"a.tvr", filled(300, 1)}, {"b.tvr", filled(5, 2)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Link local{GetParam()};
    std::vector<ReceivedClip> got;
    int acks_sent = 0;
    // Starts as success and is overwritten only by a read error, so an orderly end of the stream
    // leaves it passing.
    Result<void> end_read = {};
    {
      Peer peer(local, [&](FrameChannel& theirs) {
        for (;;) {
          auto clip = recv_clip_unacked(theirs);
          // Two outcomes leave the loop: a failed read, which is kept for the check below, and a
          // successful read holding no clip, which is the stream's end.
          if (!clip || !*clip) {
            if (!clip) end_read = Unexpected(clip.error());
            return;
          }
          got.push_back(std::move(**clip));
          // The Ack has to go out before the next read, because send_clip on the other side waits
          // for it before the next clip is sent. Holding Acks back until the end would leave both
          // sides waiting.
          if (ack_clip(theirs)) ++acks_sent;
        }
      });
      for (const NamedClip& clip : c.clips) {
        ASSERT_TRUE(send_clip(local.ours, clip.name, clip.bytes));
      }
      ASSERT_TRUE(end_push_stream(local.ours));
    }
    ASSERT_TRUE(end_read) << end_read.error();
    ASSERT_EQ(got.size(), c.clips.size());
    EXPECT_EQ(acks_sent, static_cast<int>(c.clips.size()));
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].meta.name, c.clips[i].name);
      EXPECT_EQ(got[i].meta.size, c.clips[i].bytes.size());
      EXPECT_EQ(got[i].bytes, c.clips[i].bytes);
    }
  }
}

TEST_P(LanClipExchange, StreamEndAfterIntentIsTheEndOnlyWhenPlainOrSaidSo) {
  // A plain stream has no end frame, so its close is its end; a protected one must say so, or
  // a cut connection would pass as a finished stream.
  for (const bool said : {false, true}) {
    SCOPED_TRACE(said ? "end frame written" : "closed without end frame");
    Link local{GetParam()};
    ASSERT_TRUE(write_intent(local.ours, "push"));
    if (said) {
      ASSERT_TRUE(end_push_stream(local.ours));
    }
    // What was written before the close stays readable, so the other end meets the Intent, then
    // the end frame if there is one, and only then the closed pipe.
    local.pipe.a.close();
    // The Intent must be taken off first, since recv_clip_unacked expects a clip record or the
    // stream's end as the next thing.
    ASSERT_TRUE(read_json<Intent>(local.theirs));
    auto clip = recv_clip_unacked(local.theirs);
    if (said || !GetParam()) {
      ASSERT_TRUE(clip) << clip.error();
      EXPECT_FALSE(*clip);
    } else {
      ASSERT_FALSE(clip);
      EXPECT_TRUE(clip.error().is_io(error::IoKind::UnexpectedEof)) << clip.error();
    }
  }
}

TEST_P(LanClipExchange, CloseBetweenMetaAndBytesIsAnIoError) {
  // The record promises 10 bytes and none follow. Unlike a close between clips, this one is an
  // error on a plain channel as well, because a clip has been started.
  ASSERT_TRUE(write_json(link.ours, ClipMeta{"a.tvr", 10}));
  link.pipe.a.close();
  auto clip = recv_clip_unacked(link.theirs);
  ASSERT_FALSE(clip);
  EXPECT_TRUE(clip.error().is_io(error::IoKind::UnexpectedEof)) << clip.error();
}

TEST_P(LanClipExchange, PushSizeMismatchIsRefusedOnTheWireAndSeenByTheSender) {
  // Receiver: 100 announced, 99 sent.
  {
    // Starts as an error, so a peer lambda that returns early fails the check below instead of
    // passing unnoticed. The later tests seed their results in the same way.
    Result<Ack> answer = Unexpected(Error(Case::Message));
    {
      Peer sender(link, [&](FrameChannel& theirs) {
        if (!write_json(theirs, ClipMeta{"a.tvr", 100})) return;
        if (!theirs.write_sealed_payload(filled(99))) return;
        answer = read_json<Ack>(theirs);
      });
      // The refusing Ack is written inside this call before it returns the error; nothing else on
      // this side writes, yet the peer reads an answer.
      auto clip = recv_clip_unacked(link.ours);
      ASSERT_FALSE(clip);
      EXPECT_EQ(clip.error().user_message(), lan_text("clip size mismatch"));
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Ack{false, "size mismatch"}));
  }
  // Sender: the receiver's refusal comes back with its message.
  Link local{GetParam()};
  Peer receiver(local, [](FrameChannel& theirs) {
    // Both the record and the bytes are read before refusing. The clip really has the 100 bytes it
    // announces, so the sender's error can come only from the Ack.
    if (!theirs.read_frame_capped(kMaxFrameLen) || !theirs.read_sealed_payload(kMaxFrameLen)) {
      return;
    }
    EXPECT_TRUE(write_json(theirs, Ack{false, "size mismatch"}));
  });
  auto sent = send_clip(local.ours, "a.tvr", filled(100));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().user_message(), lan_text("peer rejected clip: size mismatch"));
}

TEST_P(LanClipExchange, SyncStreamsWhatTheInitiatorLacksAndSkipsWhatLeftTheCache) {
  const std::map<std::string, Bytes, std::less<>> cache = {
      {"a.tvr", filled(10, 1)}, {"c.tvr", filled(0)}, {"d.tvr", filled(7, 4)}};
  // `looked_up` differs from `expected` where a clip is offered but gone from the cache. Names the
  // initiator holds appear in neither, as they are dropped before the lookup. The second row also
  // shows that a repeated, unknown name in `have` changes nothing, and that clips go out in
  // offered order (d, a, c) and not in the map's.
  const struct {
    const char* label;
    std::vector<std::string> have;
    std::vector<std::string> offered;
    std::vector<std::string> expected;
    std::vector<std::string> looked_up;
  } cases[] = {
      {"have names everything", {"d.tvr", "a.tvr", "c.tvr"}, {"a.tvr", "c.tvr", "d.tvr"}, {}, {}},
      {"b left the cache",
       {"x.tvr", "x.tvr"},
       {"d.tvr", "b.tvr", "a.tvr", "c.tvr"},
       {"d.tvr", "a.tvr", "c.tvr"},
       {"d.tvr", "b.tvr", "a.tvr", "c.tvr"}},
      {"part held", {"a.tvr"}, {"a.tvr", "c.tvr"}, {"c.tvr"}, {"c.tvr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Link local{GetParam()};
    std::vector<std::string> asked;
    Result<std::vector<std::string>> served = Unexpected(Error(Case::Message));
    Result<std::vector<NamedClip>> pulled = Unexpected(Error(Case::Message));
    {
      Peer responder(local, [&](FrameChannel& theirs) {
        served = serve_sync(theirs, c.offered, lookup_in(cache, &asked));
      });
      pulled = pull_sync(local.ours, c.have);
    }
    ASSERT_TRUE(served) << served.error();
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(*served, c.expected);
    EXPECT_EQ(asked, c.looked_up);
    std::vector<NamedClip> expected_clips;
    // `at` throws for a name the cache lacks, so each row's `expected` may list cached names only.
    for (const std::string& name : c.expected) expected_clips.push_back({name, cache.at(name)});
    EXPECT_EQ(*pulled, expected_clips);
  }
}

TEST_P(LanClipExchange, SyncClipOneByteShortIsRefusedBothWays) {
  {
    Result<Ack> answer = Unexpected(Error(Case::Message));
    {
      Peer responder(link, [&](FrameChannel& theirs) {
        if (!read_json<HaveList>(theirs)) return;
        // Written by hand, since serve_sync takes the announced size from the clip it sends and
        // could not produce 100 against 99.
        if (!write_json(theirs, SyncFrame{SyncFrame::Clip{"a.tvr", 100}})) return;
        if (!theirs.write_sealed_payload(filled(99))) return;
        answer = read_json<Ack>(theirs);
      });
      auto pulled = pull_sync(link.ours, {});
      ASSERT_FALSE(pulled);
      EXPECT_EQ(pulled.error().user_message(), lan_text("sync clip size mismatch"));
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Ack{false, "size mismatch"}));
  }
  Link local{GetParam()};
  const std::map<std::string, Bytes, std::less<>> cache = {{"a.tvr", filled(100)}};
  // The roles swap here: the peer plays an initiator that holds nothing, so "a.tvr" is streamed to
  // it whole and then refused.
  Peer initiator(local, [](FrameChannel& theirs) {
    if (!write_json(theirs, HaveList{}) || !read_json<SyncFrame>(theirs) ||
        !theirs.read_sealed_payload(kMaxFrameLen)) {
      return;
    }
    EXPECT_TRUE(write_json(theirs, Ack{false, "size mismatch"}));
  });
  auto served = serve_sync(local.ours, {"a.tvr"}, lookup_in(cache));
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().user_message(), lan_text("peer rejected sync clip: size mismatch"));
}

TEST_P(LanClipExchange, SyncFrameWithoutAKnownTagIsJson) {
  // Name and size are valid in both frames, so only the unknown or absent tag can cause the
  // failure. It surfaces as a Json error from reading the record, not as a protocol error.
  for (const char* frame :
       {R"({"t":"clips","name":"a.tvr","size":1})", R"({"name":"a.tvr","size":1})"}) {
    SCOPED_TRACE(frame);
    Link local{GetParam()};
    Peer responder(local, [&](FrameChannel& theirs) {
      if (read_json<HaveList>(theirs)) {
        EXPECT_TRUE(theirs.write_frame(bytes_of(frame)));
      }
    });
    auto pulled = pull_sync(local.ours, {});
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().code(), Case::Json) << pulled.error();
  }
}

TEST_P(LanClipExchange, GetLooksUpNamesUpToTheLimitOnly) {
  const std::string at_limit(kGetByNameMaxBytes, 'n');
  const std::string over_limit(kGetByNameMaxBytes + 1, 'n');
  // The store holds the 513-byte name too, so an empty answer for it comes from the length limit
  // and not from a miss.
  const std::map<std::string, Bytes, std::less<>> store = {
      {at_limit, filled(12, 3)}, {over_limit, filled(12, 4)}, {"empty.tvr", {}}};
  const struct {
    const char* label;
    std::string name;
    std::optional<Bytes> expected;
    bool looked_up;
  } cases[] = {
      {"512 bytes", at_limit, filled(12, 3), true},
      {"513 bytes", over_limit, std::nullopt, false},
      {"missing", "gone.tvr", std::nullopt, true},
      {"empty clip", "empty.tvr", Bytes{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Link local{GetParam()};
    std::vector<std::string> asked;
    Result<void> served = Unexpected(Error(Case::Message));
    Result<std::optional<Bytes>> got = Unexpected(Error(Case::Message));
    {
      Peer responder(local, [&](FrameChannel& theirs) {
        served = serve_get_by_name(theirs, lookup_in(store, &asked));
      });
      got = request_get_by_name(local.ours, c.name);
    }
    ASSERT_TRUE(served) << served.error();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(asked.size(), c.looked_up ? 1U : 0U);
  }
}

TEST_P(LanClipExchange, GetNotFoundReadsNoFurtherFrameWhateverItsSize) {
  ASSERT_TRUE(link.theirs.write_frame(bytes_of(R"({"found":false,"size":12})")));
  // Sizes are measured rather than written down because framing differs between channel kinds. If
  // the response takes R bytes and the payload frame P, the pipe holds R + P before the call and
  // must hold exactly P after it.
  const std::size_t response = link.pipe.b.unread_by_peer();
  ASSERT_TRUE(link.theirs.write_sealed_payload(filled(12)));
  const std::size_t trailing = link.pipe.b.unread_by_peer() - response;
  auto got = request_get_by_name(link.ours, "a.tvr");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);
  EXPECT_EQ(link.pipe.b.unread_by_peer(), trailing);  // the 12 bytes stay on the stream
}

TEST_P(LanClipExchange, GetOfTheWrongSizeFails) {
  Peer responder(link, [](FrameChannel& theirs) {
    if (!read_json<GetByNameRequest>(theirs)) return;
    EXPECT_TRUE(write_json(theirs, GetByNameResponse{true, 12}));
    EXPECT_TRUE(theirs.write_sealed_payload(filled(11)));
  });
  auto got = request_get_by_name(link.ours, "a.tvr");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().user_message(), lan_text("get-by-name size mismatch"));
}

// The push receiver acknowledges before taking below version 10 and after from 10.
TEST_P(LanClipExchange, PushAckComesBeforeOrAfterTheTakeByVersion) {
  const bool protect = GetParam();
  // On plain channels 9 and 10 sit on either side of the change in Ack order.
  const std::vector<std::uint32_t> versions =
      protect ? std::vector<std::uint32_t>{13} : std::vector<std::uint32_t>{1, 9, 10, 12};
  for (const std::uint32_t version : versions) {
    SCOPED_TRACE(version);
    Link local{protect};
    // What the receiver had written at each take: whole Acks, all of one size.
    std::vector<std::uint64_t> written_at_take;
    Result<std::size_t> taken = Unexpected(Error(Case::Message));
    {
      Peer receiver(local, [&](FrameChannel& theirs) {
        // Reading an Intent at a version that sends none would swallow the first clip's record
        // instead.
        if (version >= kIntentFrom) {
          auto intent = read_json<Intent>(theirs);
          if (!intent || intent->op != "push") return;
        }
        taken = receive_push_stream(theirs, version, [&](ReceivedClip) -> Result<void> {
          written_at_take.push_back(local.pipe.b.bytes_written());
          return {};
        });
      });
      ASSERT_TRUE(push_clips(local.ours, version, {{"a.tvr", filled(3)}, {"b.tvr", filled(4)}}));
    }
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, 2U);
    // The receiver writes nothing but its two Acks, so half the total is one Ack on either kind of
    // channel. Were an Ack 40 bytes, the takes would see 40 and 80 when it comes first, and 0 and
    // 40 when it follows.
    const std::uint64_t ack = local.pipe.b.bytes_written() / 2;
    const bool early = version < kAckAfterTakeFrom;
    EXPECT_EQ(written_at_take, early ? (std::vector<std::uint64_t>{ack, 2 * ack})
                                     : (std::vector<std::uint64_t>{0, ack}));
  }
}

}  // namespace
}  // namespace tolvarine_core::lan
