/*
 * Runs the exchanges with both ends in one process: `Link` joins two channels on a pipe, and the
 * far end is either a `Peer` thread or frames put on the wire before the near end reads. The
 * `TEST_P` cases run once plain and once protected, so both framings must give the same results
 * and messages. Values a peer thread fills in are checked after the inner scope that holds the
 * `Peer` has ended, because its destructor closes our end and joins the thread. Loops build a
 * fresh `Link` per row, so unread bytes, closed ends and frame counters never carry over.
 */
#include "lan/event_exchange.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lan/exchange_test_support.hpp"
#include "lan/wire_checks.hpp"

namespace tolvarine_core::lan {
namespace {

using testing::bytes_of;
using testing::filled;
using testing::Link;
using testing::Peer;
using version_vector::VersionVector;

// Puts the prefix that `user_message` shows for a `LanProtocol` error before the bare text, so the
// tests can compare the whole message.
std::string lan_text(std::string_view text) {
  return "lan protocol error: " + std::string(text);
}

// Thirteen digits for every index used here, so names differ, have equal length and sort by index:
// 1 gives "1700000000001-0a0b0c0d-0001.tvr". The reverse push cap test relies on the equal length.
std::string clip_name(std::size_t i) {
  return std::to_string(1'700'000'000'000 + i) + "-0a0b0c0d-0001.tvr";
}

VersionVector vector_of(std::initializer_list<std::pair<const char*, std::uint64_t>> rows) {
  VersionVector vector;
  for (const auto& [id, watermark] : rows) vector.observe_contiguous_watermark(id, watermark);
  return vector;
}

// The parameter says whether the link is protected. The member `link` serves tests that need a
// single connection; tests that loop over rows make their own.
class LanEventExchange : public ::testing::TestWithParam<bool> {
 protected:
  Link link{GetParam()};
  // The agreed version each case speaks at: protected links only exist from 13.
  std::uint32_t at(std::uint32_t plain_version) const {
    // A protected run ignores the version asked for and speaks the current one. Rows that expect
    // the behaviour of an older version must therefore be skipped in that run.
    return GetParam() ? kLanProtocolVersion : plain_version;
  }
};

INSTANTIATE_TEST_SUITE_P(Channels, LanEventExchange, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& channel) {
                           // The returned word becomes the suffix of the test name, so a failure
                           // shows which framing it happened on.
                           return channel.param ? "Protected" : "Plain";
                         });

TEST_P(LanEventExchange, VersionVectorIsReadUpToItsCapAndNotAByteMore) {
  const std::string vector = vector_of({{"0a0b0c0d", 5}}).to_json_text();
  const struct {
    const char* label;
    std::size_t size;
    bool accepted;
  } cases[] = {{"exactly the cap", kEventFrameCap, true}, {"one over", kEventFrameCap + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Link local{GetParam()};
    std::string payload = vector;
    // Padding changes the length but not the parsed value, so at the cap the vector must still
    // come out whole, and one byte more can fail on length alone.
    payload.resize(c.size, ' ');  // white space after the object is allowed
    // Written without a cap argument, so the sender lets the frame out and the limit under test is
    // the reader's.
    ASSERT_TRUE(local.theirs.write_frame(bytes_of(payload)));
    auto got = recv_version_vector(local.ours);
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, vector_of({{"0a0b0c0d", 5}}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().user_message(), lan_text("oversized version vector frame"));
      // The reader has consumed no more than the frame header. Left on the wire are the cap + 1
      // payload bytes, plus a 16-byte tag when protected, which is above the cap either way.
      EXPECT_GT(local.pipe.b.unread_by_peer(), kEventFrameCap);  // the payload stays unread
    }
  }
}

TEST_P(LanEventExchange, VersionVectorMustBeOneObjectWithinBounds) {
  std::string out_of_bounds_devices = "{";
  // The `<=` makes kVvMaxDevices + 1 entries, one more than allowed. Each entry is well formed by
  // itself, so the count is what gets refused.
  for (std::size_t i = 0; i <= kVvMaxDevices; ++i) {
    out_of_bounds_devices += (i ? "," : "") + std::string("\"d") + std::to_string(i) +
                             R"(":{"contiguous":1,"gaps":[],"highest":1})";
  }
  out_of_bounds_devices += "}";
  const struct {
    const char* label;
    std::string payload;
    std::optional<std::string> refusal;
  } cases[] = {
      {"spaces and a newline after",
       R"({"a":{"contiguous":2,"gaps":[],"highest":2}})"
       "  \n",
       std::nullopt},
      {"empty vector", "{}", std::nullopt},
      {"stray x after", R"({"a":{"contiguous":2,"gaps":[],"highest":2}}x)",
       "peer sent an unrecognized version vector"},
      {"not an object", "[]", "peer sent an unrecognized version vector"},
      {"counter over the bound", R"({"a":{"contiguous":1000001,"gaps":[],"highest":1000001}})",
       "peer version vector exceeds sanity bounds"},
      {"too many devices", out_of_bounds_devices, "peer version vector exceeds sanity bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Link local{GetParam()};
    ASSERT_TRUE(local.theirs.write_frame(bytes_of(c.payload)));
    auto got = recv_version_vector(local.ours);
    // A row without a refusal text must be accepted; the others must fail with exactly that text,
    // which tells a malformed vector from one that is merely too large.
    if (!c.refusal) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().user_message(), lan_text(*c.refusal));
    }
  }
}

