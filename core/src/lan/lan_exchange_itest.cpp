// Every exchange between two of our endpoints over real loopback TCP after a real handshake:
// protected at 13, plain when either side announces 12, and each version threshold in turn;
// then the clip exchanges against the independent Python peer (tests/support/lan_peer.py).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/files.hpp"
#include "lan/clip_exchange.hpp"
#include "lan/event_exchange.hpp"
#include "lan/handshake.hpp"
#include "lan/pre_auth.hpp"
#include "lan/python_peer_test_support.hpp"
#include "lan/socket.hpp"
#include "lan/versions.hpp"
#include "lan/wire_checks.hpp"
#include "support/line_process.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::lan {
namespace {

using namespace std::chrono_literals;
using version_vector::VersionVector;

// Longer than the 20 s a Flag waits, so a flag that never rises is recorded as false before the
// socket reads around it run out.
constexpr std::chrono::milliseconds kIoTimeout = 30s;
// The answering endpoint uses kOurId and the dialing one kTheirId, also when the Python peer
// answers. A dialer has to name the id it expects, so these must stay distinct.
constexpr std::string_view kOurId = "0a0b0c0d";
constexpr std::string_view kTheirId = "01020304";
constexpr std::string_view kPythonId = "05060708";

// The bytes run 1, 4, 7 and so on. Both endpoints derive their auth key from this one key, and
// python_peer hands the same bytes to the other process as hex, so the pattern can change here
// alone.
crypto::Key vault_key() {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(3 * i + 1);
  return crypto::Key(bytes);
}

// The same bytes the Python peer makes from a size.
Bytes clip_bytes(std::size_t size) {
  Bytes out(size);
  // The period 251 shares no factor with power-of-two block sizes, so a lost or repeated block
  // shows in the contents: byte 256 is 5, not 0.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}
// The number keeps its 13 digits for the small values used here, so text order equals numeric
// order. The tests count on that, since the responder offers its map's keys in order: clip_name(3)
// is "1700000000003-0a0b0c0d-0001.tvr".
std::string clip_name(std::size_t i) {
  return std::to_string(1'700'000'000'000 + i) + "-0a0b0c0d-0001.tvr";
}
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
std::string hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A flag one thread raises and another waits for, with a deadline that only a fault reaches.
class Flag {
 public:
  // Nothing lowers the flag again, so a test that needs a fresh one makes a new object, as
  // EachThresholdHolds does for each version.
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  bool raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }
  // Returns false when the 20 s pass without a raise. The predicate is checked before sleeping
  // too, so a raise that came before the wait is not missed.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// The answering device: what it holds, and what one connection brought it. It dispatches on
// the Intent the way the mesh's incoming handler does.
struct Responder {
  // The transparent comparator lets lookup() search by string_view without building a string, and
  // the ordered keys give serve() a sorted list to offer.
  std::map<std::string, Bytes, std::less<>> cache;
  VersionVector own_vector;
  std::vector<std::string> reverse_names;
  Bytes markers = bytes_of(R"([{"name":"a","kind":"pin","ts":1}])");
  // Starts empty and is replaced by each non-empty mode payload that arrives, unlike the markers,
  // which stay fixed whatever the initiator sends.
  Bytes mode;
  Flag* sender_acked = nullptr;  // raised by the initiator once its push was acknowledged

  // Replaced at the start of each answer(), while the members above carry over from one connection
  // to the next. It needs no lock: run_exchange joins the answering thread before a test reads it,
  // and the Python tests call answer() on the test thread itself.
  struct Outcome {
    std::optional<PeerIdentity> peer;
    bool is_protected = false;
    std::optional<std::string> op;
    std::vector<ReceivedClip> pushed;
    // One entry for each clip taken while sender_acked is set: whether the sender had its Ack
    // before the take returned.
    std::vector<bool> acked_before_take;
    std::vector<std::string> sent;
    std::optional<VersionVector> peer_vector;
    std::vector<Bytes> applied;
    std::optional<Bytes> usage;
    std::optional<JoinerSeen> sighting;
    std::optional<Error> error;
  } got;

  // A null pointer means the name is not held, while a clip of zero bytes gives a pointer to empty
  // Bytes. The two must stay apart, because an empty clip still has to be sent. The closure refers
  // to this Responder and must not outlive it.
  ClipLookup lookup() const {
    return [this](std::string_view name) -> std::shared_ptr<const Bytes> {
      const auto it = cache.find(name);
      if (it == cache.end()) return nullptr;
      return std::make_shared<const Bytes>(it->second);
    };
  }

  // Below kIntentFrom the initiator writes no Intent, so the op falls back to "push" and got.op
  // stays empty. Reading an Intent there would swallow the first frame of the push stream.
  Result<void> serve(FrameChannel& channel, std::uint32_t version) {
    std::string op = "push";
    if (version >= kIntentFrom) {
      TVR_TRY(const Intent intent, read_json<Intent>(channel));
      op = intent.op;
      got.op = op;
    }
    // Shared by markers and mode. A failed receive leaves everything as it was. An empty mode
    // payload is recorded in applied but does not replace the mode, and for a mode exchange the
    // reply callback below then reads the value just stored.
    const ApplyPayload apply = [this](Result<Bytes> received) {
      if (!received) return;
      got.applied.push_back(*received);
      if (got.op == "mode" && !received->empty()) mode = *received;
    };
    if (op == "sync") {
      std::vector<std::string> offered;
      for (const auto& entry : cache) offered.push_back(entry.first);
      TVR_TRY(got.sent, serve_sync(channel, offered, lookup()));
      return {};
    }
    if (op == "get") return serve_get_by_name(channel, lookup());
    // The reverse push offers reverse_names whatever the peer's vector says, so how many clips go
    // back depends on the exchange code alone and not on a choice made here.
    if (op == "sync_vv") {
      TVR_TRY(VersionVectorServed served,
              serve_version_vectors(
                  channel, version, own_vector,
                  [this](const VersionVector&) { return reverse_names; }, lookup()));
      got.peer_vector = std::move(served.peer);
      got.sent = std::move(served.pushed_back);
      return {};
    }
    if (op == "markers") {
      return serve_markers(
          channel, version, [this] { return Result<Bytes>(markers); }, apply);
    }
    if (op == "mode") {
      return serve_mode(channel, version, apply, [this] { return Result<Bytes>(mode); });
    }
    if (op == "usage") {
      TVR_TRY(got.usage, recv_usage(channel));
      return {};
    }
    if (op == "pair_seen") {
      TVR_TRY(got.sighting, recv_joiner_seen(channel));
      return {};
    }
    // Reached for "push", for versions without an Intent, and for an op that matched none of the
    // branches above. The callback runs once for each clip, and its return completes the take.
    TVR_TRY_VOID(receive_push_stream(channel, version, [&](ReceivedClip clip) -> Result<void> {
      // With the Ack due after the take, the sender cannot have raised the flag yet, so one look
      // is enough. Waiting would hold back the very Ack it waits for and use up the full 20 s.
      if (sender_acked != nullptr) {
        // Where the Ack is due first, the sender sees it while the take still waits.
        got.acked_before_take.push_back(ack_after_take(version) ? sender_acked->raised()
                                                                : sender_acked->wait());
      }
      got.pushed.push_back(std::move(clip));
      return {};
    }));
    return {};
  }

  // Accepts one connection on `listener`, authenticates it and serves it.
  void answer(TcpListener& listener, std::uint32_t announce) {
    got = Outcome{};
    // The lambda gives the early returns of the TVR_TRY macros one place to land, so a failure at
    // any step ends up in got.error. The stream lives inside it, so the connection is gone before
    // answer() returns.
    auto served = [&]() -> Result<void> {
      // The wait is bounded because the dialing side may fail before it connects. Without a limit,
      // the join in run_exchange would then hang.
      TVR_TRY(std::optional<TcpStream> accepted, listener.accept_within(kIoTimeout));
      if (!accepted) return fail(Case::Message, "nobody dialed");
      TcpStream& stream = *accepted;
      TVR_TRY_VOID(stream.set_read_timeout(kIoTimeout));
      TVR_TRY_VOID(stream.set_write_timeout(kIoTimeout));
      FrameChannel channel(stream);
      TVR_TRY(const AcceptOutcome outcome,
              accept_pre_auth_or_handshake(channel, derive_auth_key(vault_key()), kOurId, "Desk",
                                           base::system_random(), HandshakeOptions{announce}));
      // The first message may also turn out to be something other than a handshake. These tests
      // have no use for that, so it counts as an error.
      const auto* authenticated = std::get_if<Authenticated>(&outcome);
      if (authenticated == nullptr) return fail(Case::Message, "not a handshake");
      got.peer = authenticated->peer;
      got.is_protected = channel.is_protected();
      return serve(channel, authenticated->peer.version);
    }();
    if (!served) got.error = served.error();
  }
};

using Initiate = std::function<Result<void>(FrameChannel& channel, std::uint32_t version)>;

Result<TcpStream> dial(std::uint16_t port) {
  TVR_TRY(TcpStream stream, TcpStream::connect(SocketAddr::loopback_v4(port), 1500ms));
  TVR_TRY_VOID(stream.set_read_timeout(kIoTimeout));
  TVR_TRY_VOID(stream.set_write_timeout(kIoTimeout));
  return stream;
}

// Dials, authenticates and runs `initiate`; the connection closes when it returns.
Result<PeerIdentity> dial_and_run(std::uint16_t port, std::uint32_t announce,
                                  std::string_view expected_id, const Initiate& initiate) {
  TVR_TRY(TcpStream stream, dial(port));
  FrameChannel channel(stream);
  // The expected id is that of the side that answers: kOurId for a Responder, kPythonId for the
  // Python peer.
  TVR_TRY(const PeerIdentity peer,
          initiator_handshake(channel, derive_auth_key(vault_key()), kTheirId, "Laptop",
                              expected_id, base::system_random(), HandshakeOptions{announce}));
  // Checks the initiator's end before any exchange frame is written. The responder's end is
  // recorded in got.is_protected and compared by the tests, so a disagreement on either side is
  // noticed.
  if (channel.is_protected() != frames_protected(peer.version)) {
    return fail(Case::Message, "protection does not follow the agreed version");
  }
  TVR_TRY_VOID(initiate(channel, peer.version));
  return peer;
}

// One connection between our two endpoints, each announcing its version.
Result<PeerIdentity> run_exchange(Responder& responder, std::uint32_t initiator_announces,
                                  std::uint32_t responder_announces, const Initiate& initiate) {
  // Port 0 lets the system pick a free port, which local_addr() then reports. Binding comes before
  // the thread starts, so the port is known and taken when the dial begins.
  TVR_TRY(TcpListener listener, TcpListener::bind(SocketAddr::loopback_v4(0)));
  TVR_TRY(const SocketAddr at, listener.local_addr());
  std::thread answering([&] { responder.answer(listener, responder_announces); });
  // The result is kept and not returned at once, because the join must happen on failure too:
  // destroying a thread that is still joinable ends the process. By now dial_and_run has closed
  // its connection, so the responder is not left waiting for more frames.
  auto peer = dial_and_run(at.port(), initiator_announces, kOurId, initiate);
  answering.join();
  return peer;
}

std::vector<IpAddr> hosts(std::size_t n) {
  std::vector<IpAddr> out;
  // Routable and link-local addresses alternate, starting with a routable one, so hosts(40) holds
  // 20 of each. The last byte wraps after 256 entries.
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<std::uint8_t>(i);
    out.push_back(i % 2 ? IpAddr::v4({169, 254, 0, b}) : IpAddr::v4({192, 168, 0, b}));
  }
  return out;
}

JoinerSeen sighting_of(std::size_t host_count) {
  return JoinerSeen{"joiner",         "fp", hosts(host_count), 41952, 12, std::string(kOurId),
                    1'700'000'000'000};
}

struct Announced {
  std::uint32_t initiator;
  std::uint32_t responder;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Announced. Without it a failing case would print the raw bytes of the struct.
void PrintTo(const Announced& announced, std::ostream* out) {
  *out << "initiator " << announced.initiator << ", responder " << announced.responder;
}

class LanExchangeTcp : public ::testing::TestWithParam<Announced> {};

// The agreed version is the lower of the two: 13, 12 and 12. Both mixed pairs are needed, since
// either side may be the one that holds the connection back to plain frames.
INSTANTIATE_TEST_SUITE_P(Versions, LanExchangeTcp,
                         ::testing::Values(Announced{13, 13}, Announced{12, 13}, Announced{13, 12}),
                         [](const ::testing::TestParamInfo<Announced>& announced) {
                           // GoogleTest accepts only letters, digits and underscores here, and the
                           // names must be unique, as in "Initiator12Responder13".
                           return "Initiator" + std::to_string(announced.param.initiator) +
                                  "Responder" + std::to_string(announced.param.responder);
                         });

TEST_P(LanExchangeTcp, EveryExchangeRuns) {
  const Announced announced = GetParam();
  const std::uint32_t agreed = std::min(announced.initiator, announced.responder);
  Responder responder;
  // Opens a new connection to the same responder each time, so its cache and mode build up through
  // the test. A failed ASSERT leaves only this lambda, not the test, which is why later results
  // are checked again before they are dereferenced.
  const auto run = [&](const Initiate& initiate) {
    auto peer = run_exchange(responder, announced.initiator, announced.responder, initiate);
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(peer->version, agreed);
    EXPECT_FALSE(responder.got.error) << *responder.got.error;
    EXPECT_EQ(responder.got.is_protected, frames_protected(agreed));
  };

  // Covers the edges of a push: a clip of zero bytes, one of exactly kMaxFrameLen, which must fit
  // in protected frames as well as plain ones, and two clips on one stream.
  const std::vector<std::vector<NamedClip>> pushes = {
      {{"empty.tvr", {}}},
      {{"largest.tvr", clip_bytes(kMaxFrameLen)}},
      {{"one.tvr", clip_bytes(300)}, {"two.tvr", clip_bytes(5)}},
  };
  for (const auto& clips : pushes) {
    SCOPED_TRACE(clips.front().name);
    run([&](FrameChannel& channel, std::uint32_t version) {
      return push_clips(channel, version, clips);
    });
    ASSERT_EQ(responder.got.pushed.size(), clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i) {
      EXPECT_EQ(responder.got.pushed[i].meta.name, clips[i].name);
      EXPECT_TRUE(responder.got.pushed[i].bytes == clips[i].bytes);
    }
  }

  responder.cache = {{clip_name(1), clip_bytes(10)},
                     {clip_name(2), clip_bytes(20)},
                     {clip_name(3), clip_bytes(0)}};
  std::optional<std::vector<NamedClip>> pulled;
  run([&](FrameChannel& channel, std::uint32_t version) -> Result<void> {
    // The list names what the requester already has. clip_name(2) is therefore left out of the
    // answer, "other.tvr" matches nothing the responder holds, and the empty clip_name(3) still
    // has to arrive.
    TVR_TRY(pulled, request_sync(channel, version, {clip_name(2), "other.tvr"}));
    return {};
  });
  ASSERT_TRUE(pulled);
  EXPECT_EQ(*pulled, (std::vector<NamedClip>{{clip_name(1), clip_bytes(10)},
                                             {clip_name(3), clip_bytes(0)}}));
  EXPECT_EQ(responder.got.sent, (std::vector<std::string>{clip_name(1), clip_name(3)}));

  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::optional<Bytes>>>{
           {clip_name(2), clip_bytes(20)}, {"missing.tvr", std::nullopt}}) {
    SCOPED_TRACE(name);
    // Starts with a value, so the case of the missing clip passes only if request_get really
    // returns nullopt and the assignment takes place.
    std::optional<Bytes> fetched = bytes_of("unset");
    // captured by name: lambdas cannot capture structured bindings in clang 14
    run([&, &asked = name](FrameChannel& channel, std::uint32_t version) -> Result<void> {
      TVR_TRY(fetched, request_get(channel, version, asked));
      return {};
    });
    EXPECT_EQ(fetched, expected);
  }

