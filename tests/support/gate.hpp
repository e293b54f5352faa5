// A point in the code under test where threads hold until the test releases them, so that a
// test can act while one is known to be inside (a poll in its read, a commit in its write).
// The test waits for the state "someone is held", never for a time. Any thread may call any
// member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarine_test {

class Gate {
 public:
  // The first `let_through` arrivals pass without holding. With `longest`, a held thread goes
  // on by itself after that long, for a test whose failure would otherwise hang on the held
  // thread: it fails on `holding()` instead. Without it a thread holds until `release()`.
  explicit Gate(int let_through = 0,
                std::optional<std::chrono::milliseconds> longest = std::nullopt)
      : let_through_(let_through), longest_(longest) {}

  // Holds the calling thread, named `who` for `held_name()`, until released; false when it
  // went on by the time limit instead.
  bool hold(std::string_view who = {}) {
    std::unique_lock lock(mu_);
    if (let_through_ > 0) {
      --let_through_;
      return true;
    }
    ++held_;
    held_name_ = std::string(who);
    changed_.notify_all();
    bool released = true;
    if (longest_) {
      released = changed_.wait_for(lock, *longest_, [&] { return released_; });
      if (!released) released_ = true;
    } else {
      changed_.wait(lock, [&] { return released_; });
    }
    --held_;
    return released;
  }
  // Waits until a thread holds here; false when none came within `timeout`.
  bool wait_until_holding(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return held_ > 0; });
  }
  // Lets every held thread go, and every later one pass.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // A thread holds here and neither `release()` nor the time limit has let it go yet.
  bool holding() const {
    std::lock_guard lock(mu_);
    return held_ > 0 && !released_;
  }
  std::string held_name() const {
    std::lock_guard lock(mu_);
    return held_name_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int let_through_;
  std::optional<std::chrono::milliseconds> longest_;
  int held_ = 0;
  std::string held_name_;
  bool released_ = false;
};

}  // namespace tolvarine_test
