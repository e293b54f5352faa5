// The one queue between threads: many `Sender`s (copy one per producer), one `Receiver`, bounded
// or unbounded. Sender copies may be used from any threads at once; the receiver from one thread
// at a time. Only allocation and the values' own moves throw; a send fails once the receiver is
// gone, a receive reports "disconnected" once the queue is drained and the last sender is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/expected.hpp"
#include "base/stop_signal.hpp"

namespace tolvarine_core::base {

enum class SendStatus : std::uint8_t { Sent, Full, Disconnected };
// `Stopped`: a receive given a stop signal found it stopped.
enum class RecvStatus : std::uint8_t { Value, Empty, TimedOut, Disconnected, Stopped };

// A value, or why there is none. `Status::Value` must be the status that carries the value.
// Reading the value of an outcome without one is a programming error, told as Expected's is.
template <class T, class Status>
class [[nodiscard]] Outcome {
 public:
  explicit Outcome(T value) : status_(Status::Value), value_(std::move(value)) {}
  explicit Outcome(Status status) : status_(status) {}

  Status status() const { return status_; }
  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Outcome*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  T& checked() {
    if (!value_) internal::bad_access("read the value of a channel outcome that holds none");
    return *value_;
  }
  Status status_;
  std::optional<T> value_;
};

template <class T>
using Received = Outcome<T, RecvStatus>;

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

namespace internal {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  bool full() const { return capacity != 0 && queue.size() >= capacity; }

  std::mutex mu;
  std::condition_variable readable;  // a value arrived, or the last sender left
  std::condition_variable writable;  // a slot freed, or the receiver left
  std::deque<T> queue;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::atomic<std::uint64_t> full_refusals{0};
};

template <class T>
Channel<T> open_channel(std::size_t capacity);

// The steady-clock point `timeout` from now; none when that lies beyond what the clock can hold.
template <class Rep, class Period>
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::duration<Rep, Period> timeout) {
  using Steady = std::chrono::steady_clock;
  const auto now = Steady::now();
  const std::chrono::duration<double> room = Steady::time_point::max() - now;
  if (std::chrono::duration<double>(timeout) >= room) return std::nullopt;
  return now + std::chrono::ceil<Steady::duration>(timeout);
}

}  // namespace internal

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`, waiting while a bounded channel is full. Disconnected (and `value` dropped)
  // when the receiver is gone, also while waiting; a moved-from sender is disconnected.
  [[nodiscard]] SendStatus send(T value) {
    if (!state_) return SendStatus::Disconnected;
    std::unique_lock lock(state_->mu);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
    if (!state_->receiver_alive) return SendStatus::Disconnected;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return SendStatus::Sent;
  }

  // As `send`, but a full channel refuses at once (Full, counted in `full_refusals`).
  [[nodiscard]] SendStatus try_send(T value) {
    if (!state_) return SendStatus::Disconnected;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return SendStatus::Disconnected;
      if (state_->full()) {
        state_->full_refusals.fetch_add(1, std::memory_order_relaxed);
        return SendStatus::Full;
      }
      state_->queue.push_back(std::move(value));
    }
    state_->readable.notify_one();
    return SendStatus::Sent;
  }

  // How often `try_send` has found this channel full, counted over all senders.
  std::uint64_t full_refusals() const {
    return state_ ? state_->full_refusals.load(std::memory_order_relaxed) : 0;
  }

 private:
  friend Channel<T> internal::open_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<internal::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<internal::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Values still queued are dropped, and blocked senders fail.
  ~Receiver() { close(); }

  // Waits for a value: Value or Disconnected.
  Received<T> recv() {
    if (!state_) return Received<T>(RecvStatus::Disconnected);
    std::unique_lock lock(state_->mu);
    state_->readable.wait(lock, [&] { return ready(); });
    return take(lock);
  }

  // Value, Empty or Disconnected, without waiting.
  Received<T> try_recv() {
    if (!state_) return Received<T>(RecvStatus::Disconnected);
    std::unique_lock lock(state_->mu);
    if (!ready()) return Received<T>(RecvStatus::Empty);
    return take(lock);
  }

  // Waits until `deadline` (real steady time): Value, TimedOut or Disconnected. A value already
  // queued is returned even when the deadline has passed.
  Received<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return Received<T>(RecvStatus::Disconnected);
    std::unique_lock lock(state_->mu);
    if (!state_->readable.wait_until(lock, deadline, [&] { return ready(); })) {
      return Received<T>(RecvStatus::TimedOut);
    }
    return take(lock);
  }

  template <class Rep, class Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = internal::deadline_after(timeout);
    return deadline ? recv_until(*deadline) : recv();
  }

  // Waits for a value until `stop` fires: Value, Disconnected or Stopped (the stop wins over a
  // value still queued). The wait ends at once when the stop comes.
  Received<T> recv(const StopSignal& stop) {
    return recv_or_stop(stop, [](auto& cv, auto& lock, auto ready) {
      cv.wait(lock, ready);
      return true;
    });
  }

  // As `recv(stop)`, but also ends at `deadline` (real steady time) with TimedOut.
  Received<T> recv_until(std::chrono::steady_clock::time_point deadline, const StopSignal& stop) {
    return recv_or_stop(stop, [deadline](auto& cv, auto& lock, auto ready) {
      return cv.wait_until(lock, deadline, ready);
    });
  }

  // How often a `try_send` has found this channel full.
  std::uint64_t full_refusals() const {
    return state_ ? state_->full_refusals.load(std::memory_order_relaxed) : 0;
  }

 private:
  friend Channel<T> internal::open_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<internal::ChannelState<T>> state) : state_(std::move(state)) {}

  bool ready() const { return !state_->queue.empty() || state_->senders == 0; }

  // `wait(cv, lock, ready)` waits as the caller asked and is false when it gave up.
  template <class Wait>
  Received<T> recv_or_stop(const StopSignal& stop, Wait wait) {
    if (!state_) return Received<T>(RecvStatus::Disconnected);
    bool stopped = false;
    auto state = state_;
    const auto on_stop = stop.on_stop([state, &stopped] {
      {
        std::lock_guard lock(state->mu);
        stopped = true;
      }
      state->readable.notify_all();
    });
    std::unique_lock lock(state_->mu);
    if (!wait(state_->readable, lock, [&] { return stopped || ready(); })) {
      return Received<T>(RecvStatus::TimedOut);
    }
    if (stopped) return Received<T>(RecvStatus::Stopped);
    return take(lock);
  }

  Received<T> take(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return Received<T>(RecvStatus::Disconnected);
    Received<T> out(std::move(state_->queue.front()));
    state_->queue.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return out;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the lock is released: a value may hold a sender
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->writable.notify_all();
    state_.reset();
  }

  std::shared_ptr<internal::ChannelState<T>> state_;
};

namespace internal {
template <class T>
Channel<T> open_channel(std::size_t capacity) {
  auto state = std::make_shared<ChannelState<T>>(capacity);
  return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}
}  // namespace internal

// A channel that never refuses: `send` never waits.
template <class T>
Channel<T> channel() {
  return internal::open_channel<T>(0);
}

// A channel holding at most `capacity` queued values (a capacity of 0 is taken as 1).
template <class T>
Channel<T> bounded_channel(std::size_t capacity) {
  return internal::open_channel<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace tolvarine_core::base