  // Reverse push: 300 candidates, 256 sent back.
  for (std::size_t i = 0; i < 300; ++i) {
    responder.cache[clip_name(100 + i)] = clip_bytes(i);
    responder.reverse_names.push_back(clip_name(100 + i));
  }
  // The two vectors differ in both id and count, so a side that got its own vector back in place
  // of the peer's would fail the comparisons below.
  responder.own_vector.observe_contiguous_watermark(kOurId, 400);
  VersionVector ours;
  ours.observe_contiguous_watermark(kTheirId, 7);
  std::vector<NamedClip> taken;
  VersionVectorSync synced;
  run([&](FrameChannel& channel, std::uint32_t version) -> Result<void> {
    TVR_TRY(synced, exchange_version_vectors(channel, version, ours, [&](NamedClip clip) {
              taken.push_back(std::move(clip));
              return Result<void>{};
            }));
    return {};
  });
  EXPECT_TRUE(synced.opened);
  EXPECT_EQ(synced.peer, responder.own_vector);
  EXPECT_EQ(responder.got.peer_vector, ours);
  EXPECT_EQ(synced.pushed_back, kReversePushMax);
  ASSERT_EQ(taken.size(), kReversePushMax);
  // The limit keeps the front of the offered list: with 256 sent, the last one taken is
  // clip_name(355), and clip_name(356) to clip_name(399) stay behind.
  EXPECT_EQ(taken.back().name, clip_name(100 + kReversePushMax - 1));
  EXPECT_EQ(responder.got.sent.size(), kReversePushMax);

