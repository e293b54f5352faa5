// Which compression code BLAKE3 runs, so that tests check every path this CPU has against the
// same answers and benchmarks can compare them. Process-wide; every path gives the same digests.
#pragma once

#include <string_view>
#include <vector>

namespace tolvarine_core::base::internal {

enum class Blake3Path { kPortable, kSse41, kAvx2, kAvx512 };

// The paths this CPU can run, portable first; the last is the one chosen at start.
std::vector<Blake3Path> blake3_paths();

// Every hasher uses `path` from its next update on. False, and nothing changes, when the CPU
// cannot run it.
bool blake3_use_path(Blake3Path path);

std::string_view blake3_path_name(Blake3Path path);

}  // namespace tolvarine_core::base::internal
