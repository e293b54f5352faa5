// A switch of the sync method as it travels between devices, and on its way to being applied.
#pragma once

#include <string>

#include "lan/records.hpp"

namespace tolvarine_desktop::app {

// The mesh's own record of a switch ("webdav" carries the sealed WebDAV settings): handed
// through as it came, never copied field by field at a door.
using ModeEvent = tolvarine_core::lan::ModeEvent;

// A switch announced by a peer, on its way to the thread that applies switches one at a time.
struct ModeApply {
  std::string device_id;
  std::string device_name;
  ModeEvent event;
};

}  // namespace tolvarine_desktop::app
