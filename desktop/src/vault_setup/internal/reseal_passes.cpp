/*
 * Builds the separate engine and drives it over the medium for at most limits.passes passes,
 * stopping early when a pass fails or was not cut short by its cap. Sums are kept in 64 bits and
 * clamped to the 32-bit result.
 */
#include "vault_setup/internal/reseal_passes.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log.hpp"

namespace tolvarine_desktop::vault_setup::internal {
namespace {

namespace log = tolvarine_core::base::log;

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp32(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min(n, kMaxCount));
}

// Compares b with the room left above a, because a + b itself would wrap: with a two below the
// maximum and b = 5, 5 > 2 gives the maximum.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::unique_ptr<tolvarine_core::engine::SyncEngine> reseal_engine(
    std::unique_ptr<tolvarine_core::backend::SyncBackend> medium,
    tolvarine_core::crypto::VaultKeys keys, std::string device_id,
    tolvarine_core::base::Clock& clock, tolvarine_core::base::RandomSource& random) {
  return tolvarine_core::engine::SyncEngine::new_with_keys(
      std::move(medium), std::move(keys), std::move(device_id),
      tolvarine_core::engine::EngineOptions{kResealMaxClipBytes, kResealHistoryLimit, false, false},
      clock, random);
}

ResealCounts reseal_in_passes(tolvarine_core::engine::SyncEngine& engine, std::uint32_t epoch,
                              const ResealLimits& limits) {
  ResealCounts counts;
  for (int pass = 0; pass < limits.passes; ++pass) {
    auto report = engine.reseal_backend_clips_capped(epoch, limits.per_pass);
    if (!report) {
      log::log("warn: re-sealing the sync folder failed: " + report.error().user_message());
      log::log("warn: the sync folder was not fully re-sealed in one go");
      return counts;
    }
    counts.resealed = clamp32(add_saturating(counts.resealed, report->resealed));
    std::uint64_t left = add_saturating(report->undecryptable, report->mismatched);
    left = add_saturating(left, report->skipped);
    left = add_saturating(left, report->failed);
    // Replaced, not summed, since the next pass meets the same clips again: 5 left by one pass and
    // 2 by the next give 2, not 7.
    counts.not_resealed = clamp32(left);
    // A pass that stayed under its cap has seen the whole backlog; only a capped one is worth
    // following with another.
    if (!report->capped) return counts;
  }
  log::log("warn: the sync folder was not fully re-sealed in one go");
  return counts;
}

}  // namespace tolvarine_desktop::vault_setup::internal
