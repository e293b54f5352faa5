// A plaintext buffer that the chunk ciphers fill (they take a vector) and that is wiped
// whenever it lets go, also on the error paths; a move leaves nothing behind to wipe. One
// thread at a time.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/secret.hpp"

namespace tolvarine_core::filesend::internal {

struct WipedBuffer {
  std::vector<std::uint8_t> bytes;
  WipedBuffer() = default;
  WipedBuffer(WipedBuffer&&) noexcept = default;
  WipedBuffer& operator=(WipedBuffer&& other) noexcept {
    wipe_all();
    bytes = std::move(other.bytes);
    return *this;
  }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { wipe_all(); }
  void wipe_all() {
    bytes.resize(bytes.capacity());
    base::wipe(bytes);
  }
};

}  // namespace tolvarine_core::filesend::internal
