// The engine's own rules, with the service and the pipe played by small fakes: which devices
// a send goes to, how pins are checked, how control messages are kept, and what the receive
// loop makes of what a pipe hands it.
#include "filesend/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <numeric>

#include "base/blake3.hpp"
#include "filesend/download_sink.hpp"
#include "support/memory_tofu.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::filesend {
namespace {

namespace fs = std::filesystem;
using account::DirectoryDevice;
using account::LookupOutcome;
using account::PolledMessage;

// Wall-clock time in seconds. now_ms() scales it to milliseconds, and the device ages in these
// tests are offsets from it.
constexpr std::uint64_t kNowSecs = 1'800'000'000;

// Wall time stands still here, and monotonic time moves only when sleep_until() is called. Retry
// pauses therefore cost no real time and can be compared exactly.
class FixedClock final : public base::Clock {
 public:
  std::uint64_t now_ms() const override { return kNowSecs * 1000; }
  base::MonoTime monotonic() const override { return base::MonoTime{} + slept; }
  void sleep_until(base::MonoTime t) override {
    ++sleeps;
    // The pause has to be recorded before slept moves: monotonic() is derived from slept, so
    // afterwards the difference would be zero.
    waits.push_back(t - monotonic());
    // A deadline already past is still counted and recorded, but it does not turn the clock back.
    if (t > monotonic()) slept = t - base::MonoTime{};
  }
  int sleeps = 0;
  base::MonoTime::duration slept{};
  std::vector<std::chrono::nanoseconds> waits;  // each pause asked for, in order
};

// Gives whatever the test put in own and person, whichever address is asked about. looked_up shows
// whether a send took the lookup path at all.
class FakeDirectory final : public Directory {
 public:
  Result<std::vector<DirectoryDevice>> own_devices() override { return own; }
  Result<LookupOutcome> lookup(std::string_view email) override {
    looked_up.emplace_back(email);
    return person;
  }
  std::vector<DirectoryDevice> own;
  LookupOutcome person;
  std::vector<std::string> looked_up;
};

// Only the offer, the answer and the mailbox carry meaning; the other calls succeed with nothing
// in them.
class FakeSignaling final : public Signaling {
 public:
  Result<std::optional<std::string>> reflexive_ip() override { return std::nullopt; }
  Result<void> offer_respond(std::string_view, bool) override { return {}; }
  Result<void> send_candidates(std::string_view, const std::vector<Candidate>&) override {
    return {};
  }
  Result<std::vector<Candidate>> drain_candidates(std::string_view) override {
    return std::vector<Candidate>{};
  }
  Result<void> offer_send_multi(std::string_view, const std::vector<account::SealedFor>& to,
                                std::string_view single, std::uint64_t, std::string_view) override {
    // Each offer replaces the one before, so a test that sends twice reads the second offer here.
    offered = to;
    single_sealed = std::string(single);
    return {};
  }
  Result<std::optional<HelperTicket>> helper_rendezvous(std::string_view) override {
    return std::nullopt;
  }
  Result<std::optional<OfferAnswer>> drain_offer_response(std::string_view) override {
    return answer;
  }
  // Moves the messages out, so a mailbox filled by the test serves one poll.
  Result<std::vector<PolledMessage>> poll() override { return std::move(mailbox); }

