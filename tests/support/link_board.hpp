// How the LAN rung's two ends find each other on one link of a test: a receiver advertises its
// transfer port on the board of its link, a sender on the same link finds what the device it
// expects advertised there. Devices on other links see nothing, as multicast DNS would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "filesend/direct_rungs.hpp"

namespace tolvarine_test {

class LinkBoard {
 public:
  using Key = tolvarine_core::filesend::noise::PublicKey;
  void put(const Key& who, const tolvarine_core::lan::SocketAddr& at) {
    {
      std::lock_guard lock(mutex_);
      adverts_.insert_or_assign(who, at);
    }
    changed_.notify_all();
  }
  void remove(const Key& who) {
    std::lock_guard lock(mutex_);
    adverts_.erase(who);
  }
  std::optional<tolvarine_core::lan::SocketAddr> wait_for(const Key& who,
                                                          std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<tolvarine_core::lan::SocketAddr> found;
    changed_.wait_for(lock, limit, [&] {
      const auto it = adverts_.find(who);
      if (it != adverts_.end()) found = it->second;
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, tolvarine_core::lan::SocketAddr> adverts_;
};

class BoardDiscovery final : public tolvarine_core::filesend::LanDiscovery {
 public:
  BoardDiscovery(std::shared_ptr<LinkBoard> board, std::string own_ip, LinkBoard::Key own,
                 LinkBoard::Key peer)
      : board_(std::move(board)), own_ip_(std::move(own_ip)), own_(own), peer_(peer) {}

  std::shared_ptr<void> advertise(std::uint16_t port) override {
    board_->put(own_,
                *tolvarine_core::lan::SocketAddr::parse(own_ip_ + ":" + std::to_string(port)));
    auto board = board_;
    const auto own = own_;
    return std::shared_ptr<void>(nullptr, [board, own](void*) { board->remove(own); });
  }
  std::vector<tolvarine_core::lan::SocketAddr> find(std::chrono::milliseconds limit) override {
    if (auto at = board_->wait_for(peer_, limit)) return {*at};
    return {};
  }

 private:
  std::shared_ptr<LinkBoard> board_;
  std::string own_ip_;
  LinkBoard::Key own_, peer_;
};

}  // namespace tolvarine_test
