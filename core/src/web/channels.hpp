// The browser access server's two channels between threads, free of any runtime: publishers run
// on any thread (the sync loop, desktop commands), readers are tasks on the server's one Asio
// thread, woken through a one-shot waker that the server turns into a post to its io_context.
// `Broadcast<T>`: every receiver reads every message published after it subscribed, in order;
// memory stays bounded by a ring of the newest messages, shared by all receivers, and a receiver
// that falls further behind is told how many it missed. `Watch<T>`: a value whose receivers see
// the latest setting and whether its sender is gone. A waker runs on the thread that made
// something readable, outside the channel's lock; it must not throw, and one taken just before
// it was cancelled may still run once, so it holds what it touches. Only allocation throws.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tolvarine_core::web {

using Waker = std::function<void()>;

// The receiver fell behind by more than the channel keeps.
struct Lagged {
  std::uint64_t missed = 0;
};

enum class PollStatus : std::uint8_t { kValue, kLagged, kEmpty, kTimedOut, kClosed };

// What a broadcast receiver found: a message, a lag report, or why there is neither.
template <class T>
class Polled {
 public:
  static Polled of(T value) { return Polled(PollStatus::kValue, std::move(value), 0); }
  static Polled lagged(std::uint64_t missed) {
    return Polled(PollStatus::kLagged, std::nullopt, missed);
  }
  static Polled none(PollStatus status) { return Polled(status, std::nullopt, 0); }

  PollStatus status() const { return status_; }
  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  T& value() & { return value_.value(); }
  const T& value() const& { return value_.value(); }
  T&& value() && { return std::move(value_).value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The messages skipped (kLagged only).
  std::optional<Lagged> lag() const {
    if (status_ != PollStatus::kLagged) return std::nullopt;
    return Lagged{missed_};
  }

 private:
  Polled(PollStatus status, std::optional<T> value, std::uint64_t missed)
      : status_(status), value_(std::move(value)), missed_(missed) {}
  PollStatus status_;
  std::optional<T> value_;
  std::uint64_t missed_;
};

namespace internal {

// One waker slot per receiver, used under the owning channel's mutex. Wakers leave the slots by
// move so that they run, and die, after the mutex is released: their captures may reach back.
class WakerSlots {
 public:
  using Slot = std::list<Waker>::iterator;
  Slot add() { return slots_.emplace(slots_.end()); }
  Waker remove(Slot slot) {
    Waker w = std::move(*slot);
    slots_.erase(slot);
    return w;
  }
  void take_all(std::vector<Waker>& out) {
    for (auto& w : slots_) {
      if (w) out.push_back(std::exchange(w, nullptr));
    }
  }

 private:
  std::list<Waker> slots_;
};

inline void run_wakers(std::vector<Waker>& wakers) {
  for (auto& w : wakers) w();
}

// A blocking wait longer than a year is a wait without end; keeps the clock arithmetic in range.
inline std::chrono::milliseconds clamp_wait(std::chrono::milliseconds timeout) {
  return std::clamp(timeout, std::chrono::milliseconds(0),
                    std::chrono::milliseconds(std::chrono::hours(24 * 366)));
}

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(std::max<std::size_t>(cap, 1)) {}

  std::mutex mu;
  std::condition_variable readable;
  std::vector<std::shared_ptr<const T>> ring;  // message `seq` sits at ring[seq % ring.size()]
  std::uint64_t head = 0;                      // the seq of the next message
  std::uint64_t kept = 0;                      // the newest `kept` messages are in the ring
  std::size_t receivers = 0;
  bool closed = false;  // the sending end is gone
  WakerSlots wakers;
};

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WakerSlots wakers;
};

}  // namespace internal

template <class T>
class Broadcast {
  using State = internal::BroadcastState<T>;

