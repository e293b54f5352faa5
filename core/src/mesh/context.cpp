#include "mesh/context.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "lan/versions.hpp"

namespace tolvarine_core::mesh {

namespace {

// Long enough that a mesh busy once a second keeps its workers, short enough that a quiet one
// gives them back.
constexpr std::chrono::seconds kIdleWorkerLife{10};

}  // namespace

Result<void> Workers::spawn(std::string name, std::function<void()> body) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return fail(Error::message("start thread " + name + ": stopping"));
    if (!idle_.empty()) {
      Idle* worker = idle_.back();
      idle_.pop_back();
      worker->task.emplace(Task{std::move(name), std::move(body)});
      worker->wake.notify_one();
      return {};
    }
  }
  return group_.spawn(
      "mesh-worker",
      [this, first = Task{std::move(name), std::move(body)}]() mutable { work(std::move(first)); });
}

void Workers::work(Task first) {
  std::optional<Task> next(std::move(first));
  Idle self;
  while (next) {
    // A task that throws is logged under its own name and the worker goes on.
    base::guard_thread(next->name, next->body);
    next.reset();
    std::unique_lock lock(mu_);
    if (stopping_) return;
    idle_.push_back(&self);
    self.wake.wait_for(lock, kIdleWorkerLife, [&] { return self.task || stopping_; });
    if (self.task) {
      next = std::move(self.task);
      self.task.reset();
    } else {
      // Timed out or stopping: still listed, so no task can be handed to it any more.
      std::erase(idle_, &self);
    }
  }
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
    for (Idle* worker : idle_) worker->wake.notify_one();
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

bool MeshEnv::start(std::string name, std::function<void()> body) const {
  auto started = workers->spawn(name, std::move(body));
  if (!started && !workers->stopping()) {
    hooks->log(fmt::format("lan: could not start {}: {}", name, started.error().user_message()));
  }
  return started.has_value();
}

bool MeshEnv::may_log_failure(std::string_view address) const {
  std::lock_guard lock(failure_log_mu_);
  if (!failure_log_) failure_log_.emplace(state->clock());
  return failure_log_->should_log(address);
}

}  // namespace tolvarine_core::mesh
