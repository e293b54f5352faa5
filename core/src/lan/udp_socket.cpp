/*
 * Wraps one datagram descriptor whose ownership moves with the object: bind creates it, a move or
 * release leaves -1 behind, and the destructor closes whatever is still held. Sending and
 * receiving retry calls that a signal interrupts and return other lasting system errors as
 * results.
 */
#include "lan/udp_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolvarine_core::lan {

Result<UdpSocket> UdpSocket::bind(const SocketAddr& at) {
  const int fd = ::socket(at.raw()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::io_errno(errno, "udp socket"));
  // Takes ownership before the bind call, so that a failed bind closes the descriptor on return;
  // errno is read into the error before that close can change it.
  UdpSocket socket(fd);
  if (::bind(fd, at.raw(), at.raw_len()) != 0) return fail(Error::io_errno(errno, "udp bind"));
  return socket;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were not closed here; the self-assignment test
    // keeps this from closing the one being moved.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<void> UdpSocket::connect(const SocketAddr& to) {
  if (::connect(fd_, to.raw(), to.raw_len()) != 0)
    return fail(Error::io_errno(errno, "udp connect"));
  return {};
}

Result<SocketAddr> UdpSocket::local_addr() const {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return fail(Error::io_errno(errno, "udp local address"));
  }
  return SocketAddr::from_raw(reinterpret_cast<const sockaddr*>(&storage), len);
}

Result<std::size_t> UdpSocket::send_to(ByteView datagram, const SocketAddr& to) {
  for (;;) {
    const ssize_t n =
        ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, to.raw(), to.raw_len());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::io_errno(errno, "udp send"));
  }
}

Result<std::optional<UdpSocket::Received>> UdpSocket::receive_within(
    std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) {
  // A fixed deadline keeps retries from extending the wait: with 100 ms asked and an interruption
  // after 30, the next poll gets about 70. A wait of zero still polls once, so a datagram already
  // queued is returned.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(Error::io_errno(errno, "udp poll"));
    if (ready == 0) return std::optional<Received>{};
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    // Readiness can be gone by the time of the read; MSG_DONTWAIT then gives EAGAIN instead of
    // blocking past the deadline, and the loop polls again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(Error::io_errno(errno, "udp receive"));
    // An empty datagram is a result of size 0, distinct from nullopt.
    return std::optional<Received>{
        Received{static_cast<std::size_t>(n),
                 SocketAddr::from_raw(reinterpret_cast<const sockaddr*>(&from), len)}};
  }
}

int UdpSocket::release() {
  return std::exchange(fd_, -1);
}

}  // namespace tolvarine_core::lan
