// The hand-off between callers that set the clipboard and the one thread that serves it: a
// request waits in a queue, a self-pipe wakes the thread's poll, and the caller waits for its
// answer with a deadline, so a stuck server cannot stall it. `submit` from any thread; `take`,
// `wake_fd` and `drain` from the serve thread only.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "platform/x11_clipboard.hpp"

namespace tolvarine_desktop::platform {

using tolvarine_core::Result;

struct OwnRequest {
  std::vector<SelectionOffer> offers;
  std::promise<Result<void>> done;
};

class OwnerMailbox {
 public:
  OwnerMailbox() = default;
  // Stops the thread; requests still queued are answered with the Platform error "clipboard
  // closed".
  ~OwnerMailbox();
  OwnerMailbox(const OwnerMailbox&) = delete;
  OwnerMailbox& operator=(const OwnerMailbox&) = delete;

  // Makes the wake pipe (an Io error when it cannot).
  Result<void> open();
  // Runs `serve` on the guarded thread `name`; fails only when no thread can be started.
  Result<void> start(std::string name, std::function<void()> serve);
  // Asks the serve thread to stop and joins it. Call it before tearing down what the thread
  // uses; a second call does nothing.
  void stop();

  // Queues `offers` and waits up to `wait` for the serve thread's answer; when none came in
  // time the error is Io TimedOut with the text `silent`.
  Result<void> submit(std::vector<SelectionOffer> offers, std::chrono::milliseconds wait,
                      const std::string& silent);

  // Moves the queued requests into `todo`; false once the thread is asked to stop.
  bool take(std::deque<std::shared_ptr<OwnRequest>>& todo);
  // Poll it for POLLIN beside the thread's own descriptors; `drain` once it is readable.
  int wake_fd() const { return wake_r_; }
  void drain() const;

 private:
  void wake() const;

  int wake_r_ = -1, wake_w_ = -1;
  std::mutex mu_;  // guards `requests_` and `stop_`
  std::deque<std::shared_ptr<OwnRequest>> requests_;
  bool stop_ = false;
  tolvarine_core::base::ThreadHandle thread_;
};

}  // namespace tolvarine_desktop::platform
