/*
 * Passes body pieces from a writer to a reader through a queue under one mutex. Both ends change
 * the shared state under the lock and, apart from the reader's destructor, call `settle` to match
 * waiting parties with pieces or room. `settle` returns the callbacks, which are posted once the
 * lock is released. The state is shared by both ends, so it outlives whichever goes first.
 */
#include "web/body_channel.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tolvarine_core::web {

namespace internal {

struct ChannelState {
  std::size_t capacity = 2;
  Poster post;
  std::mutex mu;
  std::condition_variable space;
  std::deque<Chunk> queue;
  std::function<void(Chunk)> waiting_reader;
  // A piece from `push_async` that has not entered the queue yet, with the callback to run once it
  // has.
  std::optional<std::pair<Chunk, std::function<void(bool)>>> waiting_push;
  bool writer_done = false;
  bool reader_gone = false;
  std::shared_ptr<const std::atomic<bool>> stopping;
};

}  // namespace internal

namespace {

using internal::ChannelState;

// Runs under the lock: hands the oldest piece (or the end) to a reader that waits, and lets a
// waiting push in once there is room. Returns what to post once the lock is released.
std::vector<std::function<void()>> settle(ChannelState& s) {
  std::vector<std::function<void()>> out;
  // When the writer is done and the queue is empty, the reader gets a default-made piece as the
  // end.
  if (s.waiting_reader && (!s.queue.empty() || s.writer_done)) {
    Chunk c;
    if (!s.queue.empty()) {
      c = std::move(s.queue.front());
      s.queue.pop_front();
    }
    out.push_back(
        [cb = std::move(s.waiting_reader), c = std::move(c)]() mutable { cb(std::move(c)); });
    // A moved-from function need not be empty, so it is cleared by hand; the test further down
    // relies on that.
    s.waiting_reader = nullptr;
    s.space.notify_all();
  }
  if (s.waiting_push && s.queue.size() < s.capacity) {
    s.queue.push_back(std::move(s.waiting_push->first));
    out.push_back([cb = std::move(s.waiting_push->second)] { cb(true); });
    s.waiting_push.reset();
    // A reader waiting on an empty queue finds nothing above; the push just let in is handed over
    // by this second round, which clears the reader and so ends the recursion.
    if (s.waiting_reader) {
      auto more = settle(s);
      for (auto& f : more) out.push_back(std::move(f));
    }
  }
  return out;
}

// Call it without the lock: a callback may ask for the next piece or push again, which takes the
// same mutex.
void post_all(const Poster& post, std::vector<std::function<void()>> fns) {
  for (auto& f : fns) post(std::move(f));
}

class ChannelReader final : public BodySource {
 public:
  explicit ChannelReader(std::shared_ptr<ChannelState> s) : s_(std::move(s)) {}
  ~ChannelReader() override {
    std::optional<std::function<void(bool)>> refused;
    {
      std::lock_guard lock(s_->mu);
      s_->reader_gone = true;
      s_->queue.clear();
      if (s_->waiting_push) {
        refused = std::move(s_->waiting_push->second);
        s_->waiting_push.reset();
      }
      s_->space.notify_all();
    }
    // The waiting push will not be taken in now, so its producer is told instead of being left
    // waiting.
    if (refused) s_->post([cb = std::move(*refused)] { cb(false); });
  }

  void next(std::function<void(Chunk)> on_chunk) override {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(s_->mu);
      s_->waiting_reader = std::move(on_chunk);
      ready = settle(*s_);
    }
    post_all(s_->post, std::move(ready));
  }

 private:
  std::shared_ptr<ChannelState> s_;
};

}  // namespace

ChannelWriter::ChannelWriter(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

ChannelWriter& ChannelWriter::operator=(ChannelWriter&& other) noexcept {
  if (this != &other) {
    // Takes over the old pipe and ends its body when this block closes. Without the self-check
    // above, assigning a writer to itself would end its own body.
    ChannelWriter dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ChannelWriter::~ChannelWriter() {
  // A default-made or moved-from writer has no pipe to end.
  if (!state_) return;
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(state_->mu);
    state_->writer_done = true;
    ready = settle(*state_);
  }
  post_all(state_->post, std::move(ready));
}

bool ChannelWriter::push_blocking(Chunk chunk) {
  std::vector<std::function<void()>> ready;
  {
    std::unique_lock lock(state_->mu);
    const auto stopping = [&] { return state_->stopping && state_->stopping->load(); };
    // Woken by the reader; the time-out only looks for a server that stopped reading at all.
    while (!state_->reader_gone && state_->queue.size() >= state_->capacity && !stopping()) {
      state_->space.wait_for(lock, std::chrono::milliseconds(100));
    }
    // Checked again because the loop also ends for these reasons; the piece is then dropped, even
    // if there is room.
    if (state_->reader_gone || stopping()) return false;
    state_->queue.push_back(std::move(chunk));
    ready = settle(*state_);
  }
  post_all(state_->post, std::move(ready));
  return true;
}

void ChannelWriter::push_async(Chunk chunk, std::function<void(bool)> queued) {
  std::vector<std::function<void()>> ready;
  bool gone = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->reader_gone) {
      gone = true;
    } else {
      // The piece is parked first and `settle` queues it at once if there is room. A second push
      // while one is parked would replace it, and the first callback would not run.
      state_->waiting_push.emplace(std::move(chunk), std::move(queued));
      ready = settle(*state_);
    }
  }
  if (gone) {
    state_->post([cb = std::move(queued)] { cb(false); });
    return;
  }
  post_all(state_->post, std::move(ready));
}

bool ChannelWriter::reader_gone() const {
  std::lock_guard lock(state_->mu);
  return state_->reader_gone;
}

std::pair<std::shared_ptr<BodySource>, ChannelWriter> make_body_channel(
    std::size_t capacity, Poster post, std::shared_ptr<const std::atomic<bool>> stopping) {
  auto s = std::make_shared<ChannelState>();
  s->capacity = capacity;
  s->post = std::move(post);
  s->stopping = std::move(stopping);
  return {std::make_shared<ChannelReader>(s), ChannelWriter(s)};
}

}  // namespace tolvarine_core::web
