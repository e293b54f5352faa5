// A random source that fails on demand: real random bytes for its first `good_draws` fills,
// then `Random` with the given text, so a test can fail the k-th draw of an operation and look
// at what it left behind. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/random.hpp"

namespace tolvarine_test {

class FailingRandom final : public tolvarine_core::base::RandomSource {
 public:
  explicit FailingRandom(std::string text = "no entropy", std::size_t good_draws = 0)
      : text_(std::move(text)), good_draws_(good_draws) {}

  tolvarine_core::Result<void> fill(std::span<std::uint8_t> out) override {
    if (draws_++ < good_draws_) return tolvarine_core::base::system_random().fill(out);
    return tolvarine_core::fail(tolvarine_core::Case::Random, text_);
  }

  // Every fill asked for so far, the failed ones included.
  std::size_t draws() const { return draws_; }

 private:
  std::string text_;
  std::size_t good_draws_;
  std::size_t draws_ = 0;
};

}  // namespace tolvarine_test
