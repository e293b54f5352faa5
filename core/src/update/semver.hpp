// Semantic versions ("1.4.0", "2.0.0-rc.1+build.5") and their precedence: numeric fields
// compared as numbers, a pre-release below its release, pre-release identifiers compared one by
// one (numbers below words), build metadata ignored. Strict: leading zeros, empty identifiers
// and a leading "v" are refused. Pure; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvarine_core::update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // empty: a release
  std::string build;             // kept for display, never compared

  // Precedence; two versions that differ only in build metadata are equivalent.
  std::weak_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// Fails with an internal `Update` error naming the text.
Result<Version> parse_version(std::string_view text);

}  // namespace tolvarine_core::update
