// What the vault setup keeps between its commands. Any thread; each slot has its own lock.
#pragma once

#include <optional>
#include <string>

#include "sync_loop/locked.hpp"

namespace tolvarine_desktop::app {

struct VaultSetupSlots {
  // What the last join poll answered when it failed, so a run of one failure is logged once.
  sync_loop::Locked<std::optional<std::string>> join_poll_failure;
};

}  // namespace tolvarine_desktop::app
