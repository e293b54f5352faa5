// A bounded pipe of body pieces between a producer and the connection that writes them: a
// download's reading thread (which blocks while the pipe is full) or an event stream's writer
// on the server thread (which is called back once its piece is taken in). Either end going
// away is seen by the other: the reader's end gone makes every push fail, the writer's end
// gone ends the body. Thread-safe; callbacks run through the given poster (the server thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "web/http_types.hpp"

namespace tolvarine_core::web {

using Poster = std::function<void(std::function<void()>)>;

namespace internal {
struct ChannelState;
}

class ChannelWriter {
 public:
  ChannelWriter() = default;
  explicit ChannelWriter(std::shared_ptr<internal::ChannelState> state);
  ChannelWriter(ChannelWriter&&) noexcept = default;
  ChannelWriter& operator=(ChannelWriter&&) noexcept;
  ~ChannelWriter();  // ends the body (after what was pushed)

  // Waits while the pipe is full; false when the reader is gone. Not on the server thread.
  bool push_blocking(Chunk chunk);
  // Server thread: `queued(true)` once the piece is in the pipe, `queued(false)` when the
  // reader is gone. One push at a time.
  void push_async(Chunk chunk, std::function<void(bool)> queued);
  bool reader_gone() const;

 private:
  std::shared_ptr<internal::ChannelState> state_;
};

// The reading end, as the response's body. A blocking push also gives up once `stopping` is
// set (the server is going away and no reader will come back).
std::pair<std::shared_ptr<BodySource>, ChannelWriter> make_body_channel(
    std::size_t capacity, Poster post, std::shared_ptr<const std::atomic<bool>> stopping = {});

}  // namespace tolvarine_core::web
