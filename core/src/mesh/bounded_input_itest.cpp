// What a trusted peer that sends too much costs the running mesh: a record announced beyond
// what its kind can hold is refused from its length alone, and the clips of a catch-up (a
// stream by names, or gaps fetched one by one) are handed over as they arrive rather than
// held until the last has come.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lan/clip_exchange.hpp"
#include "lan/frame.hpp"
#include "lan/pre_auth.hpp"
#include "lan/records.hpp"
#include "lan/socket.hpp"
#include "support/mesh_devices.hpp"
#include "support/wait.hpp"

namespace tolvarine_core::mesh::testing {
namespace {

using namespace std::chrono_literals;
using Calls = RecordingHooks::Calls;

constexpr const char* kA = "0000000a";
constexpr const char* kB = "0000000b";
constexpr const char* kC = "0000000c";  // played by the test itself

// Generous: a sanitizer build on two busy cores.
constexpr std::chrono::milliseconds kDeadline = 30s;

// The first 5 bytes of a protected record frame whose body is `body` bytes long: what a peer
// announces before it sends anything the reader could judge.
std::array<std::uint8_t, 5> protected_header(std::uint32_t body) {
  const std::uint32_t n = 1 + body + 16;
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 1};
}

// Each record the answering side reads, announced one byte over its cap and never sent: the
// connection is closed at once, its payload unread, and the refusal is logged.
TEST(MeshBoundedInput, ARecordAnnouncedOverItsCapIsRefusedBeforeItsPayload) {
  auto b = start_device(kB, {kC}, quiet);
  const std::string from = std::string(" from ") + kC;
  const std::string to = std::string(" to ") + kC;
  const struct {
    const char* what;
    const char* op;  // the Intent sent first, if any
    std::uint32_t over;
    std::string log;
  } cases[] = {
      {"intent", nullptr, lan::kIntentFrameCap + 1,
       "lan: intent" + from + " failed: lan protocol error: oversized intent frame"},
      {"have list", "sync", lan::kHaveListFrameCap + 1,
       "lan: serving sync" + to + " failed: lan protocol error: oversized have list frame"},
      {"clip meta", "push", lan::kClipRecordFrameCap + 1,
       "lan: receive" + from + " failed: lan protocol error: oversized clip record frame"},
      {"get by name", "get", lan::kClipRecordFrameCap + 1,
       "lan: serving get-by-name" + to +
           " failed: lan protocol error: oversized clip record frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto raw = dial_as(*b, kC);
    ASSERT_TRUE(raw);
    if (c.op != nullptr) {
      ASSERT_TRUE(lan::write_intent(*raw->channel, c.op));
    }
    ASSERT_TRUE(raw->stream->write_all(protected_header(c.over)));
    EXPECT_EQ(next_from_server(*raw->stream), "closed") << logs_of(*b);
    EXPECT_TRUE(
        b->hooks->wait_for([&](const Calls& calls) { return has_log(calls, c.log); }, kDeadline))
        << logs_of(*b);
  }
}

// Plays device B answering a "sync" from A: it sends its clips one at a time and, before each
// next one, waits until A has handed over the one before. Later connections of the visit are
// closed unanswered.
class SyncServer {
 public:
  SyncServer(Device& visitor, std::vector<lan::NamedClip> clips)
      : visitor_(visitor), clips_(std::move(clips)) {
    auto bound = lan::TcpListener::bind(lan::SocketAddr(loopback(), 0));
    EXPECT_TRUE(bound) << bound.error().user_message();
    listener_.emplace(std::move(*bound));
    thread_ = std::thread([this] { run(); });
  }
  ~SyncServer() {
    stop_ = true;
    thread_.join();
  }
  SyncServer(const SyncServer&) = delete;
  SyncServer& operator=(const SyncServer&) = delete;

  std::uint16_t port() const { return listener_->local_addr()->port(); }
  // Per clip after the first: whether the one before had been handed over when it was sent.
  std::vector<bool> handed_over_before_next() const {
    std::lock_guard lock(mu_);
    return handed_over_before_next_;
  }
  bool served() const { return served_; }

 private:
  void run() {
    bool first = true;
    while (!stop_) {
      auto got = listener_->accept_within(20ms);
      if (!got || !*got) continue;
      lan::TcpStream stream = std::move(**got);
      if (!first) continue;  // closed as it goes out of scope
      first = false;
      serve(stream);
    }
  }

  void serve(lan::TcpStream& stream) {
    (void)stream.set_read_timeout(kDeadline);
    (void)stream.set_write_timeout(kDeadline);
    lan::FrameChannel channel(stream);
    auto accepted = lan::accept_pre_auth_or_handshake(channel, lan::derive_auth_key(vault_key()),
                                                      kB, "Device b", base::system_random());
    ASSERT_TRUE(accepted) << accepted.error().user_message();
    ASSERT_TRUE(std::holds_alternative<lan::Authenticated>(*accepted));
    const auto intent = lan::read_intent(channel);
    ASSERT_TRUE(intent) << intent.error().user_message();
    ASSERT_EQ(intent->op, "sync");
    ASSERT_TRUE(lan::read_json<lan::HaveList>(channel, lan::kHaveListCap));
    for (std::size_t i = 0; i < clips_.size(); ++i) {
      if (i > 0) {
        const std::string& before = clips_[i - 1].name;
        const bool handed = visitor_.hooks->wait_for(
            [&](const Calls& calls) { return clip_count(calls, before) == 1; }, 10s);
        std::lock_guard lock(mu_);
        handed_over_before_next_.push_back(handed);
      }
      const lan::NamedClip& clip = clips_[i];
      ASSERT_TRUE(lan::write_json_then_sealed(
          channel, lan::SyncFrame{lan::SyncFrame::Clip{clip.name, clip.bytes.size()}}, clip.bytes));
      const auto ack = lan::read_json<lan::Ack>(channel, lan::kClipRecordCap);
      ASSERT_TRUE(ack) << ack.error().user_message();
      ASSERT_TRUE(ack->ok);
    }
    ASSERT_TRUE(lan::write_json(channel, lan::SyncFrame{lan::SyncFrame::Done{}}));
    served_ = true;
  }

  Device& visitor_;
  const std::vector<lan::NamedClip> clips_;
  std::optional<lan::TcpListener> listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> served_{false};
  mutable std::mutex mu_;
  std::vector<bool> handed_over_before_next_;
  std::thread thread_;
};

// A catch-up by names hands each clip over as it arrives: a stream of many large clips is
// never held whole.
TEST(MeshBoundedInput, ASyncPullHandsEachClipOverBeforeTheNextArrives) {
  auto a = start_device(kA, {kB}, quiet);  // no version vector: it asks by names
  std::vector<lan::NamedClip> clips;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    clips.push_back({clip_name(kB, n), lan::Bytes(1000 + n, static_cast<std::uint8_t>(n))});
  }
  SyncServer server(*a, clips);
  a->mesh->add_peer(kB, "Device b", {loopback()}, server.port());
  a->mesh->sync_now();
  ASSERT_TRUE(a->hooks->wait_for(
      [&](const Calls& calls) { return clip_count(calls, clips.back().name) == 1; }, kDeadline))
      << logs_of(*a);
  EXPECT_TRUE(tolvarine_test::wait_until([&] { return server.served(); }, kDeadline));
  EXPECT_EQ(server.handed_over_before_next(), (std::vector<bool>{true, true}));
  const Calls calls = a->hooks->calls();
  ASSERT_EQ(calls.clips.size(), clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(calls.clips[i].name, clips[i].name);
    EXPECT_EQ(calls.clips[i].bytes, clips[i].bytes);
  }
}

// The visited peer's store, where it looks up each gap asked of it by name: before it answers
// for `gated`, it waits until the visitor has handed over `first`, and notes whether it had.
class GatedStoreHooks final : public ForwardingHooks {
 public:
  GatedStoreHooks(std::shared_ptr<RecordingHooks> to, std::shared_ptr<RecordingHooks> visitor,
                  std::string first, std::string gated)
      : ForwardingHooks(std::move(to)),
        visitor_(std::move(visitor)),
        first_(std::move(first)),
        gated_(std::move(gated)) {}

