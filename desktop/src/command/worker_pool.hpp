// The small fixed set of threads every command handler runs on, so that the UI thread only ever
// runs the UI, however long a command waits on the medium, the keychain or a dialog. Jobs run in
// the order they were queued, as many at once as there are workers; each runs guarded, so a job
// that throws costs neither its worker nor the process. Any thread may submit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.hpp"

namespace tolvarine_desktop::command {

// Enough for a dialog, a 30 s server request and a key derivation to wait at the same time
// while the pages' polls still get answers.
inline constexpr std::size_t kCommandWorkers = 8;
inline constexpr const char* kWorkerThreadName = "command-worker";

class WorkerPool {
 public:
  // `on_panic` is told of a job that threw (the crash marker), before the guard's log line.
  explicit WorkerPool(std::size_t workers = kCommandWorkers,
                      tolvarine_core::base::PanicHook on_panic = {});
  ~WorkerPool();  // shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; false (and the job dropped unrun) once the pool is shutting down.
  bool submit(std::function<void()> job);
  // Takes no more jobs, runs the queued ones and joins the workers. Idempotent; never call it
  // from a job.
  void shutdown();

  // Whether the calling thread is one of this pool's workers.
  bool on_worker() const;
  std::size_t size() const { return threads_.size(); }

 private:
  void run();

  tolvarine_core::base::PanicHook on_panic_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<tolvarine_core::base::ThreadHandle> threads_;
  std::vector<std::thread::id> ids_;  // fixed once the constructor returns
};

}  // namespace tolvarine_desktop::command
