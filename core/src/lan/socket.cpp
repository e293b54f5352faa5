/*
 * Implements TCP addresses, streams and listeners directly on system socket calls, turning a
 * failing errno into an Error through the helpers in the anonymous namespace. While connect or a
 * bind sets a descriptor up, an FdGuard holds it; it then passes to a TcpStream or TcpListener,
 * which owns it from there. Connecting and accepting wait in poll on a non-blocking socket, while
 * the streams they yield are blocking and rely on socket timeouts to end a wait. DeadlineStream
 * borrows a TcpStream and, when a deadline is set, derives the socket timeout from the time left.
 * The three accept calls meet in accept_or_wake, which sleeps on the listening socket and, for
 * accept_until, on an eventfd too.
 */
#include "lan/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tolvarine_core::lan {
namespace {

using error::IoError;
using error::IoKind;

Error errno_error(int err, std::string_view context) {
  // A socket timeout (SO_RCVTIMEO/SO_SNDTIMEO) surfaces as EAGAIN on a blocking socket.
  if (err == EAGAIN || err == EWOULDBLOCK) {
    IoError io = IoError::from_errno(err, context);
    // Just the kind is replaced; whatever else from_errno built from the errno and context stays
    // in the error.
    io.kind = IoKind::TimedOut;
    return Error::io(std::move(io));
  }
  return Error::io_errno(err, context);
}

// Reads errno, so it has to come straight after the failing call, before another call can
// overwrite it. In a return statement the error is built before an FdGuard in scope runs its
// close, so that close cannot disturb it.
Unexpected<Error> last_error(std::string_view context) {
  return fail(errno_error(errno, context));
}

Unexpected<Error> timed_out(std::string_view text) {
  return fail(Error::io(IoError::of(IoKind::TimedOut, std::string(text))));
}

// Waits for `events` on `fd` up to `timeout` (negative: no bound), through EINTR. 0 on timeout.
Result<int> poll_for(int fd, short events, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  // Fixed once, so a signal does not restart the full wait: with 2000 ms asked and an EINTR after
  // 500 ms, the next poll gets about 1500 ms. For a negative timeout this value is not used.
  const auto deadline = clock::now() + timeout;
  for (;;) {
    int wait = -1;
    if (timeout.count() >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      // Clamped at zero because poll takes a negative wait as no bound, so a deadline passed
      // during an EINTR would otherwise turn into an endless wait.
      wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, wait);
    // With one descriptor n is 0 or 1. A 1 also covers error and hang-up events, so the caller
    // still has to find out whether the operation succeeded.
    if (n >= 0) return n;
    if (errno != EINTR) return last_error("poll");
  }
}

Result<void> set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error("fcntl");
  // Changes the one bit and writes the other status flags back as they were read.
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, wanted) < 0) return last_error("fcntl");
  return {};
}

Result<void> set_no_delay(int fd) {
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
    return last_error("setsockopt TCP_NODELAY");
  }
  return {};
}

Result<void> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  // A negative timeout becomes zero, which these socket options take as no timeout at all.
  const auto ms = std::max<std::int64_t>(0, timeout.count());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  // The microsecond field must stay below one million, hence the split: 1500 ms becomes 1 s and
  // 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) < 0) {
    return last_error("setsockopt timeout");
  }
  return {};
}

// Owns a descriptor until released, so every early return closes it.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, which the destructor skips, so the descriptor has a single owner after the
  // hand-over.
  int release() { return std::exchange(fd, -1); }
};

// Accepts digits alone: no sign, no space, no empty text, though leading zeros pass ("0080" is
// 80). Ten characters are enough for 4294967295, and even 9999999999 fits in 64 bits, so the sum
// cannot wrap and one comparison with max at the end suffices. On failure out may already have
// been changed.
bool parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty() || text.size() > 10) return false;
  out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return out <= max;
}

}  // namespace

// ---- SocketAddr ----

