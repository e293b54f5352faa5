/*
 * Builds frame bytes from the optional mode event and the marker list. A marker table whose text
 * exceeds the frame cap is cut to its longest fitting prefix, so the oldest markers are dropped
 * first.
 */
#include "mesh/events.hpp"

#include "lan/frame.hpp"

namespace tolvarine_core::mesh {
namespace {

lan::Bytes bytes_of(const std::string& text) {
  return lan::Bytes(text.begin(), text.end());
}

}  // namespace

Result<lan::Bytes> encode_mode_payload(const std::optional<lan::ModeEvent>& event) {
  if (!event) return lan::Bytes{};
  TVR_TRY(const std::string text, event->encode());
  return bytes_of(text);
}

Result<lan::Bytes> encode_markers_payload(const std::vector<lan::MarkerEvent>& newest_first) {
  if (newest_first.empty()) return lan::Bytes{};
  TVR_TRY(std::string text, lan::encode_markers(newest_first));
  if (text.size() <= lan::kEventFrameCap) return bytes_of(text);
  // The largest prefix that fits, by bisection: each try encodes at most the whole table.
  std::size_t fits = 0;
  // `fits` is a count known to fit and `too_many` one known not to, as the full table just failed.
  // With 5 markers of which 2 fit, it tries 2, then 3, and stops at 2.
  std::size_t too_many = newest_first.size();
  // Stays as an empty JSON array if not even the newest marker fits.
  std::string best = "[]";
  while (too_many - fits > 1) {
    const std::size_t mid = fits + (too_many - fits) / 2;
    TVR_TRY(std::string tried,
            lan::encode_markers(std::vector<lan::MarkerEvent>(
                newest_first.begin(), newest_first.begin() + static_cast<std::ptrdiff_t>(mid))));
    if (tried.size() <= lan::kEventFrameCap) {
      fits = mid;
      best = std::move(tried);
    } else {
      too_many = mid;
    }
  }
  return bytes_of(best);
}

}  // namespace tolvarine_core::mesh
