// Our small POSIX TCP layer: blocking streams with a bounded connect and per-socket read and
// write timeouts, and a listener whose accept can wait on a bound or until a stop. Every failure is
// an `Io` error with the operating system's kind (a timed-out connect, read or write is `TimedOut`;
// a stream that ends early is `UnexpectedEof`); a stream is closed when destroyed. One thread uses
// a stream at a time; `shutdown` may be called from another to end a blocked read.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/stop_signal.hpp"
#include "lan/ip_addr.hpp"
#include "lan/stream.hpp"

namespace tolvarine_core::lan {

// An IP address and port ("192.168.1.4:41952", "[fe80::1%2]:41952": IPv6 with its scope id).
class SocketAddr {
 public:
  SocketAddr() = default;
  SocketAddr(const IpAddr& ip, std::uint16_t port, std::uint32_t scope_id = 0);
  // Numeric forms only (no name lookup); nullopt for anything else.
  static std::optional<SocketAddr> parse(std::string_view text);
  static SocketAddr loopback_v4(std::uint16_t port);

  IpAddr ip() const;
  std::uint16_t port() const;
  std::uint32_t scope_id() const;
  std::string to_string() const;
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t raw_len() const;
  static SocketAddr from_raw(const sockaddr* addr, socklen_t len);
  // Address, port, flow info and scope all equal.
  bool operator==(const SocketAddr& other) const;

 private:
  sockaddr_storage storage_{};
};

class TcpStream final : public ByteStream {
 public:
  // Non-blocking connect bounded by `timeout`, then a blocking stream with TCP_NODELAY.
  static Result<TcpStream> connect(const SocketAddr& to, std::chrono::milliseconds timeout);
  explicit TcpStream(int fd);
  ~TcpStream() override;
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Zero means no timeout.
  Result<void> set_read_timeout(std::chrono::milliseconds timeout);
  Result<void> set_write_timeout(std::chrono::milliseconds timeout);

  Result<void> write_all(ByteView bytes) override;
  // One sendmsg for all the parts (continued where it stops short): with TCP_NODELAY, parts
  // written one by one would leave as one segment each.
  Result<void> write_all_vectored(std::span<const ByteView> parts) override;
  Result<void> read_exact(std::span<std::uint8_t> out) override;
  // What is available, at least one byte; 0 at the end of the stream.
  Result<std::size_t> read_some(std::span<std::uint8_t> out);

  // True while the peer has not closed and no error is pending (peeks, never blocks).
  bool peer_alive() const;
  // Ends both directions; a read blocked on another thread returns.
  void shutdown();
  void cut() override { shutdown(); }

  Result<SocketAddr> peer_addr() const;
  Result<SocketAddr> local_addr() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A connection whose reads and writes must all be done by one deadline, however the peer
// spaces its bytes: a per-read timeout alone lets a peer that trickles a byte now and then hold
// the connection forever. Without a deadline it is the stream itself. One thread at a time.
class DeadlineStream final : public ByteStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  explicit DeadlineStream(TcpStream& inner) : inner_(inner) {}
  void set_deadline(std::optional<Deadline> deadline) { deadline_ = deadline; }

  Result<void> write_all(ByteView bytes) override;
  Result<void> write_all_vectored(std::span<const ByteView> parts) override;
  // `TimedOut` once the deadline has passed, even part way through.
  Result<void> read_exact(std::span<std::uint8_t> out) override;
  void cut() override { inner_.shutdown(); }

 private:
  // The time left as the socket's timeout for its next call; `TimedOut` when none is left.
  Result<void> arm(bool reading);
  TcpStream& inner_;
  std::optional<Deadline> deadline_;
};

class TcpListener {
 public:
  static Result<TcpListener> bind(const SocketAddr& at, int backlog = 128);
  // The IPv6 any-address with IPv4 connections taken too (IPV6_V6ONLY off).
  static Result<TcpListener> bind_dual_stack(std::uint16_t port, int backlog = 128);
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  Result<TcpStream> accept();
  // nullopt when nothing arrived within `wait`.
  Result<std::optional<TcpStream>> accept_within(std::chrono::milliseconds wait);
  // Waits for a connection with no bound; nullopt once `stop` has fired, also during the wait.
  Result<std::optional<TcpStream>> accept_until(const base::StopSignal& stop);
  Result<SocketAddr> local_addr() const;

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  // Waits up to `wait` (negative: no bound) for a connection, or for `wake_fd` (-1: none) to
  // become readable; nullopt for either of those ends.
  Result<std::optional<TcpStream>> accept_or_wake(std::chrono::milliseconds wait, int wake_fd);
  int fd_ = -1;
};

}  // namespace tolvarine_core::lan
