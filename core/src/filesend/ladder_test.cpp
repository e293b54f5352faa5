/*
 * Scripted connectors go through `establish`, and the tests compare what comes out with what each
 * connector saw. A `FakeConnector` fails or yields a `TaggedTransport` by its error text and
 * writes each call into a `CallLog` shared by the whole ladder, so order, skipped rungs and
 * repeated calls all show up in one list. `counted` reduces the counters to four numbers for
 * comparison. The later tests need no ladder: they check that the real relay rung builds its pipe,
 * that the setting names parse exactly, and how override, mode and own account combine in
 * `direct_rungs_allowed`.
 */
#include "filesend/ladder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tolvarine_core::filesend {
namespace {

using relstats::Counter;

// A pipe that only says which rung made it.
class TaggedTransport final : public Transport {
 public:
  // The tag is the winning rung's name, which lets a test tell whose pipe came back even though
  // the static type is just `Transport`.
  explicit TaggedTransport(std::string name) : tag(std::move(name)) {}
  Result<void> put_chunk(std::uint64_t, bool, std::span<const std::uint8_t>) override { return {}; }
  Result<ChunkFetch> get_chunk(std::uint64_t) override { return ChunkFetch{}; }
  Result<void> finish() override { return {}; }
  std::string tag;
};

// Every call of every connector, in order: "Lan.kind", "Lan.connect", ...
using CallLog = std::vector<std::string>;

// Holds the log by reference, so the log must outlive the connector; the tests declare it before
// they call `establish`.
class FakeConnector final : public Connector {
 public:
  // Connects when `error` is empty, else fails with `Transport` `error`.
  FakeConnector(RungKind kind, std::string error, CallLog& log)
      : kind_(kind), error_(std::move(error)), log_(log) {}
  RungKind kind() const override {
    // Reading the kind is logged too. The expected lists therefore pin that `establish` asks a
    // rung's kind once, before its connect, and does not ask the rungs below the winner.
    log_.push_back(std::string(rung_name(kind_)) + ".kind");
    return kind_;
  }
  Result<std::unique_ptr<Transport>> connect() override {
    log_.push_back(std::string(rung_name(kind_)) + ".connect");
    // An empty text is the mark for success, so a fake cannot fail with an empty message.
    if (!error_.empty()) return fail(Case::Transport, error_);
    return std::unique_ptr<Transport>(
        std::make_unique<TaggedTransport>(std::string(rung_name(kind_))));
  }

 private:
  RungKind kind_;
  std::string error_;
  CallLog& log_;
};

struct Rung {
  RungKind kind;
  std::string error;  // empty: connects
};

// Builds the connectors in the order given, which is the order `establish` must try them in. Each
// one keeps a reference to the same `log`.
std::vector<std::unique_ptr<Connector>> ladder(const std::vector<Rung>& rungs, CallLog& log) {
  std::vector<std::unique_ptr<Connector>> out;
  for (const Rung& r : rungs) out.push_back(std::make_unique<FakeConnector>(r.kind, r.error, log));
  return out;
}

// The helper has no counter and so no field here: a helper win shows as zeros plus the fallbacks
// before it. The rows fill this by position: lan, punch, relay, fallbacks.
struct Counted {
  std::uint64_t lan, punch, relay, fallbacks;
  bool operator==(const Counted&) const = default;
};

Counted counted(const relstats::Counters& c) {
  return {c.value(Counter::xfer_rung_lan), c.value(Counter::xfer_rung_punch),
          c.value(Counter::xfer_rung_relay), c.value(Counter::xfer_rung_fallbacks)};
}

// Lets a failed comparison print named counts instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Counted& c) {
  return os << "lan " << c.lan << " punch " << c.punch << " relay " << c.relay << " fallbacks "
            << c.fallbacks;
}