// "sync_vv" by version: the two vectors always, the reverse push from 8, ending with "done"
// even when nothing is pushed back.
TEST_P(LanEventExchange, VersionVectorSyncPushesBackFromVersionEight) {
  // `std::less<>` lets `find` take the `string_view` the lookup receives without building a
  // string. The second clip has no bytes, so an empty clip has to survive the push as well.
  const std::map<std::string, Bytes, std::less<>> store = {{clip_name(1), filled(4, 1)},
                                                           {clip_name(2), filled(0)}};
  const ClipLookup lookup = [&](std::string_view name) -> std::shared_ptr<const Bytes> {
    const auto it = store.find(name);
    // Null stands for a clip that is no longer held. `push_back_clips` passes over it, which is
    // why "gone.tvr" is offered below but not expected.
    return it == store.end() ? nullptr : std::make_shared<const Bytes>(it->second);
  };
  const struct {
    std::uint32_t version;
    std::vector<std::string> offered;
    std::vector<std::string> expected;
    bool empty_vectors;  // both sides: still valid, and still ended by "done"
  } cases[] = {
      {7, {clip_name(1)}, {}, false},
      {8, {}, {}, true},
      {8, {clip_name(2), "gone.tvr", clip_name(1)}, {clip_name(2), clip_name(1)}, false},
      {12, {clip_name(1)}, {clip_name(1)}, false},
  };
  for (const auto& c : cases) {
    const std::uint32_t version = at(c.version);
    // In a protected run the version 7 row would be spoken at the current version, where the push
    // does happen, so its empty expectation could not hold.
    if (GetParam() && c.version < kReversePushFrom) continue;
    SCOPED_TRACE(version);
    Link local{GetParam()};
    const VersionVector ours = c.empty_vectors ? VersionVector{} : vector_of({{"0a0b0c0d", 1}});
    const VersionVector theirs =
        c.empty_vectors ? VersionVector{} : vector_of({{"0a0b0c0d", 3}, {"01020304", 9}});
    bool asked = false;
    // Both results start as failures, so a responder that returns before assigning, for example on
    // a wrong `Intent`, is caught by the assertions after the join.
    Result<VersionVectorServed> served = Unexpected(Error(Case::Message));
    Result<VersionVectorSync> synced = Unexpected(Error(Case::Message));
    std::vector<NamedClip> taken;
    {
      // The thread writes `served` and `asked` through references. Closing this scope joins it,
      // and reading them earlier would be a data race.
      Peer responder(local, [&](FrameChannel& channel) {
        auto intent = read_json<Intent>(channel);
        if (!intent || intent->op != "sync_vv") return;
        served = serve_version_vectors(
            channel, version, theirs,
            [&](const VersionVector& peer) {
              asked = true;
              EXPECT_EQ(peer, ours);
              return c.offered;
            },
            lookup);
      });
      synced = exchange_version_vectors(local.ours, version, ours, [&](NamedClip clip) {
        taken.push_back(std::move(clip));
        return Result<void>{};
      });
    }
    ASSERT_TRUE(served) << served.error();
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_TRUE(synced->opened);
    EXPECT_EQ(synced->peer, theirs);
    EXPECT_EQ(served->peer, ours);
    // Below version 8 the responder must not even ask which names to send, since working them out
    // would serve no purpose.
    EXPECT_EQ(asked, version >= kReversePushFrom);
    EXPECT_EQ(served->pushed_back, c.expected);
    EXPECT_EQ(synced->pushed_back, c.expected.size());
    std::vector<NamedClip> expected_clips;
    for (const std::string& name : c.expected) expected_clips.push_back({name, store.at(name)});
    EXPECT_EQ(taken, expected_clips);
    // Neither direction may hold leftovers: the closing "done" and the last acknowledgement must
    // have been read too, or a later exchange on the channel would start on a stale frame.
    EXPECT_EQ(local.pipe.a.unread_by_peer() + local.pipe.b.unread_by_peer(), 0U);
  }
}