  std::vector<account::SealedFor> offered;
  // Unset until an offer is made, which keeps "no offer yet" apart from an offer whose single
  // sealed copy is empty.
  std::optional<std::string> single_sealed;
  // Declined by default, so a send stops right after its offer, which is as far as the device and
  // pin tests need it to go.
  std::optional<OfferAnswer> answer = OfferAnswer::Declined;
  std::vector<PolledMessage> mailbox;
};

// The secret is the seed repeated 32 times, so equal seeds stand for the same key and different
// seeds for different ones. Seed 1 is the engine's own key in the fixture.
DeviceKeypair pair_of(std::uint8_t seed) {
  return DeviceKeypair::from_secret(std::vector<std::uint8_t>(32, seed)).value();
}

// Both times are in seconds, like kNowSecs. An empty `seen` means the device has not been seen
// yet, which leaves only `created` to judge its age by.
DirectoryDevice device(std::string id, std::uint8_t seed, std::optional<std::uint64_t> seen,
                       std::optional<std::uint64_t> created = std::nullopt) {
  DirectoryDevice d;
  d.device_id = std::move(id);
  d.pubkey = pair_of(seed).public_base64();
  d.last_seen_at = seen;
  d.created_at = created;
  return d;
}

class EngineRules : public ::testing::Test {
 protected:
  // The engines made here share the fixture's fakes, so a pin or an offer made through one is
  // visible to the test and to the next. Several are handed over as plain pointers to fixture
  // members, so an engine must not be used after the fixture is gone.
  Engine engine(std::optional<std::string> target = std::nullopt) {
    EngineConfig c;
    c.directory = directory;
    c.signaling = signaling;
    c.tofu = &tofu;
    c.device_key = &me;
    // Mixed case on purpose: the address test below spells it with the case of its letters
    // changed.
    c.own_email = "Ann@Example.org";
    c.target_device_id = std::move(target);
    c.counters = &counters;
    c.clock = &clock;
    c.random = &base::system_random();
    return Engine(std::move(c));
  }
  // A send of a small file, declined at once: far enough to see the offer.
  Result<void> send_to(Engine& e, const std::string& to) {
    SendRequest r;
    r.to_email = to;
    r.path = dir / "a.txt";
    r.transfer_id = "t";
    r.accept_attempts = 1;
    // Connecting fails with Transport. A result of OfferDeclined therefore shows that the send
    // ended at the answer and did not go on to connect.
    r.connect = []() -> Result<std::unique_ptr<Transport>> { return fail(Case::Transport); };
    return e.send_file_resumable(r);
  }
  void SetUp() override { tolvarine_test::write_file(dir / "a.txt", "hello"); }

  tolvarine_test::TempDir dir;
  DeviceKeypair me = pair_of(1);
  std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>();
  std::shared_ptr<FakeSignaling> signaling = std::make_shared<FakeSignaling>();
  tolvarine_test::MemoryTofu tofu;
  relstats::Counters counters;
  FixedClock clock;
};

TEST_F(EngineRules, OwnDevicesAreTheOthersSeenInTheLastThirtyDays) {
  const std::uint64_t day = 86'400;
  // The limit is 30 * 86,400 = 2,592,000 seconds and is inclusive: "fresh" sits exactly on it and
  // stays, "stale" is one second past it and goes. Creation time counts where there is no
  // last-seen time, so one day old passes and 31 days old does not. With neither time the device
  // is left out.
  directory->own = {
      device("me", 1, kNowSecs),                    // this device's own key
      device("fresh", 2, kNowSecs - 30 * day),      // exactly 30 days ago
      device("stale", 3, kNowSecs - 30 * day - 1),  // a second more
      device("future", 4, kNowSecs + 999),          // a clock ahead counts as now
      device("never seen, new", 5, std::nullopt, kNowSecs - day),
      device("never seen, old", 6, std::nullopt, kNowSecs - 31 * day),
      device("no times", 7, std::nullopt, std::nullopt),
  };
  Engine e = engine();
  auto got = e.own_send_devices();
  ASSERT_TRUE(got) << got.error();
  std::vector<std::string> ids;
  for (const auto& d : *got) ids.push_back(d.device_id);
  // The order matters in this comparison: the devices that remain keep the directory's order.
  EXPECT_EQ(ids, (std::vector<std::string>{"fresh", "future", "never seen, new"}));

  // A target has to be one of the devices that pass the age rule. "stale" is in the directory, yet
  // asking for it gives an error, not a send to an old device.
  Engine targeted = engine("future");
  ASSERT_EQ(targeted.own_send_devices()->size(), 1u);
  auto gone = engine("stale").own_send_devices();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().user_message(), "that device is no longer available on your account");
  // With only this device's own key left there is nobody to send to, which is reported as an error
  // and not as an empty list. The same engine sees the change, so the directory is read again for
  // this call.
  directory->own = {device("me", 1, kNowSecs)};
  auto alone = e.own_send_devices();
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().user_message(), "no other devices on your account");
}

