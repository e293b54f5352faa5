// An independent peer run as a program: one JSON request on its stdin, one JSON answer on its
// stdout. A peer that fails or answers something else fails the test and gives an empty object.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/run.hpp"

namespace tolvarine_test {

inline nlohmann::json ask_json_peer(const std::vector<std::string>& argv,
                                    const nlohmann::json& request) {
  const auto r = run_program(argv, request.dump());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  try {
    return nlohmann::json::parse(r.out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "peer answer: " << e.what() << ": " << r.out;
    return nlohmann::json::object();
  }
}

}  // namespace tolvarine_test