TEST(Ladder, TheFirstRungThatConnectsWinsAndTheRestAreNeverCalled) {
  struct Row {
    const char* name;
    std::vector<Rung> rungs;
    RungKind won;
    Counted counts;
    CallLog calls;
  };
  // In the first row LAN and punch fail, giving 2 fallbacks, then the helper wins without a
  // counter: {0, 0, 0, 2}. The relay would have connected too, but has no entry in the call list
  // because the ladder stopped above it.
  const Row rows[] = {
      {"lan and punch fail, helper connects",
       {{RungKind::Lan, "no lan peer"},
        {RungKind::Punch, "punch timed out"},
        {RungKind::Helper, ""},
        {RungKind::Relay, ""}},
       RungKind::Helper,
       {0, 0, 0, 2},
       {"Lan.kind", "Lan.connect", "Punch.kind", "Punch.connect", "Helper.kind", "Helper.connect"}},
      {"relay alone",
       {{RungKind::Relay, ""}},
       RungKind::Relay,
       {0, 0, 1, 0},
       {"Relay.kind", "Relay.connect"}},
      {"lan at once",
       {{RungKind::Lan, ""}, {RungKind::Relay, ""}},
       RungKind::Lan,
       {1, 0, 0, 0},
       {"Lan.kind", "Lan.connect"}},
      {"punch after lan",
       {{RungKind::Lan, "no lan peer"}, {RungKind::Punch, ""}, {RungKind::Relay, ""}},
       RungKind::Punch,
       {0, 1, 0, 1},
       {"Lan.kind", "Lan.connect", "Punch.kind", "Punch.connect"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Log and counters are new for each row, so calls and counts from one ladder cannot leak into
    // the next.
    CallLog log;
    relstats::Counters counters;
    auto got = establish(ladder(row.rungs, log), counters);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->kind, row.won);
    ASSERT_NE(got->transport, nullptr);
    // The tag shows that the pipe really came from the winner, not just that `kind` was labelled
    // so. The cast to a reference throws if the pipe is of another type.
    EXPECT_EQ(dynamic_cast<TaggedTransport&>(*got->transport).tag, rung_name(row.won));
    EXPECT_EQ(counted(counters), row.counts);
    EXPECT_EQ(log, row.calls);
  }
}

// The three errors differ in text, so the test can tell the last one from the first. The relay's
// failure counts as a fallback although no rung follows it, which makes 3, and no rung is tried
// twice.
TEST(Ladder, EveryRungFailedGivesTheLastRungsError) {
  CallLog log;
  relstats::Counters counters;
  auto got = establish(ladder({{RungKind::Lan, "first failure"},
                               {RungKind::Punch, "second failure"},
                               {RungKind::Relay, "relay failure"}},
                              log),
                       counters);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error(Case::Transport, "relay failure"));
  EXPECT_EQ(counted(counters), (Counted{0, 0, 0, 3}));
  EXPECT_EQ(log, (CallLog{"Lan.kind", "Lan.connect", "Punch.kind", "Punch.connect", "Relay.kind",
                          "Relay.connect"}));
}

// An empty ladder is an error of its own; since no rung was tried, not even a fallback is counted.
TEST(Ladder, NoConnectorsIsATransportErrorAndCountsNothing) {
  relstats::Counters counters;
  auto got = establish({}, counters);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error(Case::Transport, "no connectors"));
  EXPECT_EQ(counted(counters), (Counted{0, 0, 0, 0}));
}

// The fakes build their log entries and tags from these names, so a changed spelling also breaks
// the call lists above.
TEST(Ladder, RungNames) {
  EXPECT_EQ(rung_name(RungKind::Lan), "Lan");
  EXPECT_EQ(rung_name(RungKind::Punch), "Punch");
  EXPECT_EQ(rung_name(RungKind::Helper), "Helper");
  EXPECT_EQ(rung_name(RungKind::Relay), "Relay");
}