TEST_P(LanEventExchange, ReversePushStopsAtItsCapOnBothSides) {
  // An honest responder sends 256 of 300; a hostile one that never says "done" is read for
  // one more clip, and not past it.
  std::vector<std::string> names;
  // 300 is above the cap of 256, so the responder has to drop the last 44 names and still finish
  // with "done".
  for (std::size_t i = 0; i < 300; ++i) names.push_back(clip_name(i));
  {
    std::size_t took = 0;
    Result<std::vector<std::string>> sent = Unexpected(Error(Case::Message));
    Result<std::size_t> got = Unexpected(Error(Case::Message));
    {
      Peer responder(link, [&](FrameChannel& theirs) {
        sent = push_back_clips(theirs, names, [](std::string_view) {
          return std::make_shared<const Bytes>(filled(2));
        });
      });
      got = recv_pushed_back(link.ours, [&](NamedClip) {
        ++took;
        return Result<void>{};
      });
    }
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(sent->size(), kReversePushMax);
    // The cut keeps the front of the list in its given order, so the caller's ordering decides
    // which clips go first.
    EXPECT_EQ(*sent, std::vector<std::string>(names.begin(), names.begin() + kReversePushMax));
    EXPECT_EQ(*got, kReversePushMax);
    EXPECT_EQ(took, kReversePushMax);
  }
  // The hostile stream is on the wire before it is read: 258 clips and no "done".
  Link local{GetParam()};
  // This thread writes everything before it reads anything. Each clip is a record announcing one
  // byte, followed by a payload of one byte.
  for (std::size_t i = 0; i < kReversePushMax + 2; ++i) {
    ASSERT_TRUE(write_json(local.theirs, SyncFrame{SyncFrame::Clip{clip_name(i), 1}}));
    ASSERT_TRUE(local.theirs.write_sealed_payload(filled(1)));
  }
  // Names and payloads have constant lengths, and a protected frame adds a fixed overhead, so all
  // 258 clips take the same number of bytes and the division is exact.
  const std::size_t one_clip = local.pipe.b.unread_by_peer() / (kReversePushMax + 2);
  auto got = recv_pushed_back(local.ours, [](NamedClip) { return Result<void>{}; });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, kReversePushMax + 1);
  EXPECT_EQ(local.pipe.b.unread_by_peer(), one_clip);  // the 258th clip was never read
  // Ends the stream towards the far side, so that the loop counting acknowledgements stops after
  // the last one instead of waiting for more.
  local.pipe.a.close();
  std::size_t acks = 0;
  while (read_json<Ack>(local.theirs)) ++acks;
  // The extra 257th clip is taken and acknowledged like the others; the limit shows only in that
  // nothing is read after it.
  EXPECT_EQ(acks, kReversePushMax + 1);
}

