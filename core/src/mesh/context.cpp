#include "mesh/context.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "lan/versions.hpp"

namespace tolvarine_core::mesh {

Result<void> Workers::spawn(std::string name, std::function<void()> body) {
  if (stopping()) return fail(Error::message("start thread " + name + ": stopping"));
  return group_.spawn(std::move(name), std::move(body));
}

Workers::Tracked& Workers::Tracked::operator=(Tracked&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    stream_ = std::exchange(other.stream_, nullptr);
  }
  return *this;
}

void Workers::Tracked::release() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->mu_);
    owner_->streams_.erase(stream_);
  }
  owner_ = nullptr;
  stream_ = nullptr;
}

std::optional<Workers::Tracked> Workers::track(lan::TcpStream& stream) {
  std::lock_guard lock(mu_);
  if (stopping_) return std::nullopt;
  streams_.insert(&stream);
  return Tracked(this, &stream);
}

bool Workers::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void Workers::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Cut under the lock: a stream cannot be untracked and closed while it is being shut down.
    for (lan::TcpStream* stream : streams_) stream->shutdown();
  }
  group_.stop();
}

bool MeshEnv::believes_events(const lan::PeerIdentity& peer) const {
  if (lan::frames_protected(peer.version)) return true;
  bool first = false;
  {
    std::lock_guard lock(unprotected_mu_);
    first = unprotected_logged_.insert(peer.id).second;
  }
  if (first) {
    hooks->log(fmt::format(
        "lan: {} speaks protocol {} without protected frames; its markers, mode, usage and "
        "sightings are ignored",
        peer.id, peer.version));
  }
  return false;
}

bool MeshEnv::may_log_failure(std::string_view address) const {
  std::lock_guard lock(failure_log_mu_);
  if (!failure_log_) failure_log_.emplace(state->clock());
  return failure_log_->should_log(address);
}

}  // namespace tolvarine_core::mesh
