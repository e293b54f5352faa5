// The reliability counters that the sync engine, the mesh, file transfers and the browser access
// server raise as things happen, read all at once for the diagnostics record. One `Counters`
// belongs to whoever runs those subsystems and is handed to each of them, so nothing here is
// process-wide. Any thread: each change is one atomic operation with no lock and no
// allocation. Nothing fails.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace tolvarine_core::relstats {

// The order is the order of the snapshot; the names are the texts the record shows.
enum class Counter : std::uint8_t {
  push_sent,
  push_acked,
  push_ack_failed,
  push_resent,
  sweep_gap_clips,
  reverse_push_clips,
  dial_attempts,
  dial_failures,
  peer_offline_by_goodbye,
  peer_offline_by_dial_failures,
  mesh_reseeds,
  xfer_started,
  xfer_completed,
  xfer_failed,
  xfer_resumed,
  xfer_resume_chunks_skipped,
  xfer_restart_from_zero,
  xfer_chunks_sent,
  xfer_chunks_resent,
  xfer_chunk_verify_fail,
  xfer_rung_lan,
  xfer_rung_punch,
  xfer_rung_relay,
  xfer_rung_fallbacks,
  quic_lost_packets_total,
  quic_rtt_ms_last,
  quic_idle_timeouts,
  folder_clip_truncated_retries,
  folder_clip_undecryptable,
  folder_clip_given_up,
  folder_clip_second_copy_fetched,
  sweep_gap_fetched_elsewhere,
  folder_clip_repaired_by_sidecar,
  folder_sidecar_bytes_written,
  web_starts,
  web_auth_ok,
  web_auth_fail,
  web_sessions_created,
  web_clips_created,
  web_uploads,
  web_bytes_served,
  pair_requests_received,
  pair_requests_refused,
};
inline constexpr std::size_t kCounterCount = 43;

std::string_view name(Counter counter);

struct CounterRow {
  std::string name;
  std::uint64_t value = 0;
  bool operator==(const CounterRow&) const = default;
};
// {"name": ..., "value": ...} in that order.
void to_json(base::Json& json, const CounterRow& row);

class Counters {
 public:
  Counters() = default;
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  // Adds `amount` (normally 1). Counters start at 0 and are never reset or saved.
  void add(Counter counter, std::uint64_t amount = 1);
  // Overwrites the value: for gauges such as quic_rtt_ms_last.
  void set(Counter counter, std::uint64_t value);
  std::uint64_t value(Counter counter) const;

  // One row per counter in counter order. Each row is exact; the rows are read one after
  // another, not at a single instant.
  std::vector<CounterRow> snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, kCounterCount> cells_{};
};

}  // namespace tolvarine_core::relstats