TEST_F(EngineRules, OnlyAsciiCaseMakesAnAddressOurOwn) {
  // The two possible recipients have different ids and keys, so the offered id tells which path
  // the send took.
  directory->own = {device("ann2", 2, kNowSecs)};
  directory->person.kind = LookupOutcome::Kind::Devices;
  directory->person.devices = {device("ben", 3, kNowSecs)};
  Engine e = engine();
  ASSERT_FALSE(send_to(e, "aNN@EXAMPLE.ORG"));
  EXPECT_TRUE(directory->looked_up.empty());
  ASSERT_EQ(signaling->offered.size(), 1u);
  EXPECT_EQ(signaling->offered[0].device_id, "ann2");
  // Comparing with "" also requires that the optional is set, so this checks that an offer was
  // made as well as that it has no single copy.
  EXPECT_EQ(signaling->single_sealed, "");  // own devices: no single sealed copy

  // "Å" is not "å" here: another person's address, looked up.
  ASSERT_FALSE(send_to(e, "ann@example.org\xc3\x85"));
  // The first send left this list empty, so the one entry comes from the second send.
  EXPECT_EQ(directory->looked_up.size(), 1u);
  // For another person with one device, the single copy is the very manifest sealed for that
  // device.
  EXPECT_EQ(signaling->single_sealed, signaling->offered[0].sealed_manifest);
}

TEST_F(EngineRules, WhoCannotBeSentToSaysWhy) {
  // Two rows look alike but differ: a Devices answer with an empty list reads as "not available",
  // while NoDevice says that the person has not linked a device yet.
  const struct {
    const char* label;
    LookupOutcome person;
    std::string message;
  } cases[] = {
      {"unavailable",
       {LookupOutcome::Kind::Unavailable, {}},
       "recipient is not available to receive files"},
      {"no device list",
       {LookupOutcome::Kind::Devices, {}},
       "recipient is not available to receive files"},
      {"no device yet",
       {LookupOutcome::Kind::NoDevice, {}},
       "recipient has not linked a device yet"},
      {"a key that is not Base64",
       {LookupOutcome::Kind::Devices, {DirectoryDevice{"b", "@@", "", {}, {}, {}}}},
       "malformed key: device public key is not valid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    directory->person = c.person;
    Engine e = engine();
    auto sent = send_to(e, "ben@example.org");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().user_message(), c.message);
  }
  // The last row left a device with an unreadable key in person, so the list is cleared before the
  // sixteen are added.
  directory->person.kind = LookupOutcome::Kind::Devices;
  directory->person.devices.clear();
  for (int i = 0; i < 16; ++i) {
    // Seeds 10 to 25 give each device its own key, and none of them is the engine's own seed 1.
    directory->person.devices.push_back(device("d" + std::to_string(i), 10 + i, kNowSecs));
  }
  Engine e = engine();
  EXPECT_EQ(send_to(e, "ben@example.org").error().code(), Case::OfferDeclined);  // 16 go
  EXPECT_EQ(signaling->offered.size(), 16u);
}

TEST_F(EngineRules, AChangedKeyAmongSeveralBlocksTheSendAndPinsNoneOfThem) {
  directory->person.kind = LookupOutcome::Kind::Devices;
  directory->person.devices = {device("one", 2, kNowSecs), device("two", 3, kNowSecs),
                               device("three", 4, kNowSecs)};
  // "two" is pinned to the key of seed 9, while the directory now offers the key of seed 3 for it.
  ASSERT_TRUE(tofu.pin("two", pair_of(9).public_base64()));
  Engine e = engine();
  auto sent = send_to(e, "ben@example.org");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), Case::PeerKeyChanged);
  // The one pin is the one made above. "one" comes before "two" in the list and is still not
  // pinned, so the whole list is checked before a pin is written.
  EXPECT_EQ(tofu.pins().size(), 1u);
  EXPECT_TRUE(signaling->offered.empty());

  // Pinning the same id again replaces its key, so this stands for accepting the new key, and the
  // next send goes through.
  ASSERT_TRUE(tofu.pin("two", directory->person.devices[1].pubkey));
  EXPECT_EQ(send_to(e, "ben@example.org").error().code(), Case::OfferDeclined);
  // "one" and "three" are pinned along with the offer, although the answer to it is a refusal.
  EXPECT_EQ(tofu.pins().size(), 3u);
}

