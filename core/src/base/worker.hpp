// A thread of its own for work asked for now and then: one thread, woken by each job.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"

namespace tolvarine_core::base {

// One owned thread that runs the jobs handed to it in turn; the first job starts it, and it
// sleeps on its queue in between. Each job runs under the guard, so one that throws costs the
// worker nothing. Stopping waits for the job under way; jobs not yet begun are dropped. Any
// thread.
class Worker {
 public:
  explicit Worker(std::string name, SpawnOptions options = {})
      : name_(std::move(name)), options_(std::move(options)) {}
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `job`; fails once stopped, or when the thread cannot be started.
  Result<void> post(std::function<void()> job);
  // Idempotent; never from a job.
  void stop();

 private:
  const std::string name_;
  const SpawnOptions options_;
  std::mutex lock_;
  bool stopped_ = false;
  std::optional<Sender<std::function<void()>>> jobs_;
  ThreadHandle thread_;
};

}  // namespace tolvarine_core::base
