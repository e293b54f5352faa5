// Stands in for the browser access server: records what the loop tells it, in order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sync_loop/shared.hpp"

namespace tolvarine_test {

class RecordingWeb final : public tolvarine_desktop::sync_loop::WebNotifier {
 public:
  bool wants_events() const override { return true; }
  void clip_added(const tolvarine_desktop::sync_loop::HistoryEntry& e,
                  std::span<const std::uint8_t>) override {
    added.push_back(e.name);
  }
  void clip_removed(const std::string& name) override { removed.push_back(name); }
  void pin_changed(const std::string& name, bool pinned) override {
    pins.emplace_back(name, pinned);
  }
  void cleared() override { ++clears; }

  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, bool>> pins;
  int clears = 0;
};

}  // namespace tolvarine_test