TEST_F(EngineRules, SeventyControlMessagesLeaveTheNewest64) {
  // Both kinds of message alternate and share one list and one limit. Of the ids 0 to 69 the
  // oldest six, 0 to 5, are dropped, which leaves 6 at the front and 69 at the back.
  for (int i = 0; i < 70; ++i) {
    PolledMessage m;
    m.type = i % 2 ? "offer_revoked" : "transfer_cancelled";
    m.body = {{"transfer_id", std::to_string(i)}};
    signaling->mailbox.push_back(std::move(m));
  }
  // A message of an unknown type is neither an offer nor a control. If it were kept, it would push
  // out one more message and the front would be 7.
  PolledMessage stray;
  stray.type = "something else";
  signaling->mailbox.push_back(stray);
  Engine e = engine();
  auto offers = e.poll_incoming();
  ASSERT_TRUE(offers);
  EXPECT_TRUE(offers->empty());
  ASSERT_EQ(e.controls().size(), 64u);
  EXPECT_EQ(e.controls().front().transfer_id, "6");
  EXPECT_EQ(e.controls().back().transfer_id, "69");
}

// A pipe holding sealed chunks made here, or answering "not yet" for ever; a chunk in `late`
// answers "not yet" that many times first.
class ScriptedPipe final : public Transport {
 public:
  Result<void> put_chunk(std::uint64_t, bool, std::span<const std::uint8_t>) override { return {}; }
  // The order of the checks sets what a test sees: a late chunk first uses up its "not yet"
  // answers, then a break from broken_at on wins over any chunk held, and past the last chunk the
  // answer is `end`.
  Result<ChunkFetch> get_chunk(std::uint64_t seq) override {
    // Counts each look, including those answered "not yet", so a test can set looks against
    // pauses.
    ++gets;
    if (auto it = late.find(seq); it != late.end() && it->second > 0) {
      --it->second;
      return ChunkFetch{ChunkFetch::Kind::NotYet, {}};
    }
    if (broken_at && seq >= *broken_at) return fail(Case::Transport, "pipe broke");
    if (seq < chunks.size()) return ChunkFetch{ChunkFetch::Kind::Data, chunks[seq]};
    return ChunkFetch{end, {}};
  }
  Result<void> finish() override { return {}; }
  std::optional<std::uint64_t> broken_at;
  std::vector<std::vector<std::uint8_t>> chunks;
  ChunkFetch::Kind end = ChunkFetch::Kind::Done;
  std::map<std::uint64_t, int> late;
  int gets = 0;
};

class MemorySink final : public ReceiveSink {
 public:
  Result<void> on_manifest(const Manifest&) override { return {}; }
  Result<void> on_chunk(std::span<const std::uint8_t> p) override {
    // With full_after = 2, chunks 0 and 1 are stored and the third call fails before it adds a
    // byte.
    if (full_after && chunks == *full_after) return fail(Case::Io, "disk full");
    bytes.insert(bytes.end(), p.begin(), p.end());
    ++chunks;
    return {};
  }
  Result<fs::path> on_complete() override { return fs::path("done"); }
  std::optional<std::size_t> full_after;
  // Atomic, so that a callback can read the count even from a thread other than the one writing
  // chunks.
  std::atomic<std::size_t> chunks{0};
  std::vector<std::uint8_t> bytes;
};

// The offer as the receiver holds it, with the sealed chunks kept apart from it, so a test can
// spoil either one without the other.
struct Offered {
  OpenedOffer offer;
  std::vector<std::vector<std::uint8_t>> sealed;
};

// `plain` cut into chunks of `chunk` bytes and sealed in order.
Offered offer_of(const std::vector<std::uint8_t>& plain, std::size_t chunk) {
  Offered o;
  // The key and the nonce prefix are fixed, and the cipher below is opened with these same values,
  // so the receiver can open the chunks from the offer alone.
  o.offer.key.bytes.fill(4);
  o.offer.manifest.size = plain.size();
  o.offer.manifest.nonce_prefix.fill(8);
  Sha256Stream sha = Sha256Stream::create().value();
  sha.update(plain);
  o.offer.manifest.plaintext_hash = sha.final().value();
  ChunkCipher sealer = ChunkCipher::open(o.offer.key.bytes, o.offer.manifest.nonce_prefix).value();
  std::vector<Hash32> hashes;
  // The loop ends from inside, so an empty file still yields one chunk, sealed as the last. For
  // 3000 bytes in chunks of 1000, `at` runs 0, 1000, 2000; there 2000 + 1000 reaches the end, so
  // there are three chunks and no empty fourth.
  for (std::size_t at = 0, seq = 0;; at += chunk, ++seq) {
    const std::size_t n = std::min(chunk, plain.size() - at);
    const std::span<const std::uint8_t> part(plain.data() + at, n);
    const bool last = at + n >= plain.size();
    o.sealed.push_back(sealer.encrypt_chunk(seq, last, part).value());
    // The chunk hash covers the plain bytes, not the sealed ones, so it can be checked only after
    // a chunk has been opened.
    hashes.push_back(base::blake3(part));
    if (last) break;
  }
  o.offer.manifest.chunk_hashes = hashes;
  return o;
}

