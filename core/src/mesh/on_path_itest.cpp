// A host on the path between two devices that holds no key: it relays a real connection and
// changes what it carries. What it changes must be refused, and nothing of it kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lan/socket.hpp"
#include "support/mesh_devices.hpp"
#include "support/wait.hpp"

namespace tolvarine_core::mesh::testing {
namespace {

using namespace std::chrono_literals;
using Calls = RecordingHooks::Calls;

constexpr const char* kA = "0000000a";
constexpr const char* kB = "0000000b";

// Listens on loopback and relays each connection to `to`. Towards `to` it reads whole frames
// (4-byte length, then the payload), and flips one byte in the middle of the body of the first
// `damage` protected frames of kind 2 (sealed clips, sent as they are); the other way it copies.
class Relay {
 public:
  Relay(lan::SocketAddr to, int damage) : to_(to), damage_left_(damage) {
    auto bound = lan::TcpListener::bind(lan::SocketAddr(loopback(), 0));
    EXPECT_TRUE(bound) << bound.error().user_message();
    listener_.emplace(std::move(*bound));
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    stop_ = true;
    accepter_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mu_);
      for (const auto& s : streams_) s->shutdown();
      pumps.swap(pumps_);
    }
    for (std::thread& t : pumps) t.join();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return listener_->local_addr()->port(); }
  int damaged() const { return damaged_; }

 private:
  using Shared = std::shared_ptr<lan::TcpStream>;

  void accept_loop() {
    while (!stop_) {
      auto got = listener_->accept_within(20ms);
      if (!got || !*got) continue;
      auto onward = lan::TcpStream::connect(to_, 5s);
      if (!onward) continue;
      Shared in = std::make_shared<lan::TcpStream>(std::move(**got));
      Shared out = std::make_shared<lan::TcpStream>(std::move(*onward));
      std::lock_guard lock(mu_);
      streams_.push_back(in);
      streams_.push_back(out);
      pumps_.emplace_back([this, in, out] {
        frames_towards(*in, *out);
        end(*in, *out);
      });
      pumps_.emplace_back([in, out] {
        copy(*out, *in);
        end(*in, *out);
      });
    }
  }

  static void end(lan::TcpStream& a, lan::TcpStream& b) {
    a.shutdown();
    b.shutdown();
  }

  void frames_towards(lan::TcpStream& from, lan::TcpStream& to) {
    for (;;) {
      std::uint8_t len[4];
      if (!from.read_exact(len)) return;
      const std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) |
                            (std::size_t{len[2]} << 8) | len[3];
      lan::Bytes payload(n);
      if (!from.read_exact(payload)) return;
      // Protected: kind, body, 16-byte tag. A plain frame (the handshake) starts with '{'.
      constexpr std::size_t kTag = 16;
      if (n > 1 + kTag && payload[0] == 2 && damage_left_ > 0) {
        --damage_left_;
        payload[1 + (n - 1 - kTag) / 2] ^= 0x01;
        ++damaged_;
      }
      const lan::ByteView parts[] = {lan::ByteView(len, 4), payload};
      if (!to.write_all_vectored(parts)) return;
    }
  }

  static void copy(lan::TcpStream& from, lan::TcpStream& to) {
    std::uint8_t buf[4096];
    for (;;) {
      auto n = from.read_some(buf);
      if (!n || *n == 0) return;
      if (!to.write_all(lan::ByteView(buf, *n))) return;
    }
  }

  lan::SocketAddr to_;
  std::atomic<int> damage_left_;
  std::atomic<int> damaged_{0};
  std::atomic<bool> stop_{false};
  std::optional<lan::TcpListener> listener_;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<Shared> streams_;
  std::vector<std::thread> pumps_;
};

lan::Bytes clip_bytes() {
  lan::Bytes b(4096);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

// A clip changed on the way is refused by the receiver: it is neither acknowledged, nor kept
// to be handed over or served, and the sender still owes it. The genuine copy sent again then
// gets in, as nothing of the changed one stands in its way.
TEST(MeshOnPath, AClipChangedOnTheWayIsRefusedAndTheGenuineCopyGetsInAfterIt) {
  auto b = start_device(kB, {kA}, quiet);
  auto a = start_device(kA, {kB}, quiet);
  Relay relay(b->address(), 1);
  const std::string name = clip_name(kA, 1);
  const lan::Bytes genuine = clip_bytes();
  // Owed to B before A knows where it is: finding B pushes it once, through the relay.
  a->mesh->broadcast(name, genuine);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return a->mesh->state().pending_count(kB) == 1; }));
  a->mesh->add_peer(kB, "Device b", {loopback()}, relay.port());
  const auto refused = [](const Calls& calls) {
    return has_log(calls, "protected frame failed authentication");
  };
  ASSERT_TRUE(tolvarine_test::wait_until([&] {
    return refused(b->hooks->calls()) || has_log(a->hooks->calls(), "lan: flushed");
  })) << logs_of(*a)
      << logs_of(*b);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return b->mesh->inbound_in_flight() == 0; }));
  EXPECT_EQ(relay.damaged(), 1);
  EXPECT_TRUE(refused(b->hooks->calls())) << logs_of(*b);
  EXPECT_TRUE(b->hooks->calls().clips.empty());
  EXPECT_EQ(b->mesh->state().get_bytes(name), nullptr);
  EXPECT_TRUE(b->mesh->state().have_names().empty());
  EXPECT_FALSE(a->mesh->state().delivered_to(name, kB));
  EXPECT_EQ(a->mesh->state().pending_count(kB), 1U);

  a->mesh->broadcast(name, genuine);
  ASSERT_TRUE(b->hooks->wait_for([](const Calls& calls) { return !calls.clips.empty(); }))
      << logs_of(*a) << logs_of(*b);
  ASSERT_TRUE(tolvarine_test::wait_until([&] { return a->mesh->state().delivered_to(name, kB); }))
      << logs_of(*a);
  const Calls calls = b->hooks->calls();
  ASSERT_EQ(calls.clips.size(), 1U);
  EXPECT_EQ(calls.clips[0].bytes, genuine);
  const SharedBytes cached = b->mesh->state().get_bytes(name);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(*cached, genuine);
  EXPECT_EQ(relay.damaged(), 1);
}

}  // namespace
}  // namespace tolvarine_core::mesh::testing
