/*
 * Keeps one atomic cell per counter and pairs each cell with a fixed name. The enum value is the
 * index into both the cells and the name table, so writing, reading and naming a counter are plain
 * array accesses behind a range check. A snapshot walks both arrays together, and each row can
 * then be turned into JSON.
 */
#include "foundation/relstats.hpp"

#include "base/strict_json.hpp"

namespace tolvarine_core::relstats {
namespace {

// Must stay in the order of the enum: entry i names the counter with value i, and nothing at
// compile time compares the two texts.
constexpr std::array<std::string_view, kCounterCount> kNames = {
    "push_sent",
    "push_acked",
    "push_ack_failed",
    "push_resent",
    "sweep_gap_clips",
    "reverse_push_clips",
    "dial_attempts",
    "dial_failures",
    "peer_offline_by_goodbye",
    "peer_offline_by_dial_failures",
    "mesh_reseeds",
    "xfer_started",
    "xfer_completed",
    "xfer_failed",
    "xfer_resumed",
    "xfer_resume_chunks_skipped",
    "xfer_restart_from_zero",
    "xfer_chunks_sent",
    "xfer_chunks_resent",
    "xfer_chunk_verify_fail",
    "xfer_rung_lan",
    "xfer_rung_punch",
    "xfer_rung_relay",
    "xfer_rung_fallbacks",
    "quic_lost_packets_total",
    "quic_rtt_ms_last",
    "quic_idle_timeouts",
    "folder_clip_truncated_retries",
    "folder_clip_undecryptable",
    "folder_clip_given_up",
    "folder_clip_second_copy_fetched",
    "sweep_gap_fetched_elsewhere",
    "folder_clip_repaired_by_sidecar",
    "folder_sidecar_bytes_written",
    "web_starts",
    "web_auth_ok",
    "web_auth_fail",
    "web_sessions_created",
    "web_clips_created",
    "web_uploads",
    "web_bytes_served",
    "pair_requests_received",
    "pair_requests_refused",
};
// The last counter has value 42, so 42 + 1 matches the 43 cells. This line has to name the last
// enumerator, or a counter appended after it goes unnoticed.
static_assert(static_cast<std::size_t>(Counter::pair_requests_refused) + 1 == kCounterCount);

}  // namespace

std::string_view name(Counter counter) {
  const auto i = static_cast<std::size_t>(counter);
  // An empty name marks a value outside the enum.
  return i < kCounterCount ? kNames[i] : std::string_view();
}

void to_json(base::Json& json, const CounterRow& row) {
  json = base::Json::object();
  json["name"] = row.name;
  json["value"] = row.value;
}

// Counts are statistics: no other memory is ordered by them. A value outside the enum counts
// nowhere.
void Counters::add(Counter counter, std::uint64_t amount) {
  const auto i = static_cast<std::size_t>(counter);
  // The addition is one atomic step, so concurrent callers lose no counts; past 2^64 - 1 it wraps
  // to 0.
  if (i < kCounterCount) cells_[i].fetch_add(amount, std::memory_order_relaxed);
}

void Counters::set(Counter counter, std::uint64_t value) {
  const auto i = static_cast<std::size_t>(counter);
  if (i < kCounterCount) cells_[i].store(value, std::memory_order_relaxed);
}

std::uint64_t Counters::value(Counter counter) const {
  const auto i = static_cast<std::size_t>(counter);
  return i < kCounterCount ? cells_[i].load(std::memory_order_relaxed) : 0;
}

std::vector<CounterRow> Counters::snapshot() const {
  std::vector<CounterRow> rows;
  rows.reserve(kCounterCount);
  for (std::size_t i = 0; i < kCounterCount; ++i) {
    // The name is copied, so a row stays valid without the counters.
    rows.push_back(CounterRow{std::string(kNames[i]), cells_[i].load(std::memory_order_relaxed)});
  }
  return rows;
}

}  // namespace tolvarine_core::relstats
