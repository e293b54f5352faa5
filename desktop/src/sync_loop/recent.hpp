// The in-memory companions of the history database that the windows read without touching the
// database: the recent list, the arrival queue and the loop's error state, all in `Shared`.
// Previews and hashes are computed once, when an entry is made. Any thread; each operation takes
// one of the record's locks at a time (the error state's two in their fixed order), and nothing
// outside is called while a lock is held.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "history/history_store.hpp"
#include "sync_loop/records.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::sync_loop {

using Payload = std::span<const std::uint8_t>;
using PruneBounds = history::PruneBounds;

inline constexpr std::uint32_t kThumbSide = 128;
inline constexpr std::size_t kMaxArrivals = 20;
inline constexpr std::size_t kPreviewChars = 80;
// A fresh error stays visible this long even when a success follows.
inline constexpr std::uint64_t kErrorHoldMs = 6'000;

inline constexpr std::string_view kMimeText = "text/plain";
inline constexpr std::string_view kMimePng = "image/png";
inline constexpr std::string_view kMimeFile = "application/x-tolvarine-file";
inline constexpr std::string_view kMimeFiles = "application/x-tolvarine-files";

// Gives the entry its id, hash (and a thumbnail for a PNG without one), replaces any entry of
// the same MIME type and payload (keeping its pin, and its name when the new one has none),
// puts it in front and trims unpinned entries beyond `limit` from the back. The browser hears
// of a named entry unless it is sensitive or local-only.
void push_history(Shared& shared, HistoryEntry entry, Payload payload, std::uint64_t limit);

// Prunes the database and drops the pruned names from the list; the browser hears of each
// removal only when the list changed. The database's error is returned untouched; a failed
// deletion of single rows is logged by the store and its names are simply not listed.
tolvarine_core::Result<void> prune_history(history::HistoryStore& db, Shared& shared,
                                           const PruneBounds& bounds);

// History writes never stop the loop, but a failed one is logged ("warn: history: could not
// <what>: ...") so that a report shows why a clip is missing from the history.
void log_history_failure(std::string_view what, const tolvarine_core::Result<void>& done);

// Now from `clock`'s wall time (0 before the epoch).
PruneBounds prune_bounds(std::uint64_t history_limit, std::uint64_t media_budget,
                         std::uint64_t media_max_age_ms, std::uint64_t text_max_age_ms,
                         std::uint64_t sensitive_ttl_ms, const tolvarine_core::base::Clock& clock);

// The name of the newest named entry of that MIME type and payload.
std::optional<std::string> existing_name_for(const Shared& shared, std::string_view mime,
                                             Payload payload);

PayloadHash payload_hash_of(Payload payload);
std::string preview_of(std::string_view mime, Payload payload);
// "1023 bytes", "2 KB" (rounded up), "1.5 MB".
std::string human_bytes(std::uint64_t count);

// Appends, dropping the oldest beyond 20.
void push_arrival(Locked<std::deque<ArrivalEntry>>& arrivals, ArrivalEntry entry);

// Each logs "error: <context>: <detail>" and shows the humanised message. The clock is the
// error time's source (tests inject one).
void record_error(Shared& shared, std::string_view context, std::string_view detail,
                  const tolvarine_core::base::Clock& clock);
void record_core_error(Shared& shared, std::string_view context, const tolvarine_core::Error& error,
                       const tolvarine_core::base::Clock& clock);
void set_error_kind(Shared& shared, std::string message, tolvarine_core::ErrorKind kind,
                    const tolvarine_core::base::Clock& clock);
// A success: clears the error unless it is younger than six seconds.
void clear_error(Shared& shared, const tolvarine_core::base::Clock& clock);
std::string humanize_sync_error(std::string_view context, std::string_view detail);

// The fixed-order JSON forms (compact; the hash and flags of an entry are not part of them).
nlohmann::ordered_json to_json(const HistoryEntry& entry);
nlohmann::ordered_json to_json(const ArrivalEntry& entry);

}  // namespace tolvarine_desktop::sync_loop