// The result holds a `unique_ptr`, so success and a non-null pipe are checked separately. The cast
// proves the pipe is the real relay transport.
TEST(RelayConnector, BuildsTheRelayTransportWithoutAnyRequest) {
  RelayConnector good("https://relay.example.org/", "token", "transfer-1");
  EXPECT_EQ(good.kind(), RungKind::Relay);
  auto transport = good.connect();
  ASSERT_TRUE(transport) << transport.error();
  ASSERT_NE(*transport, nullptr);
  EXPECT_NE(dynamic_cast<RelayTransport*>(transport->get()), nullptr);
  EXPECT_TRUE((*transport)->keeps_chunks());

  // The relay's own address rule: a token never goes to plain http elsewhere.
  RelayConnector plain("http://relay.example.org", "token", "transfer-1");
  // The constructor just stores its arguments, so a refused address shows up when `connect` builds
  // the transport.
  EXPECT_FALSE(plain.connect());
}

TEST(PrivacyNames, RoundTripAndRefuseAnythingElse) {
  // A mode added to the enum has to be added to this list by hand, or its round trip goes
  // untested.
  for (const PrivacyMode mode : {PrivacyMode::PreferDirect, PrivacyMode::DirectTrusted,
                                 PrivacyMode::AskFirst, PrivacyMode::RelayDefault}) {
    EXPECT_EQ(parse_privacy_mode(privacy_mode_name(mode)), mode);
  }
  EXPECT_EQ(privacy_mode_name(PrivacyMode::PreferDirect), "prefer_direct");
  EXPECT_EQ(privacy_mode_name(PrivacyMode::DirectTrusted), "direct_trusted");
  EXPECT_EQ(privacy_mode_name(PrivacyMode::AskFirst), "ask_first");
  EXPECT_EQ(privacy_mode_name(PrivacyMode::RelayDefault), "relay_default");
  // Near misses: empty, other case, outer spaces, a hyphen for the underscore, and a name that
  // belongs to `ContactOverride`. Parsing neither trims nor folds case.
  for (const char* text : {"", "Prefer_Direct", "PREFER_DIRECT", " prefer_direct", "prefer_direct ",
                           "prefer-direct", "inherit"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_privacy_mode(text), std::nullopt);
  }

  for (const ContactOverride o :
       {ContactOverride::Inherit, ContactOverride::ForceRelay, ContactOverride::AllowDirect}) {
    EXPECT_EQ(parse_contact_override(contact_override_name(o)), o);
  }
  EXPECT_EQ(contact_override_name(ContactOverride::Inherit), "inherit");
  EXPECT_EQ(contact_override_name(ContactOverride::ForceRelay), "force_relay");
  EXPECT_EQ(contact_override_name(ContactOverride::AllowDirect), "allow_direct");
  for (const char* text : {"", "Inherit", "FORCE_RELAY", " allow_direct", "allow_direct\n",
                           "force relay", "prefer_direct"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_contact_override(text), std::nullopt);
  }
}

