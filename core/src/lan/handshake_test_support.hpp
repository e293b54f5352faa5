// Small helpers for tests of the handshake and the first frame on the test pipe: keys, raw
// frames, and running one side on a thread of its own that a failed test can still join.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lan/handshake.hpp"
#include "lan/pipe_test_support.hpp"

namespace tolvarine_core::lan::testing {

inline LanAuthKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return LanAuthKey{crypto::Key(bytes)};
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline std::string text_of(const Bytes& payload) {
  return {payload.begin(), payload.end()};
}

// A frame announcing `payload.size()` bytes, written straight on the stream.
inline void write_raw_frame(ByteStream& stream, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 4> prefix{
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  ASSERT_TRUE(stream.write_all(prefix));
  ASSERT_TRUE(stream.write_all(crypto::as_bytes(payload)));
}

// `json` (one object) grown to exactly `size` bytes by an extra member readers ignore.
inline std::string padded_to(std::string json, std::size_t size) {
  const std::string head = R"(,"pad":")";
  const std::size_t fill = size - json.size() - head.size() - 1;
  json.insert(json.size() - 1, head + std::string(fill, 'x') + "\"");
  return json;
}

// One side of a handshake on its own thread while the test thread plays the other. Should the
// test stop early, closing the pipes ends whatever the thread waits for, so it can be joined.
template <class T>
class OnThread {
 public:
  OnThread(std::vector<PipeEnd*> ends, std::function<T()> body)
      : ends_(std::move(ends)), future_(std::async(std::launch::async, std::move(body))) {}
  ~OnThread() {
    if (!future_.valid()) return;
    for (auto* end : ends_) end->close();
    future_.wait();
  }
  OnThread(const OnThread&) = delete;
  OnThread& operator=(const OnThread&) = delete;
  T get() { return future_.get(); }

 private:
  std::vector<PipeEnd*> ends_;
  std::future<T> future_;
};

template <class F>
auto on_thread(std::vector<PipeEnd*> ends, F f) {
  return OnThread<std::invoke_result_t<F>>(std::move(ends), std::move(f));
}

}  // namespace tolvarine_core::lan::testing
