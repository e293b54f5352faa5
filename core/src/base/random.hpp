// Random bytes from the operating system (getrandom(2)). Any thread. A failure of the random
// source is reported, never papered over: callers turn it into their `Random` error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/expected.hpp"

namespace tolvarine_core::base {

// Fills `out` completely, or returns the source's error text.
Expected<void, std::string> fill_random(std::span<std::uint8_t> out);

// Test seam: while set, fill_random fails with this text (nullptr restores the real source).
void set_random_failure_for_testing(const char* text);

}  // namespace tolvarine_core::base