TEST_P(LanEventExchange, PushedBackClipOfTheWrongSizeIsRefusedBothWays) {
  {
    Result<Ack> answer = Unexpected(Error(Case::Message));
    {
      Peer responder(link, [&](FrameChannel& theirs) {
        // Announces five bytes and then sends four. The frame itself is valid, so the mismatch can
        // be found only by comparing the payload with the record.
        if (!write_json(theirs, SyncFrame{SyncFrame::Clip{"a.tvr", 5}}) ||
            !theirs.write_sealed_payload(filled(4))) {
          return;
        }
        answer = read_json<Ack>(theirs);
      });
      auto got = recv_pushed_back(link.ours, [](NamedClip) { return Result<void>{}; });
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().user_message(), lan_text("pushed clip size mismatch"));
    }
    ASSERT_TRUE(answer) << answer.error();
    // The refusal travels back as a negative acknowledgement before the reader gives up, so the
    // pushing side learns the reason rather than just seeing the connection end.
    EXPECT_EQ(*answer, (Ack{false, "size mismatch"}));
  }
  Link local{GetParam()};
  // Declared after `local`, so it is destroyed first and its thread is joined while the link it
  // refers to still exists.
  Peer initiator(local, [](FrameChannel& theirs) {
    // Takes in both the record and the payload before refusing, as the pushing side sends the two
    // before it waits for an answer.
    if (read_json<SyncFrame>(theirs) && theirs.read_sealed_payload(kMaxFrameLen)) {
      EXPECT_TRUE(write_json(theirs, Ack{false, "size mismatch"}));
    }
  });
  auto sent = push_back_clips(local.ours, {"a.tvr"}, [](std::string_view) {
    return std::make_shared<const Bytes>(filled(5));
  });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().user_message(), lan_text("peer rejected pushed clip: size mismatch"));
}

// Markers and mode, by version: one way at 4, with the responder's reply from 5. The markers
// reply is what the responder held before it applied ours; the mode reply what it held after.
TEST_P(LanEventExchange, MarkersAndModeRepliesFollowVersionAndTiming) {
  const struct {
    std::uint32_t version;
    bool sends_empty;
    bool opened;
    bool replied;
  } cases[] = {
      {3, false, false, false}, {4, false, true, false}, {4, true, false, false},
      {5, false, true, true},   {5, true, true, true},   {12, false, true, true},
  };
  for (const bool markers : {true, false}) {
    for (const auto& c : cases) {
      // Rows below version 5 expect no reply, which a protected run at the current version would
      // contradict.
      if (GetParam() && c.version < kEventRepliesFrom) continue;
      const std::uint32_t version = at(c.version);
      SCOPED_TRACE(std::string(markers ? "markers v" : "mode v") + std::to_string(version) +
                   (c.sends_empty ? " empty" : ""));
      Link local{GetParam()};
      const Bytes ours = c.sends_empty ? Bytes{} : bytes_of("ours");
      Bytes held = bytes_of("held before");
      std::vector<Bytes> applied;
      bool snapshot_taken = false;
      Result<void> served = Unexpected(Error(Case::Message));
      Result<EventExchange> exchanged = Unexpected(Error(Case::Message));
      {
        Peer responder(local, [&](FrameChannel& theirs) {
          auto intent = read_json<Intent>(theirs);
          // When the exchange is not opened no `Intent` arrives; the read fails once our end
          // closes, and `served` keeps its initial error. The test leaves that row before looking
          // at it.
          if (!intent) return;
          EXPECT_EQ(intent->op, markers ? "markers" : "mode");
          const auto apply = [&](Result<Bytes> got) {
            ASSERT_TRUE(got) << got.error();
            applied.push_back(*got);
            // An empty frame means nothing to give, so it must not wipe what the responder holds.
            if (!got->empty()) held = *got;
          };
          const auto snapshot = [&]() -> Result<Bytes> {
            snapshot_taken = true;
            return held;
          };
          served = markers ? serve_markers(theirs, version, snapshot, apply)
                           : serve_mode(theirs, version, apply, snapshot);
        });
        exchanged = markers ? exchange_markers(local.ours, version, ours)
                            : exchange_mode(local.ours, version, ours);
      }
      ASSERT_TRUE(exchanged) << exchanged.error();
      EXPECT_EQ(exchanged->opened, c.opened);
      EXPECT_FALSE(exchanged->reply_error);
      if (!c.opened) {
        // Not opened means that not even the `Intent` was written. This covers version 3, and
        // version 4 with an empty payload, where no reply is due either.
        EXPECT_EQ(local.pipe.a.bytes_written(), 0U);
        continue;
      }
      ASSERT_TRUE(served) << served.error();
      // `apply` runs exactly once, even for an empty payload, so the list holds one entry rather
      // than none.
      EXPECT_EQ(applied, std::vector<Bytes>{ours});
      EXPECT_EQ(snapshot_taken, c.replied);
      if (!c.replied) {
        EXPECT_FALSE(exchanged->reply);
        continue;
      }
      ASSERT_TRUE(exchanged->reply);
      // Only mode with a payload answers with the new value: "ours" is applied first and then
      // returned. Markers took their snapshot before reading, and an empty mode frame changes
      // nothing, so both return "held before".
      const bool after = !markers && !c.sends_empty;
      EXPECT_EQ(*exchanged->reply, after ? ours : bytes_of("held before"));
    }
  }
}

