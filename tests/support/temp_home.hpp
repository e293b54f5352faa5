// A private home for one test: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point into a fresh
// temporary directory until the fixture ends, when the previous values come back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolvarine_test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path config_home() const { return dir_.path() / ".config"; }
  std::filesystem::path data_home() const { return dir_.path() / ".local" / "share"; }

  // Sets or (with nullopt) removes one variable for the rest of the test.
  void set_env(const std::string& name, const std::optional<std::string>& value);

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The permission bits of a path (links followed), or 0 when it does not exist.
unsigned mode_bits(const std::filesystem::path& p);

}  // namespace tolvarine_test
