// A switch of the sync method as it travels between devices, and on its way to being applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvarine_desktop::app {

// A switch of the sync method as the mesh pushes it to the trusted peers.
struct ModeEvent {
  std::string mode;
  std::uint64_t ts = 0;
  std::optional<std::string> webdav;  // sealed WebDAV settings, "webdav" only
  bool operator==(const ModeEvent&) const = default;
};

// A switch announced by a peer, on its way to the thread that applies switches one at a time.
struct ModeApply {
  std::string device_id;
  std::string device_name;
  ModeEvent event;
};

}  // namespace tolvarine_desktop::app