SocketAddr::SocketAddr(const IpAddr& ip, std::uint16_t port, std::uint32_t scope_id) {
  // storage_ starts zeroed by its member initializer, so fields not set here, such as the IPv6
  // flow info, are zero. The scope id is dropped for an IPv4 address. The port is converted to
  // network order, while the address bytes are copied as they stand.
  if (ip.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage_);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.bytes().data(), 4);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage_);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip.bytes().data(), 16);
    in6->sin6_scope_id = scope_id;
  }
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::uint64_t port = 0;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // Something must follow the bracket, and it must be a colon, so "[::1]" without a port is
    // refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    // For "[fe80::1%2]:41952" the bracket closes at index 10, so host is the nine characters
    // "fe80::1%2"; the percent sign then splits it into address "fe80::1" and scope 2, and the
    // port is read from index 12.
    std::string_view host = text.substr(1, close - 1);
    std::uint64_t scope = 0;
    if (const auto pct = host.find('%'); pct != std::string_view::npos) {
      // The scope has to be a number: an interface name such as "eth0", or nothing after the
      // percent sign, makes the whole parse fail.
      if (!parse_decimal(host.substr(pct + 1), UINT32_MAX, scope)) return std::nullopt;
      host = host.substr(0, pct);
    }
    const auto ip = IpAddr::parse(host);
    if (!ip || ip->is_v4() || !parse_decimal(text.substr(close + 2), 65535, port)) {
      return std::nullopt;
    }
    return SocketAddr(*ip, static_cast<std::uint16_t>(port), static_cast<std::uint32_t>(scope));
  }
  // An unbracketed address must be IPv4. Something like "::1:80" is refused below, since it cannot
  // be told where the address ends and the port begins.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto ip = IpAddr::parse(text.substr(0, colon));
  if (!ip || !ip->is_v4() || !parse_decimal(text.substr(colon + 1), 65535, port)) {
    return std::nullopt;
  }
  return SocketAddr(*ip, static_cast<std::uint16_t>(port));
}

SocketAddr SocketAddr::loopback_v4(std::uint16_t port) {
  return SocketAddr(IpAddr::v4({127, 0, 0, 1}), port);
}

IpAddr SocketAddr::ip() const {
  if (storage_.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return IpAddr::v6(b);
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&storage_);
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &in->sin_addr, 4);
  return IpAddr::v4(b);
}

