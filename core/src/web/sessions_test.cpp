/*
 * Checks the session store and the stream registry on their own, with no server or browser. Times
 * are passed in as offsets from one fixed start, so expiry is tested to the millisecond without
 * waiting. A helper signs in and hands back the token, and `resolve` is then asked what the token
 * still names; since an accepted `resolve` also refreshes the session, the order and times of
 * these calls matter. A predictable byte source serves where the exact token matters. The stream
 * tests play the writers: they hold the receivers and read which reason arrives.
 */
#include "web/sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "support/failing_random.hpp"

namespace tolvarine_core::web {
namespace {

constexpr std::uint64_t kT0 = 1'700'000'000'000;

// Hands out the bytes 0, 1, 2, ... (wrapping), so tokens and ids are known in advance; or one
// byte over and over.
class PatternRandom final : public base::RandomSource {
 public:
  PatternRandom() = default;
  explicit PatternRandom(std::vector<std::uint8_t> cycle) : cycle_(std::move(cycle)) {}
  Result<void> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      // `next_` runs on from one `fill` to the next, so with an empty cycle a first sign-in draws
      // 0 to 31 for the secret and 32 to 36 for the id. With {0xFB, 0xFF} the two bytes alternate.
      b = cycle_.empty() ? static_cast<std::uint8_t>(next_) : cycle_[next_ % cycle_.size()];
      ++next_;
    }
    return {};
  }

 private:
  std::vector<std::uint8_t> cycle_;
  std::size_t next_ = 0;
};

lan::IpAddr ip(const char* text) {
  return *lan::IpAddr::parse(text);
}

NewSession sign_in(SessionStore& store, std::uint64_t now_ms, const char* agent = "") {
  auto made = store.create(ip("192.168.1.20"), agent, now_ms);
  EXPECT_TRUE(made) << made.error();
  return std::move(made).value();
}

TEST(SessionStore, TokenIsEpochAndSecretAndIdIsBase32OfTheNextFiveBytes) {
  PatternRandom random;  // secret 0..31, id bytes 32..36
  SessionStore store(7, random);
  const auto made = sign_in(store, kT0, "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0");
  // Python: base64.urlsafe_b64encode(bytes([0, 0, 0, 7]) + bytes(range(32)))
  EXPECT_EQ(made.token, "AAAABwABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f");
  // Python: base64.b32encode(bytes(range(32, 37)))
  EXPECT_EQ(made.info.id, "EAQSEIZE");
  EXPECT_EQ(made.info.agent, "Firefox on Linux");
  EXPECT_EQ(made.info.ip, ip("192.168.1.20"));
  EXPECT_EQ(made.info.connected_ms, kT0);
  EXPECT_EQ(made.info.last_active_ms, kT0);
  // Resolving at the sign-in time leaves `last_active_ms` as it was, so the whole records can be
  // compared.
  EXPECT_EQ(store.resolve(made.token, kT0), made.info);
}