TEST_P(LanEventExchange, ResponderRepliesEvenWhenTheInitiatorsFrameWasRefused) {
  for (const bool markers : {true, false}) {
    SCOPED_TRACE(markers ? "markers" : "mode");
    Link local{GetParam()};
    const std::uint32_t over = markers ? kEventFrameCap + 1 : kModeFrameCap + 1;
    std::optional<Error> refused;
    Result<void> served = Unexpected(Error(Case::Message));
    {
      Peer responder(local, [&](FrameChannel& theirs) {
        const auto apply = [&](Result<Bytes> got) {
          if (!got) refused = got.error();
        };
        const auto snapshot = [] { return Result<Bytes>(bytes_of("mine")); };
        served = markers ? serve_markers(theirs, at(5), snapshot, apply)
                         : serve_mode(theirs, at(5), apply, snapshot);
      });
      // No `Intent` is sent, since the `serve_` functions start after it. The overload without a
      // cap lets the frame out one byte over the reader's limit.
      ASSERT_TRUE(local.ours.write_frame(filled(over)));
      // The reply has to be read inside this scope, because the destructor of `Peer` closes our
      // end first.
      auto reply = markers ? recv_markers(local.ours) : recv_mode(local.ours);
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, bytes_of("mine"));
    }
    ASSERT_TRUE(served) << served.error();
    // `apply` must hear of the refusal although `served` is a success: the returned result covers
    // the reply, not the failed read.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->user_message(),
              lan_text(markers ? "oversized markers frame" : "oversized mode frame"));
  }
}