std::uint16_t SocketAddr::port() const {
  if (storage_.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

std::uint32_t SocketAddr::scope_id() const {
  if (storage_.ss_family != AF_INET6) return 0;
  return reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_scope_id;
}

std::string SocketAddr::to_string() const {
  if (storage_.ss_family == AF_INET6) {
    std::string out = "[" + ip().to_string();
    // A zero scope is left out, so the text keeps the form that parse reads back.
    if (scope_id() != 0) out += "%" + std::to_string(scope_id());
    return out + "]:" + std::to_string(port());
  }
  return ip().to_string() + ":" + std::to_string(port());
}

socklen_t SocketAddr::raw_len() const {
  return storage_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

SocketAddr SocketAddr::from_raw(const sockaddr* addr, socklen_t len) {
  SocketAddr out;
  // The copy is bounded by the storage, and bytes beyond len stay zero from the default
  // construction.
  std::memcpy(&out.storage_, addr, std::min<std::size_t>(len, sizeof out.storage_));
  return out;
}

// Compares field by field instead of the whole storage, so padding bytes do not count. Ports are
// compared in network order, which is enough for equality.
bool SocketAddr::operator==(const SocketAddr& other) const {
  if (storage_.ss_family != other.storage_.ss_family) return false;
  if (storage_.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0 && a->sin6_port == b->sin6_port &&
           a->sin6_flowinfo == b->sin6_flowinfo && a->sin6_scope_id == b->sin6_scope_id;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
  const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage_);
  return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

// ---- TcpStream ----

Result<TcpStream> TcpStream::connect(const SocketAddr& to, std::chrono::milliseconds timeout) {
  // Non-blocking from the start, so the connect below returns at once with EINPROGRESS and the
  // wait can be bounded by poll. Each early return from here on closes the descriptor through the
  // guard.
  FdGuard fd{::socket(to.raw()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (fd.fd < 0) return last_error("socket");
  if (::connect(fd.fd, to.raw(), to.raw_len()) < 0) {
    if (errno != EINPROGRESS) return last_error("connect");
    TVR_TRY(const int ready, poll_for(fd.fd, POLLOUT, timeout));
    if (ready == 0) return timed_out("connect timed out");
    int err = 0;
    socklen_t len = sizeof err;
    // POLLOUT means that the attempt has ended, not that it succeeded; SO_ERROR holds the outcome,
    // for instance ECONNREFUSED for a closed port. It arrives in err, not in errno, which is why
    // the next line calls errno_error directly.
    if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return last_error("connect");
    if (err != 0) return fail(errno_error(err, "connect"));
  }
  // The stream's loops need a blocking socket: on a non-blocking one, a read with nothing queued
  // would give EAGAIN at once and be reported as a timeout.
  TVR_TRY_VOID(set_blocking(fd.fd, true));
  TVR_TRY_VOID(set_no_delay(fd.fd));
  return TcpStream(fd.release());
}

TcpStream::TcpStream(int fd) : fd_(fd) {}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  // Without this check a self-move would close the descriptor and then store its stale number
  // again.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<void> TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_, SO_RCVTIMEO, timeout);
}

Result<void> TcpStream::set_write_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_, SO_SNDTIMEO, timeout);
}

// Loops because send may take part of the buffer. The write timeout applies to each send, not to
// the whole call. After an error the caller is not told how many bytes went out, so the write
// cannot be resumed from where it stopped.
Result<void> TcpStream::write_all(ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error("write");
    }
    if (n == 0)
      return fail(Error::io(IoError::of(IoKind::WriteZero, "failed to write whole buffer")));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Keeps its place as a pair, part and offset, and rebuilds the iovec list from there on each pass.
// The same loop thus handles more than sixteen parts, a short write and an EINTR, which leaves the
// pair unchanged.
Result<void> TcpStream::write_all_vectored(std::span<const ByteView> parts) {
  constexpr std::size_t kBatch = 16;  // parts per call; a clip with its record has six
  std::size_t part = 0;               // the first part not yet written whole
  std::size_t offset = 0;             // how much of it is written
  for (;;) {
    // Steps over empty parts, whose size equals offset zero. This also ends the call without a
    // sendmsg when there is no part or the remaining ones are all empty, and ensures the list
    // built below has at least one entry.
    while (part < parts.size() && offset == parts[part].size()) {
      ++part;
      offset = 0;
    }
    if (part == parts.size()) return {};
    std::array<iovec, kBatch> iov{};
    std::size_t count = 0;
    for (std::size_t i = part; i < parts.size() && count < kBatch; ++i) {
      // Just the first part can be partly written; the later ones go in whole.
      const ByteView rest = i == part ? parts[i].subspan(offset) : parts[i];
      if (rest.empty()) continue;
      // iovec has a non-const pointer because reads use it too; sendmsg does not write through it.
      iov[count++] = iovec{const_cast<std::uint8_t*>(rest.data()), rest.size()};
    }
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error("write");
    }
    if (n == 0)
      return fail(Error::io(IoError::of(IoKind::WriteZero, "failed to write whole buffer")));
    // Turns the byte count into a new place. With parts of 5, 1 and 100 bytes and n = 20, the
    // first two take 6 and the third is left at offset 14. A part that is filled exactly, or is
    // empty, takes the else branch, so offset does not stay at a finished part's end here. n
    // cannot exceed what was queued, so part stays in range while left is above zero.
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const std::size_t room = parts[part].size() - offset;
      if (left < room) {
        offset += left;
        left = 0;
      } else {
        left -= room;
        ++part;
        offset = 0;
      }
    }
  }
}

// The read timeout applies to each recv, so a slow sender can stretch the whole call well past it.
// On an error or an early end, the bytes already received are in out, but their number is not
// reported.
Result<void> TcpStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    TVR_TRY(const std::size_t n, read_some(out.subspan(done)));
    if (n == 0) {
      return fail(Error::io(IoError::of(IoKind::UnexpectedEof, "failed to fill whole buffer")));
    }
    done += n;
  }
  return {};
}

