// Random bytes from the operating system (getrandom(2)) behind a narrow interface: whatever draws
// random bytes takes a `RandomSource&` from its caller, so that tests can hand it a
// source that fails. Any thread. A failure of the source is a `Random` error, never papered over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace tolvarine_core::base {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely or fails with `Random`.
  virtual Result<void> fill(std::span<std::uint8_t> out) = 0;

 protected:
  RandomSource() = default;
  RandomSource(const RandomSource&) = default;
  RandomSource& operator=(const RandomSource&) = default;
};

// The operating system's source; shared, stateless, any thread.
RandomSource& system_random();

// `system_random().fill(out)`.
Result<void> fill_random(std::span<std::uint8_t> out);

}  // namespace tolvarine_core::base
