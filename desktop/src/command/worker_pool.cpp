#include "command/worker_pool.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"

namespace tolvarine_desktop::command {

WorkerPool::WorkerPool(std::size_t workers, tolvarine_core::base::PanicHook on_panic)
    : on_panic_(std::move(on_panic)) {
  workers = std::max<std::size_t>(workers, 1);
  std::lock_guard lock(lock_);  // `on_worker` reads the ids only once they are all in
  for (std::size_t i = 0; i < workers; ++i) {
    auto thread = tolvarine_core::base::spawn_guarded(kWorkerThreadName, [this] { run(); });
    if (!thread) {
      // Fewer workers are slower, not wrong; none at all would leave every call unanswered.
      tolvarine_core::base::log::log("error: command worker: " + thread.error().user_message());
      if (threads_.empty() && i + 1 == workers) std::terminate();
      continue;
    }
    ids_.push_back(thread->get_id());
    threads_.push_back(std::move(*thread));
  }
}

WorkerPool::~WorkerPool() {
  shutdown();
}

bool WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(lock_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::on_worker() const {
  std::lock_guard lock(lock_);
  return std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A job that throws ends itself, not the worker.
    tolvarine_core::base::guard_thread(kWorkerThreadName, job, on_panic_);
  }
}

}  // namespace tolvarine_desktop::command