TEST_P(LanEventExchange, UsageRowsUpToTheCapAreSentAndOneMoreIsRefusedAfterTheIntent) {
  const struct {
    std::size_t size;
    bool sent;
  } cases[] = {{kEventFrameCap, true}, {kEventFrameCap + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Link local{GetParam()};
    Result<Bytes> received = Unexpected(Error(Case::Message));
    std::optional<std::string> op;
    Result<bool> exchanged = Unexpected(Error(Case::Message));
    {
      Peer responder(local, [&](FrameChannel& theirs) {
        auto intent = read_json<Intent>(theirs);
        if (intent) op = intent->op;
        received = recv_usage(theirs);
      });
      // The rows travel unread, so a run of '[' that is not valid JSON will do, and only its
      // length matters.
      exchanged = exchange_usage(local.ours, at(kUsageFrom), filled(c.size, '['));
    }
    // Holds for both rows: the size is checked after the `Intent` has gone out, so the responder
    // has already entered the exchange when the payload is refused.
    EXPECT_EQ(op, "usage");
    if (c.sent) {
      ASSERT_TRUE(exchanged) << exchanged.error();
      EXPECT_TRUE(*exchanged);
      ASSERT_TRUE(received) << received.error();
      EXPECT_EQ(received->size(), c.size);
    } else {
      ASSERT_FALSE(exchanged);
      EXPECT_EQ(exchanged.error().user_message(), lan_text("usage frame too large"));
      EXPECT_FALSE(received);  // the responder sees the connection end
    }
  }
}

// Everything but the hosts is fixed, so differences between sightings come from the host list
// alone. The values are positional and must follow the field order of `JoinerSeen`.
JoinerSeen sighting_with(std::vector<IpAddr> hosts) {
  return JoinerSeen{"joiner", "fp", std::move(hosts), 41952, 12, "0a0b0c0d", 1'700'000'000'000};
}

// Hosts of every rank, the routable IPv4 ones last, so that the cut must reorder.
std::vector<IpAddr> mixed_hosts(std::size_t n) {
  std::vector<IpAddr> hosts;
  for (std::size_t i = 0; i < n; ++i) {
    // Makes the addresses of one kind distinct, which holds while `n` is at most 256.
    const auto b = static_cast<std::uint8_t>(i);
    // Counts from the end, so the last host is always a 192.168 address. With 32 or 40 hosts the
    // first index gives 31 % 4 or 39 % 4, both 3, and the list starts with a link-local IPv6
    // address.
    switch ((n - 1 - i) % 4) {
      case 0:
        hosts.push_back(IpAddr::v4({192, 168, 1, b}));
        break;
      case 1:
        hosts.push_back(IpAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, b}));
        break;
      case 2:
        hosts.push_back(IpAddr::v4({169, 254, 1, b}));
        break;
      default:
        hosts.push_back(IpAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, b}));
        break;
    }
  }
  return hosts;
}

TEST_P(LanEventExchange, SightingIsSentCutToThirtyTwoHostsBestFirst) {
  // 32 is exactly the limit and must pass through in its original order; 40 forces the ranking and
  // drops 8 hosts.
  for (const std::size_t n : {32U, 40U}) {
    SCOPED_TRACE(n);
    Link local{GetParam()};
    const JoinerSeen sighting = sighting_with(mixed_hosts(n));
    Result<JoinerSeen> received = Unexpected(Error(Case::Message));
    {
      Peer responder(local, [&](FrameChannel& theirs) {
        if (read_json<Intent>(theirs)) received = recv_joiner_seen(theirs);
      });
      auto sent = exchange_joiner_seen(local.ours, at(kPairSeenFrom), sighting);
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_TRUE(*sent);
    }
    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(sighting.hosts.size(), n);  // the caller's sighting is left as it was
    ASSERT_EQ(received->hosts.size(), kJoinerSeenMaxHosts);
    if (n == kJoinerSeenMaxHosts) {
      EXPECT_EQ(received->hosts, sighting.hosts);
    } else {
      // Neighbours may share a rank, as there are ten hosts of each kind, so the check is for an
      // order that never falls, not one that strictly rises.
      for (std::size_t i = 1; i < received->hosts.size(); ++i) {
        EXPECT_LE(joiner_seen_host_rank(received->hosts[i - 1]),
                  joiner_seen_host_rank(received->hosts[i]));
      }
      // The list went in with a link-local IPv6 address first, so a routable IPv4 address here
      // proves that hosts were ranked before the cut.
      EXPECT_TRUE(received->hosts.front().is_v4());
      EXPECT_FALSE(received->hosts.front().is_link_local());
    }
  }
}