  for (const bool markers : {true, false}) {
    SCOPED_TRACE(markers ? "markers" : "mode");
    // The marker sent is "b" while the responder holds "a", so a reply that merely echoed ours
    // would fail. The responder's mode is still empty, so getting ours back shows that it was
    // applied before the reply was read.
    const Bytes payload = markers ? bytes_of(R"([{"name":"b","kind":"del","ts":2}])")
                                  : bytes_of(R"({"mode":"folder","ts":1700000000000})");
    EventExchange exchanged;
    run([&](FrameChannel& channel, std::uint32_t version) -> Result<void> {
      TVR_TRY(exchanged, markers ? exchange_markers(channel, version, payload)
                                 : exchange_mode(channel, version, payload));
      return {};
    });
    EXPECT_TRUE(exchanged.opened);
    EXPECT_EQ(responder.got.applied, std::vector<Bytes>{payload});
    ASSERT_TRUE(exchanged.reply);
    // Markers as the responder held them before; the mode it holds after ours.
    EXPECT_EQ(*exchanged.reply, markers ? responder.markers : payload);
  }

  const Bytes rows = bytes_of(R"([{"day":"2026-12-16","copies":3}])");
  run([&](FrameChannel& channel, std::uint32_t version) -> Result<void> {
    TVR_TRY(const bool opened, exchange_usage(channel, version, rows));
    if (!opened) return fail(Case::Message, "usage not opened");
    return {};
  });
  EXPECT_EQ(responder.got.usage, rows);

