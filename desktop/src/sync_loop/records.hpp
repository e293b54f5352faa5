// What the sync loop keeps in memory for the windows: recent clips, arrived files. Plain values;
// the operations on them and their JSON forms live in recent.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvarine_desktop::sync_loop {

using PayloadHash = std::array<std::uint8_t, 32>;  // SHA-256 of the plain payload

// One clip as the front end sees it.
struct HistoryEntry {
  std::uint64_t id = 0;
  std::string name;  // the clip file name; may be empty
  std::uint64_t ts = 0;
  std::string device;
  std::string mime;
  std::string preview;
  bool saved = true;
  std::optional<std::string> saved_path;
  bool pinned = false;
  std::optional<std::string> thumb;  // base64 PNG for image/png
  // Not serialised: what later readers (the browser view) must leave out or key on.
  PayloadHash payload_hash{};
  bool sensitive = false;
  bool local_only = false;
  bool operator==(const HistoryEntry&) const = default;
};

// A received file that was saved.
struct ArrivalEntry {
  std::string name;
  std::string path;
  bool operator==(const ArrivalEntry&) const = default;
};

}  // namespace tolvarine_desktop::sync_loop
