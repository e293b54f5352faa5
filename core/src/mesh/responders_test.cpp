// The answering side of the event exchanges and the version-vector sync, and the appliers of
// markers and mode payloads, on an in-memory pipe: the initiator's side is the LAN layer's own.
#include "mesh/responders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/clip_name.hpp"
#include "lan/event_exchange.hpp"
#include "lan/exchange_test_support.hpp"
#include "mesh/events.hpp"
#include "support/fake_clock.hpp"
#include "support/recording_hooks.hpp"

namespace tolvarine_core::mesh {
namespace {

using lan::testing::Link;
using lan::testing::Peer;
using testing::RecordingHooks;

lan::Bytes bytes_of(std::string_view text) {
  return lan::Bytes(text.begin(), text.end());
}

// Names made here differ only in the leading milliseconds, so the argument alone decides which
// clip counts as older: clip(10) is older than clip(20).
std::string clip(std::uint64_t ms) {
  return format::ClipName{ms, "0000000b", "00ab"}.to_filename();
}

// Each test gets a fresh fixture, so hook calls, log lines and counters start from nothing. `env_`
// is what the responders are given, while `state_` and `hooks_` are the same shared objects, which
// lets a test prepare them beforehand and inspect them afterwards.
class Responders : public ::testing::Test {
 protected:
  Responders() {
    env_.own_id = "0000000a";
    env_.own_name = "A";
    env_.state = state_;
    env_.hooks = hooks_;
    env_.workers = &workers_;
  }
  std::uint64_t now() const { return clock_.now_ms(); }
  lan::MarkerEvent marker(std::string name, std::uint64_t ts, std::string kind = "pin") const {
    return lan::MarkerEvent{std::move(name), std::move(kind), ts};
  }
  lan::Bytes markers_payload(const std::vector<lan::MarkerEvent>& events) const {
    return bytes_of(lan::encode_markers(events).value());
  }
  // Matches part of a line, so a needle may leave out the prefix and the peer id that the full
  // message carries.
  bool logged(std::string_view needle) const {
    for (const std::string& line : hooks_->logs()) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Members are initialized in declaration order, and the initializer of `state_` uses `clock_`
  // and `counters_`; both must stay above it.
  tolvarine_test::FakeClock clock_;
  relstats::Counters counters_;
  std::shared_ptr<MeshState> state_ = std::make_shared<MeshState>(
      clock_, base::system_random(), counters_, std::vector<std::string>{"0000000b"});
  std::shared_ptr<RecordingHooks> hooks_ = std::make_shared<RecordingHooks>();
  Workers workers_;
  MeshEnv env_;
  const lan::PeerIdentity current_{"0000000b", "B", lan::kLanProtocolVersion};
};

// The state already holds `known` (now - 10). The peer sends `fresh` (now - 5) and a marker with
// an unaccepted kind. The reply must list `known` alone, which holds only if it is built before
// the incoming markers are merged.
TEST_F(Responders, MarkersReplyIsWhatWasKnownBeforeAndOnlyValidOnesApply) {
  const lan::MarkerEvent known = marker(clip(1), now() - 10);
  state_->remember_marker(known);
  const lan::MarkerEvent fresh = marker(clip(2), now() - 5, "del");
  const lan::MarkerEvent bad_kind = marker(clip(3), now(), "archive");
  Link link{true};
  {
    Peer responder(link, [&](lan::FrameChannel& theirs) {
      // The initiator opens with its intent frame, which the caller of a responder has normally
      // consumed. The test reads it here so that `serve_markers` starts at the payload.
      auto intent = lan::read_json<lan::Intent>(theirs);
      ASSERT_TRUE(intent);
      serve_markers(theirs, env_, current_);
    });
    auto sent =
        lan::exchange_markers(link.ours, current_.version, markers_payload({fresh, bad_kind}));
    ASSERT_TRUE(sent) << sent.error().user_message();
    ASSERT_TRUE(sent->reply);
    EXPECT_EQ(lan::parse_markers(std::string(sent->reply->begin(), sent->reply->end())).value(),
              std::vector<lan::MarkerEvent>{known});
  }
  const auto calls = hooks_->calls();
  // One hook call carries the valid marker without the rejected one, so a bad entry costs only
  // itself and not the whole payload.
  ASSERT_EQ(calls.markers.size(), 1U);
  EXPECT_EQ(calls.markers[0], std::vector<lan::MarkerEvent>{fresh});
  // The snapshot runs newest first: now - 5 comes ahead of now - 10.
  EXPECT_EQ(state_->marker_snapshot(), (std::vector<lan::MarkerEvent>{fresh, known}));
}

TEST_F(Responders, MarkersPayloadsThatAreNotAppliedAtAll) {
  std::vector<lan::MarkerEvent> too_many;
  // The `<=` makes one event more than the limit, 4097 against 4096, and i + 1 gives each its own
  // clip name. Every marker is otherwise valid, so only the count can be the reason for dropping
  // them.
  for (std::uint64_t i = 0; i <= kMaxMarkers; ++i) too_many.push_back(marker(clip(i + 1), now()));
  const struct {
    const char* what;
    lan::Bytes payload;
    // Null means that the case expects no particular log line, not that the log must be empty.
    const char* log;
  } cases[] = {
      {"empty", {}, nullptr},
      {"not events", bytes_of("{}"), "was not valid events JSON; dropped"},
      {"one too many", markers_payload(too_many), "exceeded 4096 entries; dropped"},
      {"all invalid", markers_payload({marker(clip(1), now(), "archive")}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    apply_markers_payload(env_, c.payload, current_);
    // The cases share one fixture, so these checks also confirm that no earlier case left anything
    // behind.
    EXPECT_TRUE(hooks_->calls().markers.empty());
    EXPECT_TRUE(state_->marker_snapshot().empty());
    if (c.log) {
      EXPECT_TRUE(logged(c.log));
    }
  }
}

// Pins the strict comparison. With now - 100 already applied, an event of the same time is
// refused, and one a single millisecond newer goes through.
TEST_F(Responders, ModeEventsApplyOnlyWhenNewerThanTheAppliedOne) {
  hooks_->set_applied_mode_ts(now() - 100);
  const struct {
    std::uint64_t ts;
    bool applied;
  } cases[] = {{now() - 100, false}, {now() - 99, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts);
    // The hooks keep their calls for the whole test, so each case is judged by the growth of the
    // list and not by its length.
    const std::size_t before = hooks_->calls().modes.size();
    const lan::ModeEvent event{"folder", c.ts, std::nullopt};
    apply_mode_payload(env_, bytes_of(event.encode().value()), current_);
    EXPECT_EQ(hooks_->calls().modes.size(), before + (c.applied ? 1 : 0));
  }
  EXPECT_EQ(hooks_->calls().modes.back().peer_id, "0000000b");
  // Well-formed JSON of the wrong shape must be logged and dropped just as broken text would be.
  apply_mode_payload(env_, bytes_of("[1]"), current_);
  EXPECT_TRUE(logged("lan: mode payload from 0000000b was not a valid event; dropped"));
}

// The held mode (now - 1) is newer than the one the peer sends (now - 2), so a reply must carry
// the held event. Whether there is a reply at all depends on the peer's version against
// `kEventRepliesFrom`.
TEST_F(Responders, ModeReplyFollowsTheVersion) {
  const lan::ModeEvent held{"webdav", now() - 1, std::string("https://dav.example/x")};
  state_->remember_mode(held);
  const lan::Bytes theirs =
      bytes_of(lan::ModeEvent{"folder", now() - 2, std::nullopt}.encode().value());
  for (const std::uint32_t version : {4U, 5U}) {
    SCOPED_TRACE(version);
    const lan::PeerIdentity peer{"0000000b", "B", version};
    Link link{false};
    // Lives outside the block so that the result can be checked after the responder is gone; it
    // starts empty and is filled by the exchange.
    std::optional<Result<lan::EventExchange>> sent;
    {
      Peer responder(link, [&](lan::FrameChannel& channel) {
        ASSERT_TRUE(lan::read_json<lan::Intent>(channel));
        serve_mode(channel, env_, peer);
      });
      sent = lan::exchange_mode(link.ours, version, theirs);
    }
    ASSERT_TRUE(*sent);
    EXPECT_TRUE((*sent)->opened);
    if (version < lan::kEventRepliesFrom) {
      EXPECT_EQ(link.pipe.b.bytes_written(), 0U);  // no reply frame at all
      continue;
    }
    ASSERT_TRUE((*sent)->reply);
    EXPECT_EQ(*(*sent)->reply, bytes_of(held.encode().value()));
  }
}

// A peer of this version still completes its exchange without an error, but its marker reaches
// neither the hooks nor the state. Two connections must give one log line, so the memory of having
// said it has to outlast a single connection.
TEST_F(Responders, EventsFromAPeerWithoutProtectedFramesAreIgnoredAndSaidOnce) {
  const lan::PeerIdentity old{"0000000b", "B", 12};
  for (int i = 0; i < 2; ++i) {
    // Declared before the responder, and therefore destroyed after it: the pipe exists for as long
    // as the other side can use it.
    Link link{false};
    Peer responder(link, [&](lan::FrameChannel& theirs) {
      ASSERT_TRUE(lan::read_json<lan::Intent>(theirs));
      serve_markers(theirs, env_, old);
    });
    ASSERT_TRUE(
        lan::exchange_markers(link.ours, old.version, markers_payload({marker(clip(7), now())})));
  }
  EXPECT_TRUE(hooks_->calls().markers.empty());
  EXPECT_TRUE(state_->marker_snapshot().empty());
  std::size_t said = 0;
  for (const std::string& line : hooks_->logs()) {
    if (line.find("without protected frames") != std::string::npos) ++said;
  }
  EXPECT_EQ(said, 1U);
}

// One clip is found only in the recent cache and one only in the device's store, so a correct push
// has to consult both.
TEST_F(Responders, SyncVvPushesBackWhatThePeerLacksAndMarksItDelivered) {
  version_vector::VersionVector own;
  own.observe_contiguous_watermark("0000000a", 3);
  hooks_->set_own_version_vector(own);
  const std::string from_cache = clip(10);
  const std::string from_store = clip(20);
  state_->remember(from_cache, std::make_shared<const lan::Bytes>(lan::Bytes{1}), true);
  hooks_->set_own_clip(from_store, lan::Bytes{2, 2});
  // The names are given as 20, 30, 10, an order that is neither rising nor falling, so the
  // expected 10, 20 cannot come from passing the list through. The missing clip must be skipped
  // without failing the exchange.
  hooks_->set_own_names({from_store, clip(30), from_cache});  // clip(30) is in neither store
  for (const std::uint32_t version : {7U, 8U}) {
    SCOPED_TRACE(version);
    const lan::PeerIdentity peer{"0000000b", "B", version};
    Link link{true};
    std::vector<std::string> taken;
    {
      Peer responder(link, [&](lan::FrameChannel& theirs) {
        ASSERT_TRUE(lan::read_json<lan::Intent>(theirs));
        serve_sync_vv(theirs, env_, peer);
      });
      auto synced = lan::exchange_version_vectors(link.ours, version, {},
                                                  [&](lan::NamedClip c) -> Result<void> {
                                                    taken.push_back(c.name);
                                                    return {};
                                                  });
      ASSERT_TRUE(synced) << synced.error().user_message();
      EXPECT_EQ(synced->peer, own);
    }
    if (version < lan::kReversePushFrom) {
      EXPECT_TRUE(taken.empty());
      // For a version below `kReversePushFrom` the clip names are not even asked for, while the
      // version vectors are still exchanged.
      EXPECT_TRUE(hooks_->name_queries().empty());
      continue;
    }
    EXPECT_EQ(taken, (std::vector<std::string>{from_cache, from_store}));  // oldest first
    EXPECT_TRUE(state_->delivered_to(from_cache, "0000000b"));
    // The total over both rounds is still 2, because the older version pushed nothing.
    EXPECT_EQ(counters_.value(relstats::Counter::reverse_push_clips), 2U);
  }
}

// Pins the age limit as inclusive, with 60,000 ms accepted and 60,001 ms dropped, and the refusal
// of a repeated fingerprint.
TEST_F(Responders, SightingsAreCheckedForAgeRateAndHosts) {
  const auto sighting = [&](std::uint64_t age_ms, std::string fingerprint) {
    lan::JoinerSeen s;
    s.name = "New laptop";
    s.fingerprint = std::move(fingerprint);
    s.hosts = {lan::IpAddr::v4({192, 168, 1, 7})};
    s.port = 41952;
    s.pv = 3;
    s.seen_by = "0000000b";
    // The age is fixed when the case table is built. The test never advances `clock_`, so it is
    // still exact when the sighting is served.
    s.seen_ms = now() - age_ms;
    return s;
  };
  const struct {
    const char* what;
    lan::JoinerSeen sent;
    bool recorded;
    const char* log;
  } cases[] = {
      {"60 s old", sighting(60'000, "fp-1"), true, nullptr},
      {"the same again within 10 s", sighting(0, "fp-1"), false, nullptr},
      {"60.001 s old", sighting(60'001, "fp-2"), false, "was stale (60001ms); dropped"},
  };
  // Order matters: the second case is refused because the first has just recorded "fp-1". The
  // third uses "fp-2", so that only its age can be the reason for the drop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = hooks_->calls().joiner_seen.size();
    Link link{true};
    {
      Peer responder(link, [&](lan::FrameChannel& theirs) {
        ASSERT_TRUE(lan::read_json<lan::Intent>(theirs));
        serve_joiner_seen(theirs, env_, current_);
      });
      ASSERT_TRUE(lan::exchange_joiner_seen(link.ours, current_.version, c.sent));
    }
    EXPECT_EQ(hooks_->calls().joiner_seen.size(), before + (c.recorded ? 1 : 0));
    if (c.log) {
      EXPECT_TRUE(logged(c.log));
    }
  }
}

// Of 301 names, 300 parse. The newest 256 of those are 45 to 300, since 300 - 45 + 1 = 256, and
// they come back oldest first although the input runs newest first.
TEST(NewestFirstCapped, KeepsTheNewest256OldestFirstAndDropsUnparsableNamesFirst) {
  std::vector<std::string> names{"not a clip name"};
  for (std::uint64_t i = 300; i >= 1; --i) names.push_back(clip(i));
  std::vector<std::string> expected;
  for (std::uint64_t i = 45; i <= 300; ++i) expected.push_back(clip(i));
  EXPECT_EQ(newest_first_capped(names), expected);
}

TEST(MarkersPayload, TheNewestThatFitOneFrameAreSentWhenAllDoNot) {
  std::vector<lan::MarkerEvent> newest_first;
  for (std::uint64_t i = kMaxMarkers; i >= 1; --i) {
    // The 60 added characters make each entry long enough that the full set cannot fit one frame,
    // which the size check below relies on.
    newest_first.push_back({clip(i) + std::string(60, 'x'), "pin", 1'700'000'000'000 + i});
  }
  const lan::Bytes payload = encode_markers_payload(newest_first).value();
  ASSERT_LE(payload.size(), lan::kEventFrameCap);
  const auto sent = lan::parse_markers(std::string(payload.begin(), payload.end())).value();
  ASSERT_FALSE(sent.empty());
  // Also keeps the `sent.size() + 1` range below inside the list.
  ASSERT_LT(sent.size(), newest_first.size());
  EXPECT_EQ(sent.front(), newest_first.front());
  // Nothing more would have fitted.
  const std::vector<lan::MarkerEvent> one_more(newest_first.begin(),
                                               newest_first.begin() + sent.size() + 1);
  EXPECT_GT(lan::encode_markers(one_more).value().size(), lan::kEventFrameCap);
  // No markers give an empty payload rather than an empty JSON list, and an empty payload is one
  // that `apply_markers_payload` ignores.
  EXPECT_TRUE(encode_markers_payload({}).value().empty());
}

}  // namespace
}  // namespace tolvarine_core::mesh
