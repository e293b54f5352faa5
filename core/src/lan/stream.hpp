// The blocking byte stream LAN frames run over: a TCP connection (socket.hpp) or, later, one
// QUIC stream. One thread uses a stream at a time, but for `cut`. Failures are `Io` errors of
// the stream's own kind; nothing here logs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tolvarine_core::lan {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Writes every byte or fails (`Io`; a write that takes nothing is `WriteZero`).
  virtual Result<void> write_all(ByteView bytes) = 0;
  // Writes every part in order as one stream of bytes, or fails as `write_all`. A stream that
  // can gather overrides it, so that a frame in several parts leaves as one write.
  virtual Result<void> write_all_vectored(std::span<const ByteView> parts) {
    for (const ByteView part : parts) {
      if (auto written = write_all(part); !written) return written;
    }
    return {};
  }
  // Fills all of `out` or fails (`Io`; a stream that ends first is `UnexpectedEof`).
  virtual Result<void> read_exact(std::span<std::uint8_t> out) = 0;
  // From another thread: ends the stream, so that a read or write blocked on it returns with an
  // error now; the stream is of no further use. A stream that cannot be cut leaves its calls to
  // their own time limits.
  virtual void cut() {}

 protected:
  ByteStream() = default;
  ByteStream(const ByteStream&) = default;
  ByteStream& operator=(const ByteStream&) = default;
};

}  // namespace tolvarine_core::lan
