// For the clipboard tests only: a PATH that holds just the fake tools a test writes (shell
// scripts playing xclip, wl-paste or wl-copy, run as real processes), and one line that tells
// the three answers of a read apart in an expectation.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::platform::clip_test {

class FakeToolPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  void tool(const std::string& name, const std::string& body) {
    const auto p = dir_ / name;
    tolvarine_test::write_file(p, "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), 0755);
  }
  // What a fake wrote to "<name>.log" in the tool folder; empty when it never ran.
  std::string log(const std::string& name) {
    const auto p = dir_ / (name + ".log");
    return std::filesystem::exists(p) ? tolvarine_test::read_file(p) : std::string();
  }

  tolvarine_test::TempDir dir_;
  std::string old_path_;
};

inline constexpr const char* kNothingOffered = "(nothing offered)";

// The bytes read, kNothingOffered, or "(error) " and the error's message.
inline std::string answer(const tolvarine_core::Result<std::optional<std::string>>& r) {
  if (!r) return "(error) " + r.error().user_message();
  return r->has_value() ? **r : kNothingOffered;
}

}  // namespace tolvarine_desktop::platform::clip_test
