// A bound UDP socket for the direct transfer rungs: probes, the rendezvous helper's datagrams,
// then the QUIC connection on the same socket. Failures are `Io` errors with the operating
// system's kind; the socket is closed when destroyed. One thread uses a socket at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "lan/socket.hpp"

namespace tolvarine_core::lan {

class UdpSocket {
 public:
  static Result<UdpSocket> bind(const SocketAddr& at);
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Fixes the peer without sending anything, so that the system chooses the outgoing interface.
  Result<void> connect(const SocketAddr& to);
  Result<SocketAddr> local_addr() const;
  Result<std::size_t> send_to(ByteView datagram, const SocketAddr& to);

  struct Received {
    std::size_t size = 0;  // bytes of the datagram that fitted into the buffer
    SocketAddr from;
  };
  // The next datagram within `wait`, or nullopt when none came.
  Result<std::optional<Received>> receive_within(std::span<std::uint8_t> buffer,
                                                 std::chrono::milliseconds wait);

  int fd() const { return fd_; }
  // The descriptor for a new owner; this socket then holds none.
  int release();

 private:
  int fd_ = -1;
};

}  // namespace tolvarine_core::lan