TEST(ReceiveChunks, WhatThePipeHandsOverDecidesTheOutcome) {
  // All bytes are equal, so chunks 0 and 1 have the same hash. When they are swapped, only the
  // sealing, which is bound to the chunk's number, can tell.
  const std::vector<std::uint8_t> plain(3000, 0x5a);
  const struct {
    const char* label;
    std::function<void(Offered&, ScriptedPipe&)> spoil;
    std::string message;  // empty: received whole
  } cases[] = {
      {"as sent", [](Offered&, ScriptedPipe&) {}, ""},
      {"no chunk hashes", [](Offered& o, ScriptedPipe&) { o.offer.manifest.chunk_hashes.reset(); },
       ""},
      {"a hash that differs",
       [](Offered& o, ScriptedPipe&) { (*o.offer.manifest.chunk_hashes)[1][0] ^= 1; },
       "file transfer chunk 1 failed its manifest fingerprint check"},
      {"more bytes than the manifest says",
       [](Offered& o, ScriptedPipe&) { o.offer.manifest.size = 2500; },
       "payload of 3000 bytes exceeds the configured cap of 2500 bytes"},
      {"chunks in another order",
       [](Offered&, ScriptedPipe& p) { std::swap(p.chunks[0], p.chunks[1]); },
       "file transfer chunk authentication failed (wrong key or tampered data)"},
      {"the pipe ends early", [](Offered&, ScriptedPipe& p) { p.chunks.pop_back(); },
       "file transfer ended before an authenticated final chunk was received"},
      {"a whole-file hash that differs",
       [](Offered& o, ScriptedPipe&) { o.offer.manifest.plaintext_hash[0] ^= 1; },
       "received file content does not match the sender's manifest hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Offered o = offer_of(plain, 1000);
    ScriptedPipe pipe;
    pipe.chunks = o.sealed;
    // Runs after the pipe has been filled, since some cases swap or remove chunks there. In the
    // size case two chunks make 2000 bytes, and the third would bring 3000, over the 2500 in the
    // manifest.
    c.spoil(o, pipe);
    MemorySink sink;
    ReceiveRequest r;
    r.sink = &sink;
    relstats::Counters counters;
    FixedClock clock;
    // Starts at zero with a fresh digest, so nothing from an earlier, partial receive is counted
    // in.
    auto got =
        receive_chunks(o.offer, pipe, 0, Sha256Stream::create().value(), 0, r, counters, clock);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(sink.bytes, plain);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().user_message(), c.message);
    }
  }
}

TEST(ReceiveChunks, AChunkNeverThereStallsAfterItsAttempts) {
  Offered o = offer_of(std::vector<std::uint8_t>(10, 1), 1000);
  ScriptedPipe pipe;
  // The pipe holds no chunks, so the very first look already falls through to this answer, as does
  // each later one.
  pipe.end = ChunkFetch::Kind::NotYet;
  MemorySink sink;
  ReceiveRequest r;
  r.sink = &sink;
  r.chunk_attempts = 60;
  relstats::Counters counters;
  FixedClock clock;
  auto got =
      receive_chunks(o.offer, pipe, 0, Sha256Stream::create().value(), 0, r, counters, clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().user_message(), "sender did not upload -- transfer timed out");
  // As patient as 59 pauses of 2 s, looking again sooner at first: 20 ms doubling to 2 s.
  using std::chrono::milliseconds;
  const std::vector<std::chrono::nanoseconds> first = {
      milliseconds(20),  milliseconds(40),  milliseconds(80),   milliseconds(160),
      milliseconds(320), milliseconds(640), milliseconds(1280), milliseconds(2000)};
  // Also guards the next line: std::equal with three iterators reads as many waits as `first` has
  // and does not check that they exist.
  ASSERT_GT(clock.waits.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), clock.waits.begin()));
  for (const auto w : clock.waits) EXPECT_LE(w, std::chrono::seconds(2));
  // The budget is 59 * 2 s = 118 s. The seven pauses below 2 s use up 2.54 s of it, so at least 58
  // more are needed, and there are more looks than the 60 attempts suggest.
  EXPECT_EQ(clock.slept, 59 * std::chrono::seconds(2));
  // There is one look before the first pause and one after each pause, so the last pause is not
  // wasted.
  EXPECT_EQ(pipe.gets, clock.sleeps + 1);
}