// This account is "me@x.org", the other party "bob@x.org".
TEST(DirectRungs, TheOverrideFirstThenTheMode) {
  struct Row {
    const char* name;
    const char* mode;
    std::vector<std::string> trusted;
    const char* override_text;  // nullptr: the peer has none
    bool allowed;
  };
  // A null override adds no entry and "inherit" adds one that defers to the mode, so the two must
  // agree: a trusted peer under direct_trusted is allowed either way. A real override beats the
  // mode in both directions: allow_direct opens relay_default, and force_relay closes
  // prefer_direct.
  const Row rows[] = {
      {"direct_trusted, bob not trusted", "direct_trusted", {"carol@x.org"}, nullptr, false},
      {"direct_trusted, bob not trusted but allowed", "direct_trusted", {}, "allow_direct", true},
      {"direct_trusted, bob trusted", "direct_trusted", {"bob@x.org"}, nullptr, true},
      {"direct_trusted, trusted in other case", "direct_trusted", {"Bob@X.ORG"}, nullptr, true},
      {"direct_trusted, trusted but forced", "direct_trusted", {"bob@x.org"}, "force_relay", false},
      {"direct_trusted, explicit inherit", "direct_trusted", {"bob@x.org"}, "inherit", true},
      {"prefer_direct", "prefer_direct", {}, nullptr, true},
      {"prefer_direct, forced to relay", "prefer_direct", {}, "force_relay", false},
      {"prefer_direct, explicit inherit", "prefer_direct", {}, "inherit", true},
      {"ask_first, even trusted", "ask_first", {"bob@x.org"}, nullptr, false},
      {"ask_first, allowed", "ask_first", {}, "allow_direct", true},
      {"relay_default, even trusted", "relay_default", {"bob@x.org"}, "inherit", false},
      {"relay_default, allowed", "relay_default", {}, "allow_direct", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DirectPolicy policy;
    policy.mode = parse_privacy_mode(row.mode).value();
    policy.trusted_contacts = row.trusted;
    // Another contact's override never applies to this peer.
    policy.per_contact.emplace_back("carol@x.org", ContactOverride::AllowDirect);
    // The other contact's entry already stands first in the list. A lookup that took the first
    // entry without comparing addresses would allow the first row, which expects false.
    if (row.override_text != nullptr) {
      policy.per_contact.emplace_back("bob@x.org",
                                      parse_contact_override(row.override_text).value());
    }
    EXPECT_EQ(direct_rungs_allowed(policy, "me@x.org", "bob@x.org"), row.allowed);
  }
}

TEST(DirectRungs, AlwaysBetweenDevicesOfOneAccountAsciiCaseIgnored) {
  struct Row {
    const char* own;
    const char* peer;
    bool allowed;
  };
  // Addresses are compared whole and untrimmed, so a trailing space makes another account. In the
  // last row the second bytes, 0x84 and 0xa4, differ by 0x20, the same gap as between ASCII cases;
  // folding that bit without checking for a letter would wrongly match them.
  const Row rows[] = {
      {"me@x.org", "me@x.org", true},
      {"Me@X.org", "mE@x.ORG", true},
      {"me@x.org", "me@x.org ", false},
      {"me@x.org", "me2@x.org", false},
      // Only ASCII letters fold: U+00C4 (A with diaeresis) is not U+00E4 in UTF-8.
      {"\xc3\x84me@x.org", "\xc3\xa4me@x.org", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.own) + " / " + row.peer);
    DirectPolicy policy;
    // Both the mode and the override below say relay, so a true result can come from nothing but
    // the own-account rule.
    policy.mode = PrivacyMode::RelayDefault;
    // The account's own address forced to relay still gets the direct rungs.
    policy.per_contact.emplace_back(row.peer, ContactOverride::ForceRelay);
    EXPECT_EQ(direct_rungs_allowed(policy, row.own, row.peer), row.allowed);
  }
}

TEST(DirectRungs, AnOverrideMatchesTheAddressWhateverItsAsciiCase) {
  DirectPolicy policy;
  // This mode alone would allow the direct rungs, so a false below proves that the override was
  // found.
  policy.mode = PrivacyMode::PreferDirect;
  policy.per_contact.emplace_back("Bob@X.org", ContactOverride::ForceRelay);
  EXPECT_FALSE(direct_rungs_allowed(policy, "me@x.org", "bob@x.ORG"));
  // The longer address starts with the same letters but is not the same contact, so the mode
  // decides and allows it.
  EXPECT_TRUE(direct_rungs_allowed(policy, "me@x.org", "bobby@x.org"));
  // The first entry for an address decides.
  policy.per_contact.emplace_back("bob@x.org", ContactOverride::AllowDirect);
  EXPECT_FALSE(direct_rungs_allowed(policy, "me@x.org", "bob@x.org"));
}

}  // namespace
}  // namespace tolvarine_core::filesend
