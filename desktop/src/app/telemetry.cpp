#include "app/telemetry.hpp"

#include <string>

#include "base/log.hpp"

namespace tolvarine_desktop::app {
namespace {

struct Allowed {
  std::string_view name;
  std::string_view detail;
};

constexpr Allowed kAllowed[] = {
    {"setup_done", "folder"},
    {"setup_done", "webdav"},
    {"setup_done", "lan_only"},
    {"update_failed", "server"},
    {"update_failed", "internal"},
    {"update_failed", "network"},
    {"update_failed", "storage"},
};

}  // namespace

void telemetry_event(const settings::AppConfig& config, std::string_view name,
                     std::string_view detail) {
  if (!config.telemetry_enabled) return;
  for (const Allowed& a : kAllowed) {
    if (a.name == name && a.detail == detail) {
      tolvarine_core::base::log::debug("usage: " + std::string(name) + " " + std::string(detail));
      return;
    }
  }
}

}  // namespace tolvarine_desktop::app
