#include "foundation/relstats.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "base/random.hpp"

namespace tolvarine_core::relstats {
namespace {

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
static_assert(static_cast<std::size_t>(Counter::pair_requests_refused) + 1 == kCounterCount);

// Zero before any code runs (constant initialisation), so counters raised during static
// initialisation elsewhere are not lost.
constinit std::array<std::atomic<std::uint64_t>, kCounterCount> g_cells{};

std::atomic<std::uint64_t>* cell(Counter counter) {
  const auto i = static_cast<std::size_t>(counter);
  return i < kCounterCount ? &g_cells[i] : nullptr;
}

}  // namespace

// Counts are statistics: no other memory is ordered by them.
void add(Counter counter, std::uint64_t amount) {
  if (auto* c = cell(counter)) c->fetch_add(amount, std::memory_order_relaxed);
}

void set(Counter counter, std::uint64_t value) {
  if (auto* c = cell(counter)) c->store(value, std::memory_order_relaxed);
}

std::uint64_t value(Counter counter) {
  const auto* c = cell(counter);
  return c != nullptr ? c->load(std::memory_order_relaxed) : 0;
}

std::string_view name(Counter counter) {
  const auto i = static_cast<std::size_t>(counter);
  return i < kCounterCount ? kNames[i] : std::string_view();
}

void to_json(base::Json& json, const CounterRow& row) {
  json = base::Json::object();
  json["name"] = row.name;
  json["value"] = row.value;
}

std::vector<CounterRow> snapshot() {
  std::vector<CounterRow> rows;
  rows.reserve(kCounterCount);
  for (std::size_t i = 0; i < kCounterCount; ++i) {
    rows.push_back(CounterRow{std::string(kNames[i]), g_cells[i].load(std::memory_order_relaxed)});
  }
  return rows;
}

}  // namespace tolvarine_core::relstats

namespace tolvarine_core::transport {

double jitter_fraction(std::uint32_t raw) {
  return static_cast<double>(raw) / 4294967296.0;
}

double jitter_unit() {
  std::array<std::uint8_t, 4> b{};
  if (!base::fill_random(b)) return 0.0;
  const std::uint32_t raw =
      static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
      static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  return jitter_fraction(raw);
}

std::chrono::nanoseconds jittered(std::chrono::nanoseconds delay, double u) {
  const double factor = std::isnan(u) ? 1.0 : 1.0 - 0.25 * std::clamp(u, 0.0, 1.0);
  const std::chrono::duration<double> seconds = delay;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(seconds * factor);
}

}  // namespace tolvarine_core::transport
