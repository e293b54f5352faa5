// A loopback TCP relay between the devices that dial it and one listener, which reads the LAN
// frames (a 4-byte big-endian length, then the body) going towards the listener. It counts the
// frames of at least `big` bytes on each connection and, when asked, cuts the first connection
// that has passed `cut_after` of them right after the last of those: the listener reads what it
// was sent and then the end, the dialer's next write fails. A real cut on the wire, not a fault
// injected into either side. After the cut, new connections can be held (accepted, not yet
// passed on) until `release`, so a test can let the listener settle first. Any thread; it
// stops and joins its threads when destroyed.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvarine_test {

class FrameRelay {
 public:
  // Listens on `bind_ip` (IPv4, of 127/8) at a port the system picks and passes each connection
  // on to `target_ip`:`target_port`.
  FrameRelay(const std::string& target_ip, std::uint16_t target_port, const std::string& bind_ip,
             std::uint32_t big, std::optional<int> cut_after, bool hold_after_cut = false);
  ~FrameRelay();
  FrameRelay(const FrameRelay&) = delete;
  FrameRelay& operator=(const FrameRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // The big frames each connection passed towards the listener, in the order they came.
  std::vector<int> big_frames() const;
  bool has_cut() const { return cut_done_.load(); }
  // Connections held since the cut: accepted and waiting for `release`.
  int held() const;
  void release();

 private:
  struct Link;
  void accept_loop();
  void forward_down(const std::shared_ptr<Link>& link, std::size_t index);
  // True when it cut the connection.
  bool forward_frames(const std::shared_ptr<Link>& link, std::size_t index);

  sockaddr_in target_{};
  std::uint32_t big_;
  std::optional<int> cut_after_;
  bool hold_after_cut_ = false;
  bool released_ = false;  // under mu_
  int held_ = 0;           // under mu_
  std::condition_variable changed_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_done_{false};
  mutable std::mutex mu_;
  std::vector<int> counts_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tolvarine_test
