/*
 * Checks the counters' names, order, arithmetic and JSON text. One test compares a fresh set with
 * a hand-written list of names; the other raises counters from several threads, then reads them
 * one by one and through a snapshot. Every test builds its own `Counters`, so no count carries
 * over between them.
 */
#include "foundation/relstats.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/strict_json.hpp"

namespace tolvarine_core::relstats {
namespace {

TEST(Relstats, FreshCountersReportEveryCounterAtZeroInOrder) {
  // A second copy of the names, written out on purpose: reordering or renaming a counter has to be
  // repeated here before the test passes.
  const char* const names[] = {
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
  const Counters counters;
  const auto rows = counters.snapshot();
  // Stops the test on a size mismatch, since the loop below would otherwise index past the end of
  // `names`.
  ASSERT_EQ(rows.size(), std::size(names));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(rows[i].name, names[i]);
    EXPECT_EQ(rows[i].value, 0u);
    EXPECT_EQ(name(static_cast<Counter>(i)), names[i]);
  }
}

TEST(Relstats, CountsAddUpAcrossThreadsAndGaugesKeepTheLastValue) {
  Counters counters;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds a reference to the local `counters`, so all must be joined before it goes
    // away.
    threads.emplace_back([&counters] {
      for (int i = 0; i < 10000; ++i) counters.add(Counter::xfer_chunks_sent);
    });
  }
  // Joining also makes every relaxed addition visible to this thread, so the next read must give
  // exactly 4 * 10000 = 40000.
  for (auto& th : threads) th.join();
  EXPECT_EQ(counters.value(Counter::xfer_chunks_sent), 40000u);

  counters.add(Counter::web_bytes_served, 1500);
  counters.add(Counter::web_bytes_served, 500);
  EXPECT_EQ(counters.value(Counter::web_bytes_served), 2000u);

  // A gauge keeps 12, the last value set, and not the sum 52.
  counters.set(Counter::quic_rtt_ms_last, 40);
  counters.set(Counter::quic_rtt_ms_last, 12);
  EXPECT_EQ(counters.value(Counter::quic_rtt_ms_last), 12u);

  const auto rows = counters.snapshot();
  // A counter's row sits at the index of its enum value.
  EXPECT_EQ(rows[static_cast<std::size_t>(Counter::quic_rtt_ms_last)],
            (CounterRow{"quic_rtt_ms_last", 12}));
  EXPECT_EQ(rows[static_cast<std::size_t>(Counter::web_bytes_served)],
            (CounterRow{"web_bytes_served", 2000}));
  // Comparing the dumped text also fixes the member order, name before value.
  EXPECT_EQ(base::Json(CounterRow{"web_bytes_served", 2000}).dump(),
            R"({"name":"web_bytes_served","value":2000})");

  // Each owner counts for itself.
  EXPECT_EQ(Counters().value(Counter::xfer_chunks_sent), 0u);
}

}  // namespace
}  // namespace tolvarine_core::relstats