  run([&](FrameChannel& channel, std::uint32_t version) -> Result<void> {
    // The 40 hosts alternate, so they must be ranked before the list is cut. Cutting first would
    // keep 16 of each kind and put a link-local address at index 19, where the check below wants a
    // routable one.
    TVR_TRY(const bool opened, exchange_joiner_seen(channel, version, sighting_of(40)));
    if (!opened) return fail(Case::Message, "pair_seen not opened");
    return {};
  });
  ASSERT_TRUE(responder.got.sighting);
  EXPECT_EQ(responder.got.sighting->hosts.size(), kJoinerSeenMaxHosts);
  // The 20 routable addresses first, then 12 of the link-local ones.
  EXPECT_EQ(joiner_seen_host_rank(responder.got.sighting->hosts[19]), 0);
  EXPECT_EQ(joiner_seen_host_rank(responder.got.sighting->hosts[20]), 2);
}

// What each agreed version exchanges, the initiator announcing it to a responder of 13.
TEST(LanExchangeTcpVersions, EachThresholdHolds) {
  // The upper bound follows kLanProtocolVersion, so a raised version is covered here at once. The
  // pairs given to LanExchangeTcp are literals and have to be changed by hand.
  for (std::uint32_t version = 1; version <= kLanProtocolVersion; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    Responder responder;
    responder.cache = {{clip_name(1), clip_bytes(4)}};
    responder.reverse_names = {clip_name(1)};
    responder.own_vector.observe_contiguous_watermark(kOurId, 1);
    // Does not check responder.got.error, unlike the helper in EveryExchangeRuns. Below a
    // threshold the initiator may close without writing a frame, and the responder, still waiting
    // for one, can report that as an error.
    const auto run = [&](const Initiate& initiate) {
      auto peer = run_exchange(responder, version, kLanProtocolVersion, initiate);
      ASSERT_TRUE(peer) << peer.error();
      ASSERT_EQ(peer->version, version);
      EXPECT_EQ(responder.got.is_protected, version >= kProtectedFrom);
    };

    Flag acked;
    responder.sender_acked = &acked;
    // Spells out the steps of a push in place of calling push_clips, because the flag has to rise
    // between the Ack of the clip and the end of the stream. Raised after the end, it would come
    // too late for a take that waits on it.
    run([&](FrameChannel& channel, std::uint32_t v) -> Result<void> {
      if (v >= kIntentFrom) TVR_TRY_VOID(write_intent(channel, "push"));
      TVR_TRY_VOID(send_clip(channel, "a.tvr", clip_bytes(3)));
      acked.raise();
      return end_push_stream(channel);
    });
    // Turns the recording of Ack order off again. The flag is already raised at this point and
    // could tell nothing about a later take.
    responder.sender_acked = nullptr;
    EXPECT_FALSE(responder.got.error) << *responder.got.error;
    EXPECT_EQ(responder.got.op.has_value(), version >= kIntentFrom);
    EXPECT_EQ(responder.got.pushed.size(), 1U);
    // Exactly one entry, for the one clip: true where the Ack goes out ahead of the take, false
    // from kAckAfterTakeFrom on.
    EXPECT_EQ(responder.got.acked_before_take, std::vector<bool>{version < kAckAfterTakeFrom});

    std::optional<std::vector<NamedClip>> pulled;
    run([&](FrameChannel& channel, std::uint32_t v) -> Result<void> {
      TVR_TRY(pulled, request_sync(channel, v, {}));
      return {};
    });
    // An absent list means the exchange was not opened at this version, which differs from an
    // opened sync that brought no clips.
    EXPECT_EQ(pulled.has_value(), version >= kSyncFrom);

    bool usage_opened = false;
    run([&](FrameChannel& channel, std::uint32_t v) -> Result<void> {
      TVR_TRY(usage_opened, exchange_usage(channel, v, bytes_of("[]")));
      return {};
    });
    // Both ends are checked: the initiator must report the exchange as not opened, and the
    // responder must have received nothing.
    EXPECT_EQ(usage_opened, version >= kUsageFrom);
    EXPECT_EQ(responder.got.usage.has_value(), version >= kUsageFrom);

    for (const bool markers : {true, false}) {
      SCOPED_TRACE(markers ? "markers" : "mode");
      EventExchange exchanged;
      const Bytes payload = bytes_of(markers ? "[]" : "{}");
      run([&](FrameChannel& channel, std::uint32_t v) -> Result<void> {
        TVR_TRY(exchanged, markers ? exchange_markers(channel, v, payload)
                                   : exchange_mode(channel, v, payload));
        return {};
      });
      // Two thresholds meet here. From kEventsFrom the payload is sent and applied, but a reply is
      // expected only from kEventRepliesFrom. A version without replies must not report their
      // absence as an error, hence the check on reply_error.
      EXPECT_EQ(exchanged.opened, version >= kEventsFrom);
      EXPECT_EQ(responder.got.applied.size(), version >= kEventsFrom ? 1U : 0U);
      EXPECT_EQ(exchanged.reply.has_value(), version >= kEventRepliesFrom);
      EXPECT_FALSE(exchanged.reply_error);
    }

    std::optional<Bytes> fetched;
    run([&](FrameChannel& channel, std::uint32_t v) -> Result<void> {
      TVR_TRY(fetched, request_get(channel, v, clip_name(1)));
      return {};
    });
    // The responder holds clip_name(1), so an absent result can only come from the version and not
    // from a missing clip.
    EXPECT_EQ(fetched.has_value(), version >= kGetFrom);

    VersionVectorSync synced;
    run([&](FrameChannel& channel, std::uint32_t v) -> Result<void> {
      TVR_TRY(synced,
              exchange_version_vectors(channel, v, {}, [](NamedClip) { return Result<void>{}; }));
      return {};
    });
    EXPECT_EQ(synced.opened, version >= kSyncVvFrom);
    // The reverse push has a threshold of its own within this exchange. The single name in
    // reverse_names makes the count 1 once it applies and 0 before.
    EXPECT_EQ(synced.pushed_back, version >= kReversePushFrom ? 1U : 0U);

    bool seen_opened = false;
    run([&](FrameChannel& channel, std::uint32_t v) -> Result<void> {
      TVR_TRY(seen_opened, exchange_joiner_seen(channel, v, sighting_of(1)));
      return {};
    });
    EXPECT_EQ(seen_opened, version >= kPairSeenFrom);
    EXPECT_EQ(responder.got.sighting.has_value(), version >= kPairSeenFrom);
  }
}

// The independent peer at 12: it pushes to us and we to it, it asks us for a clip and we ask it.
// The Python peer as this file's tests start it: our test key, its fixed id, one exchange.
testing::PythonPeer python_peer(const std::string& role, std::uint16_t port,
                                const std::string& exchange, std::vector<std::string> extra) {
  // The exchange name goes ahead of the caller's own options. For an initiator the port is the one
  // to dial; a responder is given 0 and reports the port it listens on in its first line.
  extra.insert(extra.begin(), {"--exchange", exchange});
  return testing::PythonPeer(testing::PythonPeer::Args{role, port, hex(vault_key().bytes()),
                                                       std::string(kPythonId), "Python " + role,
                                                       std::move(extra)});
}

// The Python peer reports digests, so contents are compared without carrying whole clips through
// its JSON lines.
std::string sha256_hex(const Bytes& bytes) {
  return hex(crypto::sha256(bytes));
}

TEST(LanExchangePython, PushesBothWays) {
  // It pushes two clips to us on one stream.
  {
    auto listener = TcpListener::bind(SocketAddr::loopback_v4(0));
    ASSERT_TRUE(listener) << listener.error();
    auto python = python_peer("initiator", listener->local_addr()->port(), "push_send",
                              {"--clips", "p1.tvr:0,p2.tvr:1000"});
    Responder responder;
    // Runs on the test thread, since the other side is a process of its own. The listener was
    // bound before that process started, because its port is one of the arguments.
    responder.answer(*listener, kLanProtocolVersion);
    EXPECT_FALSE(responder.got.error) << *responder.got.error << python.errors();
    ASSERT_TRUE(responder.got.peer);
    EXPECT_EQ(responder.got.peer->version, 12U);
    EXPECT_FALSE(responder.got.is_protected);
    ASSERT_EQ(responder.got.pushed.size(), 2U);
    EXPECT_EQ(responder.got.pushed[0].meta.name, "p1.tvr");
    EXPECT_TRUE(responder.got.pushed[0].bytes.empty());
    EXPECT_EQ(responder.got.pushed[1].bytes, clip_bytes(1000));
    auto outcome = python.line();
    ASSERT_TRUE(outcome);
    // A missing "ok" counts as failure, and the whole line is printed to show what the peer
    // reported.
    ASSERT_TRUE(outcome->value("ok", false)) << outcome->dump();
    EXPECT_EQ(outcome->at("acks"),
              nlohmann::json::parse(R"([{"ok":true,"msg":""},{"ok":true,"msg":""}])"));
  }
  // We push two clips to it.
  auto python = python_peer("responder", 0, "push_recv", {});
  // The first line carries the port and must be read before dialing. The outcome comes as a second
  // line once the exchange is over, so the order of the two reads matters.
  auto listening = python.line();
  ASSERT_TRUE(listening && listening->contains("port"));
  // 70,000 is 0x11170, so this length does not fit in 16 bits, and the empty clip after it shows
  // that the stream is still in step.
  const std::vector<NamedClip> clips = {{"q1.tvr", clip_bytes(70'000)}, {"q2.tvr", {}}};
  auto peer = dial_and_run(listening->at("port").get<std::uint16_t>(), kLanProtocolVersion,
                           kPythonId, [&](FrameChannel& channel, std::uint32_t version) {
                             return push_clips(channel, version, clips);
                           });
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(peer->version, 12U);
  auto outcome = python.line();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->value("ok", false)) << outcome->dump();
  const auto& received = outcome->at("clips");
  ASSERT_EQ(received.size(), clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(received[i].at("name"), clips[i].name);
    EXPECT_EQ(received[i].at("size"), clips[i].bytes.size());
    EXPECT_EQ(received[i].at("sha256"), sha256_hex(clips[i].bytes));
  }
}

TEST(LanExchangePython, GetsBothWays) {
  // It asks us, for a clip we hold and for one we do not.
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "missing");
    auto listener = TcpListener::bind(SocketAddr::loopback_v4(0));
    ASSERT_TRUE(listener) << listener.error();
    auto python = python_peer("initiator", listener->local_addr()->port(), "get_request",
                              {"--wanted", held ? clip_name(1) : "gone.tvr"});
    Responder responder;
    // The cache is the same in both rounds, so the miss comes from the name asked for and not from
    // an empty responder.
    responder.cache = {{clip_name(1), clip_bytes(5000)}};
    responder.answer(*listener, kLanProtocolVersion);
    EXPECT_FALSE(responder.got.error) << *responder.got.error << python.errors();
    EXPECT_EQ(responder.got.op, "get");
    auto outcome = python.line();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->value("ok", false)) << outcome->dump();
    // The default is the opposite of what is expected, so an outcome without "found" fails in both
    // rounds.
    EXPECT_EQ(outcome->value("found", !held), held);
    if (held) {
      EXPECT_EQ(outcome->at("sha256"), sha256_hex(clip_bytes(5000)));
    }
  }
  // We ask it.
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "we ask for a held clip" : "we ask for a missing clip");
    // Each process serves one exchange, so every request gets a new peer, and both requests meet
    // the same 777-byte clip.
    auto python = python_peer("responder", 0, "get_serve", {"--clips", "g1.tvr:777"});
    auto listening = python.line();
    ASSERT_TRUE(listening && listening->contains("port"));
    std::optional<Bytes> fetched;
    auto peer =
        dial_and_run(listening->at("port").get<std::uint16_t>(), kLanProtocolVersion, kPythonId,
                     [&](FrameChannel& channel, std::uint32_t v) -> Result<void> {
                       TVR_TRY(fetched, request_get(channel, v, held ? "g1.tvr" : "g2.tvr"));
                       return {};
                     });
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(fetched, held ? std::optional<Bytes>(clip_bytes(777)) : std::nullopt);
    auto outcome = python.line();
    ASSERT_TRUE(outcome);
    // A request for a clip the peer lacks must still end well on its side: a miss is a normal
    // answer, not an error.
    EXPECT_TRUE(outcome->value("ok", false)) << outcome->dump();
  }
}

}  // namespace
}  // namespace tolvarine_core::lan
