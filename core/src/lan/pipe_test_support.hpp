// Two connected in-memory byte streams for tests of the frame layer and the exchanges: what one
// end writes the other reads, in order. Closing an end makes the other's reads end
// (`UnexpectedEof` once the buffered bytes are read) and its writes fail (`BrokenPipe`).
// Thread-safe: each end may run on its own thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "lan/stream.hpp"

namespace tolvarine_core::lan::testing {

class PipeEnd final : public ByteStream {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::uint8_t> to[2];
    bool closed[2] = {false, false};  // closed[i]: end i will write no more and reads no more
    std::uint64_t written[2] = {0, 0};
  };

  PipeEnd(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  ~PipeEnd() override { close(); }
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  Result<void> write_all(ByteView bytes) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed[side_] || shared_->closed[1 - side_]) {
      return Unexpected(Error::io(error::IoError::of(error::IoKind::BrokenPipe, "broken pipe")));
    }
    shared_->to[1 - side_].insert(shared_->to[1 - side_].end(), bytes.begin(), bytes.end());
    shared_->written[side_] += bytes.size();
    shared_->changed.notify_all();
    return {};
  }

  // One insertion, as one sendmsg into a socket buffer: a peer that refuses a frame from its
  // header and closes must not turn the rest of that frame's write into a broken pipe.
  Result<void> write_all_vectored(std::span<const ByteView> parts) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed[side_] || shared_->closed[1 - side_]) {
      return Unexpected(Error::io(error::IoError::of(error::IoKind::BrokenPipe, "broken pipe")));
    }
    for (const ByteView part : parts) {
      shared_->to[1 - side_].insert(shared_->to[1 - side_].end(), part.begin(), part.end());
      shared_->written[side_] += part.size();
    }
    shared_->changed.notify_all();
    return {};
  }

  Result<void> read_exact(std::span<std::uint8_t> out) override {
    std::unique_lock lock(shared_->mutex);
    auto& in = shared_->to[side_];
    std::size_t done = 0;
    while (done < out.size()) {
      shared_->changed.wait(lock, [&] {
        return !in.empty() || shared_->closed[1 - side_] || shared_->closed[side_];
      });
      if (in.empty()) {
        return Unexpected(
            Error::io(error::IoError::of(error::IoKind::UnexpectedEof, "unexpected end of file")));
      }
      const std::size_t n = std::min(in.size(), out.size() - done);
      std::copy_n(in.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      done += n;
    }
    return {};
  }

  // This end writes no more: the peer reads what is buffered, then the end of the stream.
  void close() {
    std::lock_guard lock(shared_->mutex);
    shared_->closed[side_] = true;
    shared_->changed.notify_all();
  }
  // Bytes the peer has not read yet (what a refused frame left on the stream).
  std::size_t unread_by_peer() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->to[1 - side_].size();
  }
  std::uint64_t bytes_written() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->written[side_];
  }

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

struct Pipe {
  std::shared_ptr<PipeEnd::Shared> shared = std::make_shared<PipeEnd::Shared>();
  PipeEnd a{shared, 0};
  PipeEnd b{shared, 1};
};

}  // namespace tolvarine_core::lan::testing