  std::optional<lan::Bytes> own_clip_bytes(std::string_view name) override {
    if (name == gated_) {
      handed_first_ = visitor_->wait_for(
          [&](const Calls& calls) { return clip_count(calls, first_) == 1; }, 10s);
      asked_ = true;
    }
    return ForwardingHooks::own_clip_bytes(name);
  }
  bool asked() const { return asked_; }
  bool handed_first() const { return handed_first_; }

 private:
  std::shared_ptr<RecordingHooks> visitor_;
  const std::string first_;
  const std::string gated_;
  std::atomic<bool> asked_{false};
  std::atomic<bool> handed_first_{false};
};

// The gaps of a visit are fetched a few at a time and handed over in their order as they come:
// the sixth is asked for only once the first has been handed over, so a visit of many large
// gaps never holds them all.
TEST(MeshBoundedInput, GapClipsAreHandedOverInOrderBeforeLaterOnesAreFetched) {
  constexpr std::uint64_t kGaps = 8;
  auto a = start_device(kA, {kB}, quiet);
  std::vector<MissingClip> gaps;
  for (std::uint64_t seq = 1; seq <= kGaps; ++seq) gaps.push_back({kB, seq, clip_name(kB, seq)});
  std::shared_ptr<GatedStoreHooks> store;
  DeviceOptions options;
  options.front = [&](std::shared_ptr<RecordingHooks> to) {
    store = std::make_shared<GatedStoreHooks>(std::move(to), a->hooks, gaps[0].name, gaps[5].name);
    return store;
  };
  auto b = start_device(kB, {kA}, quiet, options);
  for (const MissingClip& gap : gaps) {
    b->hooks->set_own_clip(gap.name, lan::Bytes(100, static_cast<std::uint8_t>(gap.seq)));
  }
  b->hooks->set_own_version_vector(vector_of({{kB, kGaps}}));
  a->hooks->set_own_version_vector(version_vector::VersionVector{});
  a->hooks->set_missing_clips(gaps);
  introduce(*a, *b);
  ASSERT_TRUE(sweep_visit(*a, *b, kDeadline));

  EXPECT_TRUE(store->asked());
  EXPECT_TRUE(store->handed_first()) << "the sixth gap was asked for before the first was taken";
  const Calls calls = a->hooks->calls();
  ASSERT_EQ(calls.clips.size(), gaps.size()) << logs_of(*a);
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_EQ(calls.clips[i].name, gaps[i].name);
    EXPECT_EQ(calls.clips[i].bytes, lan::Bytes(100, static_cast<std::uint8_t>(gaps[i].seq)));
  }
}

}  // namespace
}  // namespace tolvarine_core::mesh::testing
