// Two frame channels on one test pipe, plain or protected, and a peer thread for the far end:
// what the exchange tests run an exchange between. The peer's end closes when its body returns,
// so a side left waiting for a frame that never comes sees the stream end instead of hanging.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <thread>
#include <utility>

#include "foundation/crypto.hpp"
#include "lan/frame.hpp"
#include "lan/pipe_test_support.hpp"

namespace tolvarine_core::lan::testing {

inline crypto::Key filled_key(std::uint8_t byte) {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(byte);
  return crypto::Key(bytes);
}

struct Link {
  explicit Link(bool protect) {
    if (!protect) return;
    ours.protect(SessionKeys{filled_key(1), filled_key(2)});
    theirs.protect(SessionKeys{filled_key(2), filled_key(1)});
  }
  Pipe pipe;
  FrameChannel ours{pipe.a};
  FrameChannel theirs{pipe.b};
};

// Runs `body(link.theirs)` on its own thread. `join` (also on destruction) first closes our end,
// so the peer is never left blocked on us.
class Peer {
 public:
  template <class Body>
  Peer(Link& link, Body body)
      : link_(link), thread_([this, body = std::move(body)]() mutable {
          body(link_.theirs);
          link_.pipe.b.close();
        }) {}
  ~Peer() { join(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void join() {
    if (!thread_.joinable()) return;
    link_.pipe.a.close();
    thread_.join();
  }

 private:
  Link& link_;
  std::thread thread_;
};

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
inline Bytes filled(std::size_t n, std::uint8_t byte = 0x5a) {
  return Bytes(n, byte);
}

}  // namespace tolvarine_core::lan::testing
