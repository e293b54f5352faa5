/*
 * Runs posted jobs in order on one thread, started by the first post: jobs pass through a channel
 * whose receiving end the thread owns, and post and stop share one lock over its sending end.
 */
#include "base/worker.hpp"

#include <utility>

namespace tolvarine_core::base {

Result<void> Worker::post(std::function<void()> job) {
  std::lock_guard lock(lock_);
  if (stopped_) return fail(Error::message("start thread " + name_ + ": stopping"));
  if (!jobs_) {
    auto [tx, rx] = channel<std::function<void()>>();
    TVR_TRY(auto thread, spawn_guarded(
                             name_,
                             [name = name_, on_panic = options_.on_panic,
                              rx = std::move(rx)](const StopSignal& stop) mutable {
                               for (auto next = rx.recv(stop); next; next = rx.recv(stop)) {
                                 guard_thread(name, *next, on_panic);
                               }
                             },
                             options_));
    // Set only once the spawn has worked, so after a failed start the next post tries again.
    thread_ = std::move(thread);
    jobs_ = std::move(tx);
  }
  if (jobs_->send(std::move(job)) != SendStatus::Sent) {
    return fail(Error::message("thread " + name_ + " has ended"));
  }
  return {};
}

void Worker::stop() {
  ThreadHandle thread;
  {
    std::lock_guard lock(lock_);
    thread_.request_stop();  // first: once a post is refused, no queued job begins
    stopped_ = true;
    jobs_.reset();
    thread = std::move(thread_);
  }
  // Joined outside the lock, since a job under way may call post: holding the lock here would
  // leave each waiting for the other.
  thread.stop_and_join();
}

}  // namespace tolvarine_core::base