 public:
  // Reads from one thread at a time; any number of receivers per channel.
  class Receiver {
   public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)), slot_(other.slot_), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        slot_ = other.slot_;
        next_ = other.next_;
      }
      return *this;
    }
    ~Receiver() { release(); }

    // The next message, a lag report (after which the oldest kept message comes next), kEmpty,
    // or kClosed once the sender is gone and nothing is left to read.
    Polled<T> try_recv() {
      if (!state_) return Polled<T>::none(PollStatus::kClosed);
      std::unique_lock lock(state_->mu);
      return take(lock);
    }

    // As try_recv, but waits up to `timeout` for something to read (kTimedOut then).
    Polled<T> recv_for(std::chrono::milliseconds timeout) {
      if (!state_) return Polled<T>::none(PollStatus::kClosed);
      std::unique_lock lock(state_->mu);
      if (!state_->readable.wait_for(lock, internal::clamp_wait(timeout),
                                     [&] { return readable(); })) {
        return Polled<T>::none(PollStatus::kTimedOut);
      }
      return take(lock);
    }

    // Calls `waker` once when something can be read (a message, a lag report or the close), at
    // once on this thread if something already can. Replaces a waker not yet called.
    void on_ready(Waker waker) {
      if (!state_) {
        waker();
        return;
      }
      Waker old;
      bool now = false;
      {
        std::lock_guard lock(state_->mu);
        now = readable();
        old = std::exchange(*slot_, now ? nullptr : std::move(waker));
      }
      if (now) waker();
    }

    // Forgets a waker not yet called.
    void cancel_ready() {
      if (!state_) return;
      Waker old;
      std::lock_guard lock(state_->mu);
      old = std::exchange(*slot_, nullptr);
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, internal::WakerSlots::Slot slot, std::uint64_t next)
        : state_(std::move(state)), slot_(slot), next_(next) {}

    bool readable() const { return next_ < state_->head || state_->closed; }

    Polled<T> take(std::unique_lock<std::mutex>& lock) {
      const std::uint64_t oldest = state_->head - state_->kept;
      if (next_ < oldest) {
        const std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return Polled<T>::lagged(missed);
      }
      if (next_ == state_->head) {
        return Polled<T>::none(state_->closed ? PollStatus::kClosed : PollStatus::kEmpty);
      }
      std::shared_ptr<const T> msg = state_->ring[next_ % state_->ring.size()];
      ++next_;
      lock.unlock();  // the copy is made outside the lock; the ring may move on meanwhile
      return Polled<T>::of(*msg);
    }

    void release() {
      if (!state_) return;
      Waker old;
      std::vector<std::shared_ptr<const T>> dropped;
      {
        std::lock_guard lock(state_->mu);
        old = state_->wakers.remove(slot_);
        if (--state_->receivers == 0) {
          // Nobody can read what is kept; free it now rather than at the next publish.
          dropped.swap(state_->ring);
          state_->ring.resize(dropped.size());
          state_->kept = 0;
        }
      }
      state_.reset();
    }

    std::shared_ptr<State> state_;
    internal::WakerSlots::Slot slot_{};
    std::uint64_t next_ = 0;  // the seq this receiver reads next
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  // Receivers read what is left, then find the channel closed.
  ~Broadcast() {
    std::vector<Waker> wake;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      state_->wakers.take_all(wake);
    }
    state_->readable.notify_all();
    internal::run_wakers(wake);
  }

  // Hands `value` to every receiver and answers how many there were; with none it is dropped.
  // Never waits for a reader: a slow one loses the oldest messages instead.
  std::size_t publish(T value) {
    auto msg = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const T> evicted;  // dies after the lock is released
    std::vector<Waker> wake;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mu);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      auto& slot = state_->ring[state_->head % state_->ring.size()];
      evicted = std::exchange(slot, std::move(msg));
      ++state_->head;
      state_->kept = std::min<std::uint64_t>(state_->kept + 1, state_->ring.size());
      state_->wakers.take_all(wake);
    }
    state_->readable.notify_all();
    internal::run_wakers(wake);
    return receivers;
  }

  // A receiver of every message published from now on.
  Receiver subscribe() {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    return Receiver(state_, state_->wakers.add(), state_->head);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

  std::size_t capacity() const { return state_->ring.size(); }

 private:
  std::shared_ptr<State> state_;
};

// The sending end of a watched value; moving it keeps the receivers, destroying it tells them
// the sender is gone (they still read the last value).
template <class T>
class Watch {
  using State = internal::WatchState<T>;

 public:
  // Reads from one thread at a time; a copy is a receiver of its own that has seen as much.
  class Receiver {
   public:
    Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      slot_ = state_->wakers.add();
    }
    Receiver& operator=(Receiver other) noexcept {
      std::swap(state_, other.state_);
      std::swap(slot_, other.slot_);
      std::swap(seen_, other.seen_);
      return *this;
    }
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)), slot_(other.slot_), seen_(other.seen_) {}
    ~Receiver() {
      if (!state_) return;
      Waker old;
      std::lock_guard lock(state_->mu);
      old = state_->wakers.remove(slot_);
    }

    // The latest value, leaving it unseen.
    T get() const {
      std::lock_guard lock(state_->mu);
      return state_->value;
    }
    // The latest value, marked as seen.
    T take() {
      std::lock_guard lock(state_->mu);
      seen_ = state_->version;
      return state_->value;
    }
    // A value was set since this receiver last took one.
    bool has_changed() const {
      std::lock_guard lock(state_->mu);
      return state_->version != seen_;
    }
    bool sender_gone() const {
      std::lock_guard lock(state_->mu);
      return !state_->sender_alive;
    }

    // Calls `waker` once when a value is set that this receiver has not taken, or the sender
    // goes; at once on this thread if either is already so. Replaces a waker not yet called.
    void on_change(Waker waker) {
      Waker old;
      bool now = false;
      {
        std::lock_guard lock(state_->mu);
        now = state_->version != seen_ || !state_->sender_alive;
        old = std::exchange(*slot_, now ? nullptr : std::move(waker));
      }
      if (now) waker();
    }

    // Forgets a waker not yet called.
    void cancel_change() {
      Waker old;
      std::lock_guard lock(state_->mu);
      old = std::exchange(*slot_, nullptr);
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> state, internal::WakerSlots::Slot slot, std::uint64_t seen)
        : state_(std::move(state)), slot_(slot), seen_(seen) {}

    std::shared_ptr<State> state_;
    internal::WakerSlots::Slot slot_{};
    std::uint64_t seen_ = 0;
  };

  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  Watch(Watch&& other) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Watch() { release(); }

  // Replaces the value and wakes every receiver waiting for a change.
  void set(T value) {
    std::vector<Waker> wake;
    {
      std::lock_guard lock(state_->mu);
      std::swap(state_->value, value);  // the old value dies after the lock is released
      ++state_->version;
      state_->wakers.take_all(wake);
    }
    internal::run_wakers(wake);
  }

  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // A receiver that has seen the current value.
  Receiver subscribe() const {
    std::lock_guard lock(state_->mu);
    return Receiver(state_, state_->wakers.add(), state_->version);
  }

 private:
  void release() {
    if (!state_) return;
    std::vector<Waker> wake;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_alive = false;
      state_->wakers.take_all(wake);
    }
    internal::run_wakers(wake);
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace tolvarine_core::web