// The sender's put of a chunk lands just after the receiver first looked for it: the receiver
// looks again within tens of milliseconds, not after a whole retry pause, and each chunk's
// pauses start short again.
TEST(ReceiveChunks, AChunkThatArrivesLateIsFetchedAfterShortPauses) {
  using std::chrono::milliseconds;
  using Waits = std::vector<std::chrono::nanoseconds>;
  const std::vector<std::uint8_t> plain(3000, 0x33);
  const struct {
    const char* label;
    std::map<std::uint64_t, int> late;  // chunk -> "not yet" answers before it is there
    Waits waits;
  } cases[] = {
      {"every chunk there", {}, {}},
      {"the first chunk two looks late", {{0, 2}}, {milliseconds(20), milliseconds(40)}},
      {"two chunks late",
       {{0, 1}, {2, 3}},
       {milliseconds(20), milliseconds(20), milliseconds(40), milliseconds(80)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Offered o = offer_of(plain, 1000);
    ScriptedPipe pipe;
    pipe.chunks = o.sealed;
    pipe.late = c.late;
    MemorySink sink;
    ReceiveRequest r;
    r.sink = &sink;
    relstats::Counters counters;
    FixedClock clock;
    auto got =
        receive_chunks(o.offer, pipe, 0, Sha256Stream::create().value(), 0, r, counters, clock);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(sink.bytes, plain);
    // In the last row chunk 0 pauses once for 20 ms, chunk 1 not at all, and chunk 2 for 20, 40
    // and 80 ms. Without the fresh start for each chunk, the second pause would be 40 ms.
    EXPECT_EQ(clock.waits, c.waits);
  }
}

// Whichever step fails partway through a file of full-size chunks, the receive ends with the
// failure met first in file order, every chunk before it is written and reported in order, and
// none after it.
TEST(ReceiveChunks, AFailurePartwayEndsTheReceiveAfterTheChunksBeforeIt) {
  // Four full chunks and a short fifth. The cases stop after three chunks at most, so the bytes
  // written are a whole number of full chunks.
  std::vector<std::uint8_t> plain(4 * kChunkSize + 77);
  // 131 is odd, so the values do not repeat within 256 bytes, and a lost or shifted byte shows in
  // the comparison with what the sink got.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 131);
  const struct {
    const char* label;
    std::function<void(Offered&, ScriptedPipe&, MemorySink&, ReceiveRequest&)> spoil;
    Case expected;
    // Chunks are numbered from 0, so for a failing chunk this count equals its number: if chunk 3
    // fails, chunks 0, 1 and 2 were written.
    std::uint64_t written;
  } cases[] = {
      {"the sink refuses chunk 2",
       [](Offered&, ScriptedPipe&, MemorySink& s, ReceiveRequest&) { s.full_after = 2; }, Case::Io,
       2},
      {"chunk 3 fails its chunk hash",
       [](Offered& o, ScriptedPipe&, MemorySink&, ReceiveRequest&) {
         (*o.offer.manifest.chunk_hashes)[3][0] ^= 1;
       },
       Case::ChunkHashMismatch, 3},
      {"chunk 1 does not open",
       [](Offered&, ScriptedPipe& p, MemorySink&, ReceiveRequest&) { p.chunks[1][5] ^= 1; },
       Case::ChunkAuth, 1},
      {"the pipe breaks at chunk 3",
       [](Offered&, ScriptedPipe& p, MemorySink&, ReceiveRequest&) { p.broken_at = 3; },
       Case::Transport, 3},
      {"the sink refuses chunk 1, chunk 3 would not open",
       [](Offered&, ScriptedPipe& p, MemorySink& s, ReceiveRequest&) {
         // Two failures at once: even if chunk 3 is opened ahead of time, its failure must not
         // hide the earlier one, so Io is expected and not ChunkAuth.
         s.full_after = 1;
         p.chunks[3][5] ^= 1;
       },
       Case::Io, 1},
      {"cancelled once chunk 2 is written",
       [](Offered&, ScriptedPipe&, MemorySink& s, ReceiveRequest& r) {
         // Turns true with the second chunk written, so the receive has to ask again before it
         // writes a third.
         r.is_cancelled = [&s] { return s.chunks >= 2; };
       },
       Case::Cancelled, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Offered o = offer_of(plain, kChunkSize);
    ScriptedPipe pipe;
    pipe.chunks = o.sealed;
    MemorySink sink;
    ReceiveRequest r;
    r.sink = &sink;
    std::vector<std::uint64_t> reported;
    // `next` is the number of chunks finished and so also the number of the one to come; `bytes`
    // is the total so far, not the size of the last chunk.
    r.on_progress = [&](std::uint64_t next, std::uint64_t bytes) {
      EXPECT_EQ(bytes, next * kChunkSize);
      // Progress is reported after the sink has taken the chunk and before it gets another, so the
      // two counts agree at each report.
      EXPECT_EQ(sink.chunks, next);
      reported.push_back(next);
    };
    c.spoil(o, pipe, sink, r);
    relstats::Counters counters;
    FixedClock clock;
    auto got =
        receive_chunks(o.offer, pipe, 0, Sha256Stream::create().value(), 0, r, counters, clock);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.expected) << got.error();
    // For written = 3 this is 1, 2, 3, so a report that is missing, doubled or out of order fails
    // the comparison.
    std::vector<std::uint64_t> in_order(c.written);
    std::iota(in_order.begin(), in_order.end(), std::uint64_t{1});
    EXPECT_EQ(reported, in_order);
    // Shows only that the sink holds the start of the file, and would hold for an empty sink too;
    // the size check after it fixes how much was written.
    EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), plain.begin()));
    EXPECT_EQ(sink.bytes.size(), c.written * kChunkSize);
  }
}

