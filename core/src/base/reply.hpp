// One-shot answers to a request sent to a worker: the asker keeps the `Reply`, the worker gets
// the `ReplySender` (usually inside the request) and answers once. Each end is used by one
// thread at a time. The asker learns a value, "timed out" or "dropped" (the worker let its
// `ReplySender` go without answering, for example because the request was never taken).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel.hpp"

namespace tolvarine_core::base {

enum class ReplyStatus : std::uint8_t { Value, TimedOut, Dropped };

template <class T>
using Replied = Outcome<T, ReplyStatus>;

template <class T>
class ReplySender;
template <class T>
class Reply;
template <class T>
struct ReplyPair {
  ReplySender<T> sender;
  Reply<T> reply;
};

namespace internal {

template <class T>
struct ReplyState {
  std::mutex mu;
  std::condition_variable done;
  std::optional<T> value;
  bool sender_done = false;  // answered, or the sender is gone
  bool asker_gone = false;
};

template <class T>
ReplyPair<T> open_reply();

}  // namespace internal

template <class T>
class ReplySender {
 public:
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Without an answer, the asker reads Dropped.
  ~ReplySender() { finish(); }

  // Hands `value` to the asker. False, with `value` dropped, when the asker has gone or this
  // sender has already answered.
  bool send(T value) {
    if (!state_) return false;
    const auto state = std::move(state_);
    bool delivered = false;
    {
      std::lock_guard lock(state->mu);
      delivered = !state->asker_gone;
      if (delivered) state->value.emplace(std::move(value));
      state->sender_done = true;
    }
    state->done.notify_all();
    return delivered;
  }

 private:
  friend ReplyPair<T> internal::open_reply<T>();
  explicit ReplySender(std::shared_ptr<internal::ReplyState<T>> state) : state_(std::move(state)) {}

  void finish() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_done = true;
    }
    state_->done.notify_all();
    state_.reset();
  }

  std::shared_ptr<internal::ReplyState<T>> state_;
};

template <class T>
class Reply {
 public:
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  Reply(Reply&& other) noexcept = default;
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // A later answer is dropped.
  ~Reply() { abandon(); }

  // Value, TimedOut (a later wait may still see the answer) or Dropped. The value is handed out
  // once; every wait after that reads Dropped.
  Replied<T> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return Replied<T>(ReplyStatus::Dropped);
    std::unique_lock lock(state_->mu);
    if (!state_->done.wait_until(lock, deadline, [&] { return state_->sender_done; })) {
      return Replied<T>(ReplyStatus::TimedOut);
    }
    return take(lock);
  }

  template <class Rep, class Period>
  Replied<T> wait_for(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = internal::deadline_after(timeout);
    if (deadline) return wait_until(*deadline);
    if (!state_) return Replied<T>(ReplyStatus::Dropped);
    std::unique_lock lock(state_->mu);
    state_->done.wait(lock, [&] { return state_->sender_done; });
    return take(lock);
  }

 private:
  friend ReplyPair<T> internal::open_reply<T>();
  explicit Reply(std::shared_ptr<internal::ReplyState<T>> state) : state_(std::move(state)) {}

  Replied<T> take(std::unique_lock<std::mutex>& lock) {
    if (!state_->value) return Replied<T>(ReplyStatus::Dropped);
    Replied<T> out(std::move(*state_->value));
    state_->value.reset();
    lock.unlock();
    return out;
  }

  void abandon() {
    if (!state_) return;
    std::optional<T> unread;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mu);
      state_->asker_gone = true;
      unread.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<internal::ReplyState<T>> state_;
};

namespace internal {
template <class T>
ReplyPair<T> open_reply() {
  auto state = std::make_shared<ReplyState<T>>();
  return ReplyPair<T>{ReplySender<T>(state), Reply<T>(state)};
}
}  // namespace internal

// A fresh request's two ends: `auto [tx, reply] = reply_pair<int>();`.
template <class T>
ReplyPair<T> reply_pair() {
  return internal::open_reply<T>();
}

}  // namespace tolvarine_core::base