TEST(SessionStore, RealTokensAreFortyEightUrlSafeCharactersAndDistinct) {
  // With all epoch bits set, the first five characters (30 of the 32 bits) are "_", so one of the
  // two URL-safe characters is in the text whatever the random source gives.
  SessionStore store(0xFFFF'FFFF);
  const auto a = sign_in(store, kT0);
  const auto b = sign_in(store, kT0);
  for (const auto* s : {&a, &b}) {
    EXPECT_EQ(s->token.size(), 48u);
    EXPECT_EQ(s->token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(s->info.id.size(), 8u);
    EXPECT_EQ(s->info.id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  }
  EXPECT_NE(a.token, b.token);
  EXPECT_NE(a.info.id, b.info.id);
  EXPECT_EQ(store.resolve(a.token, kT0)->id, a.info.id);
  EXPECT_EQ(store.resolve(b.token, kT0)->id, b.info.id);
}

TEST(SessionStore, NinthSignInEndsTheEarliestSignInNotTheLeastRecentlyUsed) {
  SessionStore store(1);
  std::vector<NewSession> made;
  for (int i = 0; i < 8; ++i) made.push_back(sign_in(store, kT0 + i * 1000));
  // The first is the busiest; the second has been idle the longest.
  ASSERT_TRUE(store.resolve(made[0].token, kT0 + 60'000));
  // Eviction compares sign-in times, so the first session (0 s) goes although it was used at 60 s.
  // By last use it would have been the second (1 s).
  const auto ninth = sign_in(store, kT0 + 61'000);

  EXPECT_EQ(store.size(), 8u);
  EXPECT_FALSE(store.resolve(made[0].token, kT0 + 62'000));
  for (int i = 1; i < 8; ++i) EXPECT_TRUE(store.resolve(made[i].token, kT0 + 62'000)) << i;
  EXPECT_TRUE(store.resolve(ninth.token, kT0 + 62'000));
}

TEST(SessionStore, SessionEndsJustBeyondItsIdleAndAgeLimits) {
  // The limits are written out again as literals, so a change to the header's constants makes
  // these cases fail instead of following along.
  constexpr std::uint64_t kIdle = 1'800'000;
  constexpr std::uint64_t kAge = 43'200'000;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> uses;  // after sign-in, each refreshing the session
    std::uint64_t last;               // the use looked at
    bool alive;
  } cases[] = {
      {"idle exactly 30 min", {}, kIdle, true},
      {"idle 30 min and 1 ms", {}, kIdle + 1, false},
      {"idle counted from the last use", {kIdle}, 2 * kIdle, true},
      {"used every minute, at exactly 12 h", {}, kAge, true},
      {"used every minute, 12 h and 1 ms", {}, kAge + 1, false},
      {"clock set back before the last use", {60'000}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionStore store(3);
    const auto made = sign_in(store, kT0);
    std::vector<std::uint64_t> uses = c.uses;
    // One use a minute keeps the idle limit out of play, so only the age can end the session. For
    // `kAge` these are minutes 1 to 719; for `kAge + 1` minute 720 is included as well, and is
    // accepted at exactly 12 h.
    if (c.last >= kAge) {
      for (std::uint64_t t = 60'000; t < c.last; t += 60'000) uses.push_back(t);
    }
    for (const auto t : uses) ASSERT_TRUE(store.resolve(made.token, kT0 + t)) << t;
    const auto got = store.resolve(made.token, kT0 + c.last);
    EXPECT_EQ(got.has_value(), c.alive);
    if (got) {
      // In the set-back case the activity moves from 60'000 back to 0: `resolve` stores the
      // caller's time, not the larger of the two.
      EXPECT_EQ(got->last_active_ms, kT0 + c.last);
      EXPECT_EQ(got->connected_ms, kT0);
    } else {
      EXPECT_EQ(store.size(), 0u);  // removed, not merely refused
      // `kT0` lies within both limits, so a session still in the table would be accepted here.
      EXPECT_FALSE(store.resolve(made.token, kT0));
    }
  }
}

TEST(SessionStore, PruneDropsExpiredSessionsWithoutRefreshingTheOthers) {
  SessionStore store(3);
  const auto old = sign_in(store, kT0);
  const auto fresh = sign_in(store, kT0 + 1);
  store.prune(kT0 + 1'800'000);
  EXPECT_EQ(store.size(), 2u);
  // The older session was exactly at the idle limit before and is now 1 ms over it. The other,
  // signed in 1 ms later, is now exactly at the limit and stays.
  store.prune(kT0 + 1'800'001);
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0].id, fresh.info.id);
  // Pruning did not count as a use: its activity is still the sign-in.
  EXPECT_EQ(store.list()[0].last_active_ms, kT0 + 1);
  // Idle for 1'800'001 ms counted from its sign-in. A refresh in `prune` would have kept it alive.
  EXPECT_FALSE(store.resolve(fresh.token, kT0 + 1'800'002));
  EXPECT_FALSE(store.resolve(old.token, kT0));
}

TEST(SessionStore, TokenOfAnEarlierRunIsRefusedAtTheEpoch) {
  // Same random bytes, so the later store holds the very same secret under epoch 5.
  PatternRandom random_a;
  PatternRandom random_b;
  SessionStore earlier(4, random_a);
  SessionStore later(5, random_b);
  const auto old = sign_in(earlier, kT0);
  const auto now = sign_in(later, kT0);
  // Eight characters carry six bytes, the epoch and the first two bytes of the secret. What
  // follows is secret alone, so equality here shows that only the epoch can tell the tokens apart.
  EXPECT_EQ(old.token.substr(8), now.token.substr(8));
  EXPECT_FALSE(later.resolve(old.token, kT0));
  EXPECT_TRUE(later.resolve(now.token, kT0));
}

TEST(SessionStore, MalformedTokensNameNoSession) {
  // Bytes 0xFB 0xFF make a secret whose URL-safe text holds both "-" and "_".
  PatternRandom random({0xFB, 0xFF});
  SessionStore store(7, random);
  const auto made = sign_in(store, kT0);
  const std::string& t = made.token;
  ASSERT_NE(t.find('-'), std::string::npos);
  ASSERT_NE(t.find('_'), std::string::npos);

  std::string standard_alphabet = t;
  std::replace(standard_alphabet.begin(), standard_alphabet.end(), '-', '+');
  std::replace(standard_alphabet.begin(), standard_alphabet.end(), '_', '/');
  std::string only_plus = t;
  only_plus[only_plus.find('-')] = '+';
  std::string only_slash = t;
  only_slash[only_slash.find('_')] = '/';
  // 33 bytes encode to 44 characters: valid text, but refused by its length.
  const std::vector<std::uint8_t> short_raw(33, 0xFB);

  struct Case {
    const char* what;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"padding appended", t + "="},
      {"padding in place of the last character", t.substr(0, 47) + "="},
      {"padding pair", t.substr(0, 46) + "=="},
      {"standard alphabet", standard_alphabet},
      {"a plus", only_plus},
      {"a slash", only_slash},
      {"one character short", t.substr(0, 47)},
      {"one character more", t + "A"},
      {"white space", " " + t.substr(1)},
      {"trailing new line", t + "\n"},
      {"valid text of 33 bytes",
       base::base64_encode(short_raw, base::Base64Alphabet::kUrlSafeUnpadded)},
      {"another secret", t.substr(0, 10) + (t[10] == 'A' ? 'B' : 'A') + t.substr(11)},
  };
  // The refusals come from different steps. Texts of 0, 44, 47 and 49 characters fail the length
  // check. Those of 48 get past it and are left to the decoder or, for "another secret", to the
  // comparison: the character at index 10 lies beyond the epoch, so that token still decodes and
  // carries the right epoch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(store.resolve(c.token, kT0));
  }
  EXPECT_TRUE(store.resolve(t, kT0));  // refusals ended nothing
}

TEST(SessionStore, FailingRandomSourceRefusesTheSignInAndStoresNothing) {
  for (const std::size_t good : {0u, 1u}) {  // the secret's draw fails, then the id's
    SCOPED_TRACE(good);
    tolvarine_test::FailingRandom random("entropy gone", good);
    SessionStore store(1, random);
    const auto made = store.create(ip("10.0.0.2"), "", kT0);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code(), Case::Random);
    EXPECT_EQ(store.size(), 0u);
  }
}

TEST(SessionStore, ListIsOldestSignInFirstAndClearEndsEverySession) {
  SessionStore store(1);
  // Signed in first but with the latest time, so creation order and time order differ: an unsorted
  // list would start with `late`. The next two share a time and must keep their order.
  const auto late = sign_in(store, kT0 + 500);
  const auto same_a = sign_in(store, kT0);
  const auto same_b = sign_in(store, kT0);
  const auto ids = [](const std::vector<SessionInfo>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  };
  const std::vector<std::string> expected{same_a.info.id, same_b.info.id, late.info.id};
  EXPECT_EQ(ids(store.list()), expected);
  EXPECT_EQ(ids(store.clear()), expected);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.resolve(same_a.token, kT0));
}

TEST(SessionStore, RemoveByIdEndsOnlyThatSession) {
  SessionStore store(1);
  const auto a = sign_in(store, kT0);
  const auto b = sign_in(store, kT0);
  EXPECT_FALSE(store.remove_by_id("AAAAAAAA"));
  EXPECT_EQ(store.size(), 2u);
  EXPECT_TRUE(store.remove_by_id(a.info.id));
  EXPECT_FALSE(store.remove_by_id(a.info.id));
  EXPECT_FALSE(store.resolve(a.token, kT0));
  EXPECT_TRUE(store.resolve(b.token, kT0));
}

TEST(SessionInfo, JsonHasItsKeysInOrderAndTheAddressInStandardForm) {
  const SessionInfo v4{"EAQSEIZE", ip("192.168.1.20"), "Chrome on Android", 1, 2};
  EXPECT_EQ(to_json(v4), R"({"id":"EAQSEIZE","ip":"192.168.1.20","agent":"Chrome on Android",)"
                         R"("connected_ms":1,"last_active_ms":2})");
  // The long form goes in and the shortened "2001:db8::1" comes out. These times exceed 32 bits
  // and must be printed in full.
  const SessionInfo v6{"ABCDEFGH", ip("2001:db8:0:0:0:0:0:1"), "Browser", kT0, kT0 + 5};
  EXPECT_EQ(to_json(v6), R"({"id":"ABCDEFGH","ip":"2001:db8::1","agent":"Browser",)"
                         R"("connected_ms":1700000000000,"last_active_ms":1700000000005})");
}

TEST(UserAgent, SummaryNamesTheFirstMatchingBrowserAndSystem) {
  struct Case {
    const char* agent;
    const char* label;
  } cases[] = {
      {"", "Browser"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0",
       "Edge on Windows"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Mobile Safari/537.36",
       "Chrome on Android"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Version/17.0 Mobile/15E148 Safari/604.1",
       "Safari on iPhone"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "CriOS/120.0.0.0 Mobile/15E148 Safari/604.1",
       "Chrome on iPad"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36 OPR/105.0.0.0",
       "Opera on Mac"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
       "Firefox on Linux"},
      {"curl/8.5.0", "Browser"},
      {"Firefox/128.0", "Firefox"},
      {"Something (Windows NT 10.0)", "Browser on Windows"},
      {"chrome/120 windows", "Browser"},  // the tests match case
  };
  // Several texts match more than one mark and so check the order of the tests: the Edge one holds
  // "Chrome/" and "Safari/", the iPhone one "Mac OS X". The curl text matches nothing and gets the
  // plain fallback.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    EXPECT_EQ(summarize_user_agent(c.agent), c.label);
  }
}

TEST(SseStreams, ThirdStreamOfASessionClosesItsOldestOnly) {
  SseStreams streams;
  auto first = streams.register_stream("AAAAAAAA");
  auto other = streams.register_stream("BBBBBBBB");
  auto second = streams.register_stream("AAAAAAAA");
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(other.seq, 2u);
  EXPECT_EQ(second.seq, 3u);

  bool first_woken = false;
  // The callback is set before the third stream comes, and `first_woken` is read right after, so
  // the wake-up must happen within `register_stream`.
  first.closer.on_change([&] { first_woken = true; });
  auto third = streams.register_stream("AAAAAAAA");
  EXPECT_EQ(third.seq, 4u);
  EXPECT_TRUE(first_woken);
  EXPECT_EQ(first.closer.take(), "replaced by a newer stream");
  for (auto* h : {&other, &second, &third}) {
    EXPECT_FALSE(h->closer.has_changed()) << h->seq;
    EXPECT_FALSE(h->closer.sender_gone()) << h->seq;
  }
  EXPECT_EQ(streams.size(), 3u);
  EXPECT_FALSE(streams.remove(first.seq));  // already out
}

TEST(SseStreams, ClosingASessionOrAllDeliversTheReasonToEachStreamTaken) {
  SseStreams streams;
  auto a1 = streams.register_stream("AAAAAAAA");
  auto b1 = streams.register_stream("BBBBBBBB");
  auto a2 = streams.register_stream("AAAAAAAA");

  EXPECT_EQ(streams.close_session("CCCCCCCC", "disconnected"), 0u);
  EXPECT_EQ(streams.close_session("AAAAAAAA", "disconnected"), 2u);
  for (auto* h : {&a1, &a2}) {
    // The closers went with their entries, so the sender is gone, yet the reason set before that
    // can still be taken.
    EXPECT_TRUE(h->closer.sender_gone());
    EXPECT_EQ(h->closer.take(), "disconnected");
  }
  EXPECT_FALSE(b1.closer.has_changed());
  EXPECT_EQ(streams.size(), 1u);

  // `b1` outlived the close of the other session, so together with this stream `close_all` takes
  // two, and the second call finds none.
  auto b2 = streams.register_stream("BBBBBBBB");
  EXPECT_EQ(streams.close_all("web access off"), 2u);
  EXPECT_EQ(b1.closer.take(), "web access off");
  EXPECT_EQ(b2.closer.take(), "web access off");
  EXPECT_EQ(streams.size(), 0u);
  EXPECT_EQ(streams.close_all("web access off"), 0u);
}

TEST(SseStreams, EndedWriterTakesOutItsOwnEntryAndClosingAGoneWriterIsHarmless) {
  SseStreams streams;
  auto kept = streams.register_stream("AAAAAAAA");
  std::uint64_t gone_seq = 0;
  {
    auto gone = streams.register_stream("AAAAAAAA");
    // Only the number outlives this block. The receiver ends here, but the registry owns the
    // closer, so the entry stays and still counts in the 2 below.
    gone_seq = gone.seq;
  }  // a writer that vanished without taking out its entry
  auto ended = streams.register_stream("BBBBBBBB");
  EXPECT_TRUE(streams.remove(ended.seq));
  EXPECT_FALSE(streams.remove(ended.seq));
  EXPECT_EQ(streams.size(), 2u);
  EXPECT_FALSE(ended.closer.has_changed());  // its own removal tells it nothing
  // The closer was destroyed with the entry, with no reason set.
  EXPECT_TRUE(ended.closer.sender_gone());

  // The count is of entries taken, so the vanished writer is included although nobody receives its
  // reason.
  EXPECT_EQ(streams.close_session("AAAAAAAA", "signed out"), 2u);
  EXPECT_EQ(kept.closer.take(), "signed out");
  EXPECT_NE(gone_seq, kept.seq);
}

}  // namespace
}  // namespace tolvarine_core::web