// Something else changed the partial file's length once the last chunk was in: every chunk
// and the whole digest check out, but the file is no longer the sender's and is not published.
TEST(ReceiveChunks, APartialFileChangedUnderneathIsNotPublished) {
  const std::vector<std::uint8_t> plain(3000, 0x5a);
  const struct {
    const char* label;
    std::function<void(const fs::path&)> touch;
  } cases[] = {
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 10); }},
      {"grown", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) + 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tolvarine_test::TempDir dir;
    Offered o = offer_of(plain, 1000);
    // The name under which the finished file would appear, looked for at the end of the test.
    o.offer.manifest.filename = "a.bin";
    ScriptedPipe pipe;
    pipe.chunks = o.sealed;
    DownloadSink sink(dir.path());
    // The sink gets the manifest before any chunk, and so before the progress callback below asks
    // it for the partial file's path.
    ASSERT_TRUE(sink.on_manifest(o.offer.manifest));
    ReceiveRequest r;
    r.sink = &sink;
    r.on_progress = [&](std::uint64_t next, std::uint64_t) {
      // The 3000 bytes make three chunks, so `next` is 3 once the last is in. Changing the file at
      // this point leaves the chunk and digest checks untouched, and only its length, 10 or 3010
      // bytes, gives it away.
      if (next == 3) c.touch(*sink.temp_path());
    };
    relstats::Counters counters;
    FixedClock clock;
    auto got =
        receive_chunks(o.offer, pipe, 0, Sha256Stream::create().value(), 0, r, counters, clock);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().user_message().find("not the 3000 bytes that were sent"),
              std::string::npos)
        << got.error();
    // The error alone is not enough: nothing may be left under the final name, where it could be
    // taken for a finished download.
    EXPECT_FALSE(fs::exists(dir.path() / "a.bin"));
  }
}

}  // namespace
}  // namespace tolvarine_core::filesend