Result<std::size_t> TcpStream::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error("read");
  }
}

Result<void> DeadlineStream::arm(bool reading) {
  if (!deadline_) return {};
  // Rounded up because a zero timeout means none to the socket: 0.4 ms left becomes 1 ms, where
  // truncation would give 0 and a read without bound.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return timed_out("connection timed out");
  return reading ? inner_.set_read_timeout(left) : inner_.set_write_timeout(left);
}

Result<void> DeadlineStream::write_all(ByteView bytes) {
  // A deadline that has already passed fails here, before a byte is sent.
  TVR_TRY_VOID(arm(false));
  return inner_.write_all(bytes);
}

Result<void> DeadlineStream::write_all_vectored(std::span<const ByteView> parts) {
  TVR_TRY_VOID(arm(false));
  return inner_.write_all_vectored(parts);
}

// Runs its own loop over read_some so that the timeout is set again before each recv. With 100 ms
// left and a first byte after 60 ms, the next recv may wait about 40 ms. An empty out succeeds
// even when the deadline has passed.
Result<void> DeadlineStream::read_exact(std::span<std::uint8_t> out) {
  if (!deadline_) return inner_.read_exact(out);
  std::size_t done = 0;
  while (done < out.size()) {
    TVR_TRY_VOID(arm(true));
    auto got = inner_.read_some(out.subspan(done));
    if (!got) {
      // The socket's timeout is what is left of the deadline: its expiry is the deadline's,
      // and one that fires a little early is armed again for the rest.
      if (got.error().is_io(IoKind::WouldBlock) || got.error().is_io(IoKind::TimedOut)) {
        if (std::chrono::steady_clock::now() >= *deadline_) {
          return timed_out("connection timed out");
        }
        continue;
      }
      return fail(std::move(got.error()));
    }
    const std::size_t n = *got;
    if (n == 0) {
      return fail(Error::io(IoError::of(IoKind::UnexpectedEof, "failed to fill whole buffer")));
    }
    done += n;
  }
  return {};
}

bool TcpStream::peer_alive() const {
  std::uint8_t byte = 0;
  // Peeking leaves the byte for the next real read, and MSG_DONTWAIT makes this one call
  // non-blocking while the socket itself stays blocking.
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Unread data counts as alive even if the peer has closed behind it; the close shows once that
  // data has been read.
  if (n > 0) return true;
  if (n == 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void TcpStream::shutdown() {
  // The descriptor stays open, so its number cannot be reused while another thread is still in
  // recv on it. That recv returns 0, which read_exact reports as UnexpectedEof.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<SocketAddr> TcpStream::peer_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    return last_error("getpeername");
  }
  return SocketAddr::from_raw(reinterpret_cast<const sockaddr*>(&ss), len);
}

Result<SocketAddr> TcpStream::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    return last_error("getsockname");
  }
  return SocketAddr::from_raw(reinterpret_cast<const sockaddr*>(&ss), len);
}

// ---- TcpListener ----

