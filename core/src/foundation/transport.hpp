// Retry jitter: the random fraction and the rule with which the mesh spreads its periodic sweep
// and its reconnection delays, so that many devices do not retry in step. Free functions, any
// thread. Nothing fails: without random bytes a retry simply goes unjittered.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/random.hpp"

namespace tolvarine_core::transport {

// A fraction in [0, 1) from 32 random bits of `random`; 0.0 if the source fails, since a retry
// without jitter is better than no retry.
double jitter_unit(base::RandomSource& random);
// `raw` / 2^32: the largest result is (2^32 - 1) / 2^32, never 1.
double jitter_fraction(std::uint32_t raw);

// `delay` times (1 - 0.25 * u), u clamped to [0, 1]; a u that is not a number leaves the delay
// as it is. Jitter only ever shortens a delay, to no less than 75 %.
std::chrono::nanoseconds jittered(std::chrono::nanoseconds delay, double u);

}  // namespace tolvarine_core::transport
