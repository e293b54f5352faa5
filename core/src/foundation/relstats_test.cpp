#include "foundation/relstats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/random.hpp"

namespace tolvarine_core {
namespace {

using namespace std::chrono_literals;

// First in this file: counters are process-wide and other tests below raise them.
TEST(Relstats, FreshProcessReportsEveryCounterAtZeroInOrder) {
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
  const auto rows = relstats::snapshot();
  ASSERT_EQ(rows.size(), std::size(names));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(rows[i].name, names[i]);
    EXPECT_EQ(rows[i].value, 0u);
    EXPECT_EQ(relstats::name(static_cast<relstats::Counter>(i)), names[i]);
  }
}

TEST(Relstats, CountsAddUpAcrossThreadsAndGaugesKeepTheLastValue) {
  using relstats::Counter;
  const auto before = relstats::value(Counter::xfer_chunks_sent);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) relstats::add(Counter::xfer_chunks_sent);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(relstats::value(Counter::xfer_chunks_sent) - before, 40000u);

  const auto served = relstats::value(Counter::web_bytes_served);
  relstats::add(Counter::web_bytes_served, 1500);
  relstats::add(Counter::web_bytes_served, 500);
  EXPECT_EQ(relstats::value(Counter::web_bytes_served) - served, 2000u);

  relstats::set(Counter::quic_rtt_ms_last, 40);
  relstats::set(Counter::quic_rtt_ms_last, 12);
  EXPECT_EQ(relstats::value(Counter::quic_rtt_ms_last), 12u);

  const auto rows = relstats::snapshot();
  EXPECT_EQ(rows[static_cast<std::size_t>(Counter::quic_rtt_ms_last)],
            (relstats::CounterRow{"quic_rtt_ms_last", 12}));
  EXPECT_EQ(base::Json(relstats::CounterRow{"web_bytes_served", 2000}).dump(),
            R"({"name":"web_bytes_served","value":2000})");
}

TEST(Transport, JitterShortensByAtMostAQuarter) {
  struct Row {
    double u;
    std::chrono::nanoseconds want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {0.0, 30s}, {1.0, 22500ms}, {0.5, 26250ms}, {2.0, 22500ms},  {-1.0, 30s},
      {nan, 30s}, {inf, 22500ms}, {-inf, 30s},    {0.25, 28125ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.u);
    EXPECT_EQ(transport::jittered(30s, row.u), row.want);
  }
  EXPECT_EQ(transport::jittered(0s, 0.7), 0s);
  EXPECT_EQ(transport::jittered(1500ms, 1.0), 1125ms);
}

TEST(Transport, JitterUnitStaysBelowOneAndFallsBackToZero) {
  EXPECT_EQ(transport::jitter_fraction(0), 0.0);
  EXPECT_EQ(transport::jitter_fraction(0xFFFFFFFFu), 4294967295.0 / 4294967296.0);
  EXPECT_LT(transport::jitter_fraction(0xFFFFFFFFu), 1.0);
  EXPECT_EQ(transport::jitter_fraction(0x80000000u), 0.5);

  bool varied = false;
  const double first = transport::jitter_unit();
  for (int i = 0; i < 100; ++i) {
    const double u = transport::jitter_unit();
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
    varied = varied || u != first;
  }
  EXPECT_TRUE(varied);

  base::set_random_failure_for_testing("no entropy");
  const double failed = transport::jitter_unit();
  base::set_random_failure_for_testing(nullptr);
  EXPECT_EQ(failed, 0.0);
}

}  // namespace
}  // namespace tolvarine_core
