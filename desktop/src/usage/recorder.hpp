// Counts what this application moves: each call adds one event and its bytes to this device's
// row of the day (UTC) in the usage store. Owned by the application and shared with whatever
// moves things (the sync loop, the mesh, transfers, folder jobs); any thread, all at once. It
// never fails its caller and never waits for the network: on the disabled store, or when the
// statement fails, the event is simply not counted. The device id's lock is held only to copy
// the id and is released before the store's lock is taken, so the two are never held together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "sync_loop/neighbours.hpp"
#include "usage/usage_store.hpp"

namespace tolvarine_desktop::usage {

class Recorder final : public sync_loop::UsageRecorder {
 public:
  // `clock` outlives the recorder (and every thread that still holds it).
  Recorder(std::shared_ptr<SharedUsageStore> store, std::string device_id,
           tolvarine_core::base::Clock& clock);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Vocabulary: category "clipboard" | "filesend" | "foldersync"; transport "folder", "webdav",
  // "lan", "direct", "relay", "local" or empty; direction "out" | "in".
  void record(std::string_view category, std::string_view transport, std::string_view direction,
              std::uint64_t bytes) override;

  // After a device reset, once the settings hold the new id: later events count for it. Rows of
  // the old id are left as they are.
  void reset_device_id(std::string device_id);
  std::string device_id() const;

  // The application's one store, which the rest of usage reaches through the recorder.
  SharedUsageStore& store() const { return *store_; }
  // Whole seconds of the application's clock (0 before the epoch).
  std::uint64_t now_secs() const { return clock_.now_ms() / 1000; }

 private:
  std::shared_ptr<SharedUsageStore> store_;
  tolvarine_core::base::Clock& clock_;
  mutable std::mutex id_lock_;
  std::string device_id_;
};

}  // namespace tolvarine_desktop::usage
