// Key pins kept in memory, for tests and benchmarks that run the transfer engine without the
// desktop's settings. Any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "filesend/engine.hpp"

namespace tolvarine_test {

class MemoryTofu final : public tolvarine_core::filesend::TofuStore {
 public:
  tolvarine_core::Result<std::optional<std::string>> get_pinned(std::string_view id) override {
    std::lock_guard lock(mu_);
    const auto it = pins_.find(std::string(id));
    if (it == pins_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  tolvarine_core::Result<void> pin(std::string_view id, std::string_view key) override {
    std::lock_guard lock(mu_);
    pins_[std::string(id)] = std::string(key);
    return {};
  }
  std::map<std::string, std::string> pins() const {
    std::lock_guard lock(mu_);
    return pins_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> pins_;
};

}  // namespace tolvarine_test