// The listening socket is non-blocking, so that a connection that goes away between poll and
// accept cannot leave accept_within blocked.
Result<TcpListener> TcpListener::bind(const SocketAddr& at, int backlog) {
  FdGuard fd{::socket(at.raw()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (fd.fd < 0) return last_error("socket");
  const int one = 1;
  // Set before bind, where it takes effect: it lets a port be bound again while old connections on
  // it linger in TIME_WAIT.
  if (::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    return last_error("setsockopt SO_REUSEADDR");
  }
  if (::bind(fd.fd, at.raw(), at.raw_len()) < 0) return last_error("bind");
  if (::listen(fd.fd, backlog) < 0) return last_error("listen");
  return TcpListener(fd.release());
}

Result<TcpListener> TcpListener::bind_dual_stack(std::uint16_t port, int backlog) {
  FdGuard fd{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (fd.fd < 0) return last_error("socket");
  const int zero = 0;
  // Must precede bind. The default differs between systems, so it is set explicitly. IPv4 peers
  // then show up as IPv4-mapped IPv6 addresses (::ffff:a.b.c.d).
  if (::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) < 0) {
    return last_error("setsockopt IPV6_V6ONLY");
  }
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(port);
  if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0) {
    return last_error("bind");
  }
  if (::listen(fd.fd, backlog) < 0) return last_error("listen");
  return TcpListener(fd.release());
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// With no bound and no wake descriptor an empty result is not expected; the loop covers the
// optional that accept_within returns.
Result<TcpStream> TcpListener::accept() {
  for (;;) {
    TVR_TRY(auto stream, accept_within(std::chrono::milliseconds(-1)));
    if (stream) return std::move(*stream);
  }
}

Result<std::optional<TcpStream>> TcpListener::accept_within(std::chrono::milliseconds wait) {
  return accept_or_wake(wait, -1);
}

Result<std::optional<TcpStream>> TcpListener::accept_until(const base::StopSignal& stop) {
  // An eventfd the stop raises, so that the poll sleeps on the socket and the stop alone.
  FdGuard wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return last_error("eventfd");
  // Declared after wake, so it is destroyed first, while the descriptor is still open. The eventfd
  // stays readable once written, so a stop raised before the poll begins is not missed.
  const auto raise = stop.on_stop([fd = wake.fd] {
    // An eventfd takes writes of eight bytes, hence the 64-bit value.
    const std::uint64_t one = 1;
    if (::write(fd, &one, sizeof one) < 0) return;  // cannot fail at a count of one
  });
  return accept_or_wake(std::chrono::milliseconds(-1), wake.fd);
}

Result<std::optional<TcpStream>> TcpListener::accept_or_wake(std::chrono::milliseconds wait,
                                                             int wake_fd) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + wait;
  for (;;) {
    int left = -1;
    if (wait.count() >= 0) {
      left = static_cast<int>(std::max<std::int64_t>(
          0,
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count()));
    }
    // The second entry's revents starts at zero and stays so when there is no wake descriptor, as
    // poll is then given just one entry; the test below relies on this.
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds.data(), wake_fd >= 0 ? 2 : 1, left);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return last_error("poll");
    }
    // The wake comes before the connection: if both are ready the result is empty, and the
    // connection stays in the listener's queue.
    if (ready == 0 || fds[1].revents != 0) return std::optional<TcpStream>();
    // On Linux the accepted socket does not inherit the listener's non-blocking mode, and
    // SOCK_NONBLOCK is not asked for, so the stream is blocking as its loops need.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Gone before we took it, or a transient condition: wait again within the bound.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return last_error("accept");
    }
    // Takes ownership before the next call, so the descriptor is closed if setting TCP_NODELAY
    // fails.
    TcpStream stream(fd);
    TVR_TRY_VOID(set_no_delay(fd));
    return std::optional<TcpStream>(std::move(stream));
  }
}

// After a bind to port 0 this is how the caller learns the port the system chose.
Result<SocketAddr> TcpListener::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    return last_error("getsockname");
  }
  return SocketAddr::from_raw(reinterpret_cast<const sockaddr*>(&ss), len);
}

}  // namespace tolvarine_core::lan