TEST_P(LanEventExchange, SightingReceiverRefusesTooManyHostsOrBytesAndCutsTheRest) {
  const auto hosts_json = [](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
      out += (i ? "," : "") + std::string("\"10.0.") + std::to_string(i / 200) + "." +
             std::to_string(i % 200) + "\"";
    }
    return out + "]";
  };
  const auto sighting_json = [&](std::size_t hosts, std::size_t name_len) {
    return R"({"name":")" + std::string(name_len, 'j') + R"(","fingerprint":"fp","hosts":)" +
           hosts_json(hosts) + R"(,"port":1,"pv":12,"seen_by":"0a0b0c0d","seen_ms":1})";
  };
  // The first build, with an empty name, measures the fixed part. Each 'j' then adds one byte, so
  // a name as long as the remainder brings the text to exactly the cap.
  std::string at_cap = sighting_json(1, 0);
  at_cap = sighting_json(1, kJoinerSeenFrameCap - at_cap.size());
  const struct {
    const char* label;
    std::string payload;
    std::optional<std::string> refusal;
    std::size_t hosts_kept;
  } cases[] = {
      {"64 hosts cut to 32", sighting_json(64, 1), std::nullopt, 32},
      {"65 hosts", sighting_json(65, 1), "joiner-seen sighting carries too many hosts", 0},
      {"exactly 8,192 bytes", at_cap, std::nullopt, 1},
      {"8,193 bytes", at_cap + " ", "oversized pre-auth frame", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Link local{GetParam()};
    // Sends the raw text rather than using `send_joiner_seen`, which would cut the hosts and
    // refuse the oversized text before the receiver saw either.
    ASSERT_TRUE(local.theirs.write_frame(bytes_of(c.payload)));
    auto got = recv_joiner_seen(local.ours);
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().user_message(), lan_text(*c.refusal));
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->hosts.size(), c.hosts_kept);
    }
  }
}

TEST_P(LanEventExchange, SightingOverItsCapIsNotSent) {
  JoinerSeen sighting = sighting_with(mixed_hosts(2));
  // The name alone fills the cap, so the other fields push the text over it, and with two hosts
  // there is nothing to cut.
  sighting.name.assign(kJoinerSeenFrameCap, 'j');
  auto sent = send_joiner_seen(link.ours, sighting);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().user_message(), lan_text("pre-auth frame too large"));
  EXPECT_EQ(link.pipe.a.bytes_written(), 0U);
}

// Below its threshold an initiator opens nothing: no Intent, no frame, and it says so.
TEST(LanExchangeThresholds, BelowItsVersionNothingIsSent) {
  // Not empty on purpose: markers and mode also stay closed when there is nothing to give and no
  // reply is due, which would hide whether the version check works.
  const Bytes payload = bytes_of("[]");
  const struct {
    const char* exchange;
    std::uint32_t below;
    // Brings the different result types down to one question, whether the exchange was opened,
    // while errors pass through and fail the test.
    std::function<Result<bool>(FrameChannel&, std::uint32_t)> run;
  } cases[] = {
      {"sync", kSyncFrom - 1,
       [](FrameChannel& c, std::uint32_t v) -> Result<bool> {
         TVR_TRY(const auto got, request_sync(c, v, {"a.tvr"}));
         return got.has_value();
       }},
      {"usage", kUsageFrom - 1,
       [&](FrameChannel& c, std::uint32_t v) { return exchange_usage(c, v, payload); }},
      {"markers", kEventsFrom - 1,
       [&](FrameChannel& c, std::uint32_t v) -> Result<bool> {
         TVR_TRY(const auto got, exchange_markers(c, v, payload));
         return got.opened;
       }},
      {"mode", kEventsFrom - 1,
       [&](FrameChannel& c, std::uint32_t v) -> Result<bool> {
         TVR_TRY(const auto got, exchange_mode(c, v, payload));
         return got.opened;
       }},
      {"get", kGetFrom - 1,
       [](FrameChannel& c, std::uint32_t v) -> Result<bool> {
         TVR_TRY(const auto got, request_get(c, v, "a.tvr"));
         return got.has_value();
       }},
      {"sync_vv", kSyncVvFrom - 1,
       [](FrameChannel& c, std::uint32_t v) -> Result<bool> {
         // The empty `TakeClip` would throw if called, which is fine here because an exchange that
         // is not opened has no clip to hand over.
         TVR_TRY(const auto got, exchange_version_vectors(c, v, {}, {}));
         return got.opened;
       }},
      {"pair_seen", kPairSeenFrom - 1,
       [](FrameChannel& c, std::uint32_t v) {
         return exchange_joiner_seen(c, v, sighting_with({}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exchange);
    // Plain only, since protected links do not exist at versions this low. No peer runs either, so
    // the call has to return without waiting for an answer.
    Link local{false};
    auto opened = c.run(local.ours, c.below);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_FALSE(*opened);
    EXPECT_EQ(local.pipe.a.bytes_written(), 0U);
  }
}

}  // namespace
}  // namespace tolvarine_core::lan
