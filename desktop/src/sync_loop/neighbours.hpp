// The faces of the subsystems the sync loop talks to that come later (the device mesh, the usage
// figures): narrow interfaces, so the loop runs without them and tests record what it asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync_loop/control.hpp"

namespace tolvarine_desktop::sync_loop {

// The running LAN mesh. Calls return at once except `fetch_clip_from_any_peer`.
class MeshHandle {
 public:
  virtual ~MeshHandle() = default;
  // Pushes a clip to the online trusted peers in the background; the buffer is kept as it is,
  // not copied.
  virtual void broadcast(std::string name, SharedBytes sealed) = 0;
  virtual void sync_now() = 0;
  virtual void marker_event(MarkerEvent event) = 0;
  virtual void marker_seed(std::vector<MarkerEvent> events) = 0;
  // Blocks while it asks up to three online peers in turn; the sealed bytes, or nothing.
  virtual std::optional<Bytes> fetch_clip_from_any_peer(const std::string& name) = 0;
};

// The usage figures: bytes moved per category, transport and direction.
class UsageRecorder {
 public:
  virtual ~UsageRecorder() = default;
  virtual void record(std::string_view category, std::string_view transport,
                      std::string_view direction, std::uint64_t bytes) = 0;
};

}  // namespace tolvarine_desktop::sync_loop
