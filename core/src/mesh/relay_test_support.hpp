// A host on the path that holds no key: it listens on a loopback address and passes every
// connection it takes on to `target`, byte for byte both ways. Each connection is forwarded on
// a thread of its own; the relay closes everything and joins them when it goes.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lan/socket.hpp"

namespace tolvarine_core::mesh::testing {

class LoopbackRelay {
 public:
  LoopbackRelay(const lan::IpAddr& at, lan::SocketAddr target) : target_(std::move(target)) {
    auto bound = lan::TcpListener::bind(lan::SocketAddr(at, 0));
    EXPECT_TRUE(bound) << bound.error().user_message();
    if (!bound) return;
    address_ = bound->local_addr().value();
    listener_ = std::make_unique<lan::TcpListener>(std::move(*bound));
    accept_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackRelay() {
    stopping_ = true;
    if (accept_.joinable()) accept_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& link : links_) {
        link->client.shutdown();
        link->server.shutdown();
      }
    }
    for (auto& link : links_) link->thread.join();
  }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  lan::SocketAddr address() const { return address_; }
  std::size_t forwarded() const { return forwarded_; }

 private:
  struct Link {
    lan::TcpStream client;
    lan::TcpStream server;
    std::thread thread;
  };

  void accept_loop() {
    while (!stopping_) {
      auto accepted = listener_->accept_within(std::chrono::milliseconds(20));
      if (!accepted || !*accepted) continue;
      auto onward = lan::TcpStream::connect(target_, std::chrono::seconds(5));
      if (!onward) continue;  // the client sees its connection close
      auto link = std::make_unique<Link>(Link{std::move(**accepted), std::move(*onward), {}});
      Link* raw = link.get();
      std::lock_guard lock(mu_);
      link->thread = std::thread([raw] { pump(*raw); });
      links_.push_back(std::move(link));
      ++forwarded_;
    }
  }

  // Copies whatever either side sends to the other until one of them ends.
  static void pump(Link& link) {
    pollfd fds[2] = {{link.client.fd(), POLLIN, 0}, {link.server.fd(), POLLIN, 0}};
    std::uint8_t buffer[16'384];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 ||
            ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          ::shutdown(fds[0].fd, SHUT_RDWR);
          ::shutdown(fds[1].fd, SHUT_RDWR);
          return;
        }
      }
    }
  }

  const lan::SocketAddr target_;
  lan::SocketAddr address_;
  std::unique_ptr<lan::TcpListener> listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> forwarded_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Link>> links_;
  std::thread accept_;
};

}  // namespace tolvarine_core::mesh::testing
