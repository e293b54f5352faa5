/*
 * Accepts connections on one thread and gives each two more: one parses and counts the frames
 * going to the listener, the other copies the replies back unparsed. Both share the connection's
 * `Link`, while the counts, links and hold state sit under `mu_`. A cut ends the listener's side
 * cleanly and the dialer's side with a reset. Shutdown works by waking blocked calls: the
 * destructor stops the acceptor first, then shuts the sockets down so the forwarding threads can
 * be joined.
 */
#include "support/frame_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

namespace tolvarine_test {

// Owns both sockets, with -1 for none; they close when the last holder of the shared pointer lets
// go.
struct FrameRelay::Link {
  int down_in = -1;   // from the dialer
  int down_out = -1;  // to the listener
  ~Link() {
    if (down_in >= 0) ::close(down_in);
    if (down_out >= 0) ::close(down_out);
  }
};

namespace {

// `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of a SIGPIPE that would end the test process.
bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The other direction as it comes, until either side ends.
void forward_up(int from, int to) {
  std::array<std::uint8_t, 65'536> buffer{};
  for (;;) {
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !write_all(to, buffer.data(), static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace

namespace {

sockaddr_in ipv4(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("frame relay: not an IPv4 address: " + ip);
  return a;
}

}  // namespace

FrameRelay::FrameRelay(const std::string& target_ip, std::uint16_t target_port,
                       const std::string& bind_ip, std::uint32_t big, std::optional<int> cut_after,
                       bool hold_after_cut)
    : target_(ipv4(target_ip, target_port)),
      big_(big),
      cut_after_(cut_after),
      hold_after_cut_(hold_after_cut) {
  const sockaddr_in at = ipv4(bind_ip, 0);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("frame relay: cannot listen");
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  // Started last, since the thread uses the listening socket and the fields set above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FrameRelay::~FrameRelay() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that an acceptor about to wait in its hold cannot miss the wake-up.
    stopping_ = true;
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor is gone, `links_` and `threads_` no longer grow, so the loops below see them
  // all.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (const auto& link : links_) {
      ::shutdown(link->down_in, SHUT_RDWR);
      ::shutdown(link->down_out, SHUT_RDWR);
    }
  }
  // Joined without `mu_`, which the forwarding threads take themselves to count a frame or close a
  // socket.
  for (std::thread& t : threads_) t.join();
  ::close(listen_fd_);
}

int FrameRelay::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void FrameRelay::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<int> FrameRelay::big_frames() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void FrameRelay::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 200 ms limit makes the loop look at `stopping_` again even when nobody dials.
    if (::poll(&p, 1, 200) <= 0) continue;
    const int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) continue;
    auto link = std::make_shared<Link>();
    link->down_in = in;
    // The acceptor itself waits here, so `held()` is at most 1; further dialers stay in the listen
    // backlog until the release.
    if (hold_after_cut_ && cut_done_) {
      std::unique_lock lock(mu_);
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ || stopping_.load(); });
      --held_;
      if (stopping_) return;
    }
    link->down_out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (link->down_out < 0 ||
        ::connect(link->down_out, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0)
      continue;  // the dialer sees its connection end
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // The connection's slot in `counts_`, fixed for its lifetime.
    const std::size_t index = counts_.size();
    counts_.push_back(0);
    links_.push_back(link);
    threads_.emplace_back([this, link, index] { forward_down(link, index); });
  }
}

void FrameRelay::forward_down(const std::shared_ptr<Link>& link, std::size_t index) {
  // The other direction on a thread of its own, ended and joined here before the dialer's
  // socket may go.
  std::thread up([link] { forward_up(link->down_out, link->down_in); });
  // Returns true only after a cut, when the listener's write side is already shut; the shutdown
  // that follows wakes `forward_up` from its `recv`.
  const bool reset = forward_frames(link, index);
  ::shutdown(link->down_out, reset ? SHUT_RD : SHUT_RDWR);
  up.join();
  if (!reset) return;
  // The dialer is reset at once, as a dropped connection is: waiting for its window to fill
  // could take longer than its own write timeout.
  const linger now{1, 0};
  ::setsockopt(link->down_in, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  // With a zero linger time, close sends a reset. Closing and storing -1 under the lock keep the
  // destructor from shutting down a reused descriptor number, and `~Link` from closing twice.
  std::lock_guard lock(mu_);
  ::close(link->down_in);
  link->down_in = -1;
}

bool FrameRelay::forward_frames(const std::shared_ptr<Link>& link, std::size_t index) {
  std::array<std::uint8_t, 65'536> buffer{};
  std::array<std::uint8_t, 4> length{};
  // Parse state outlives each `recv`, as a frame or even its length may arrive in pieces. If 10
  // bytes hold a length of 3, its body and 3 bytes more, the steps take 4, 3 and 3, leaving
  // `length_have` at 3 for the next read.
  std::size_t length_have = 0;
  std::uint64_t body_left = 0;
  std::uint64_t body_len = 0;
  for (;;) {
    const ssize_t n = ::recv(link->down_in, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t at = 0;
    const auto size = static_cast<std::size_t>(n);
    while (at < size) {
      std::size_t take = 0;
      bool frame_done = false;
      if (body_left == 0 && length_have < 4) {
        take = std::min<std::size_t>(4 - length_have, size - at);
        std::copy_n(buffer.data() + at, take, length.data() + length_have);
        length_have += take;
        if (length_have == 4) {
          body_len = (std::uint64_t{length[0]} << 24) | (std::uint64_t{length[1]} << 16) |
                     (std::uint64_t{length[2]} << 8) | length[3];
          body_left = body_len;
          // An empty body ends its frame with the length itself.
          frame_done = body_len == 0;
        }
      } else {
        take = static_cast<std::size_t>(std::min<std::uint64_t>(body_left, size - at));
        body_left -= take;
        frame_done = body_left == 0;
      }
      // Passed on before it is counted, so the listener has the whole frame that triggers a cut.
      if (!write_all(link->down_out, buffer.data() + at, take)) return false;
      at += take;
      if (!frame_done) continue;
      length_have = 0;
      if (body_len < big_) continue;
      bool cut = false;
      {
        std::lock_guard lock(mu_);
        const int count = ++counts_[index];
        // Tested and set under `mu_`, so only one connection is ever cut. With `cut_after` 2, that
        // is the first to finish its second big frame while no cut has happened.
        cut = cut_after_ && count == *cut_after_ && !cut_done_;
        if (cut) cut_done_ = true;
      }
      if (cut) {
        // The listener gets everything before the cut and then the end.
        ::shutdown(link->down_out, SHUT_WR);
        // Bytes already read beyond this frame are dropped.
        return true;
      }
    }
  }
  return false;
}

}  // namespace tolvarine_test
