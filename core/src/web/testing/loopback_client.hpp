// Test-only: a listening socket on loopback and a raw HTTP client that can speak from any
// loopback address, for the server's tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "web/testing/http_reply.hpp"

namespace tolvarine_core::web::testing_support {

inline int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 128), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A client socket from a chosen loopback address.
class Client {
 public:
  Client(std::uint16_t port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `marker` has arrived (or the peer closed); the bytes read so far.
  std::string read_until(std::string_view marker) {
    while (buf_.find(marker) == std::string::npos) {
      if (!read_some()) break;
    }
    return buf_;
  }
  // Reads until the peer closes; true when it did.
  bool read_to_close() {
    while (read_some()) {
    }
    return closed_;
  }
  // True when the server answers nothing and keeps the connection open within `ms`.
  bool silent_for(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }
  const std::string& received() const { return buf_; }

 private:
  bool read_some() {
    char tmp[65536];
    const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

// One request on a fresh connection from `from`, read to the close. `head_lines` are whole
// header lines (Host among them); the body's length and "Connection: close" are added.
inline Reply request(std::uint16_t port, std::string_view method, std::string_view target,
                     const std::string& head_lines, const std::string& body = {},
                     const char* from = "127.0.0.1") {
  Client c(port, from);
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + head_lines;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  c.send(req);
  c.read_to_close();
  return Reply::parse(c.received());
}

}  // namespace tolvarine_core::web::testing_support
