// The strict JSON reader's own words for a text it refuses: what a record's reader must give
// back when a field it reads holds the same fault. Fails the test when the text is accepted.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/strict_json.hpp"

namespace tolvarine_test {

inline std::string strict_refusal(std::string_view text) {
  auto parsed = tolvarine_core::base::parse_strict(text);
  EXPECT_FALSE(parsed) << "accepted: " << text;
  return parsed ? std::string() : parsed.error().text();
}

}  // namespace tolvarine_test
