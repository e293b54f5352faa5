// UUIDs in their lower-case hyphenated text form (RFC 9562): version 4 (random) and version 7
// (Unix-millisecond time then random, so that ids sort by creation time). Any thread; fails only
// when the random source does.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/random.hpp"

namespace tolvarine_core::base {

Result<std::string> uuid_v4(RandomSource& random);
Result<std::string> uuid_v7(std::uint64_t unix_ms, RandomSource& random);

}  // namespace tolvarine_core::base
