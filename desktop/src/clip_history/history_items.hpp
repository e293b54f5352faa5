// The front-end commands of the clipboard history: search it, list it, put an item back on the
// clipboard, preview it, delete it, pin or unpin it, and report the room the history takes.
// Items are addressed by history id: an id of the sync loop's recent list, or one that a search
// handed out for a database row. Deleting and pinning are the sync loop's to carry out, later,
// on its thread; copying goes through the loop too and waits up to 15 s for its answer.
//
// Synchronous: each runs on the thread that delivers the call. They take one lock at a time
// and never hold one while reading the database, opening a clip, decoding an image or waiting
// for the clipboard. Failures are `CmdError`s with the sentences the front end shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/sync_service.hpp"
#include "base/json_fwd.hpp"
#include "command/cmd_error.hpp"
#include "history/history_service.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "sync_loop/records.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::clip_history {

inline constexpr std::size_t kPreviewTextChars = 4'000;
inline constexpr std::uint32_t kPreviewImageSide = 512;

inline constexpr const char* kNoSuchItem = "No such history item.";
inline constexpr const char* kNotRunning = "Sync is not running.";
inline constexpr const char* kNoDatabase = "No history database.";

// "search_history": "query", "limit", "offset", all required.
struct SearchHistoryArgs {
  std::string query;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
};

// The answer of "preview_history_item"; kind "text", "image" or "other".
struct ClipPreview {
  std::string kind;
  std::string text;       // the start of the text for "text"
  std::string image_b64;  // a PNG, standard padded Base64, for "image"
  // {"kind", "text", "image_b64"}, all three always present.
  tolvarine_core::base::Json to_json() const;
  bool operator==(const ClipPreview&) const = default;
};

// The answer of "media_usage".
struct MediaUsage {
  std::uint64_t used_bytes = 0;    // sealed bytes in the history database
  std::uint64_t budget_bytes = 0;  // the setting, never below the 201 MiB floor
  std::uint64_t max_age_days = 0;
  tolvarine_core::base::Json to_json() const;  // {"used_bytes", "budget_bytes", "max_age_days"}
  bool operator==(const MediaUsage&) const = default;
};

// What a history id stands for.
struct ClipRow {
  std::string name;
  std::string mime;
  bool operator==(const ClipRow&) const = default;
};

// The recent list first, then the ids searches handed out.
std::optional<ClipRow> clip_row_for_id(history::HistoryService& history, sync_loop::Shared& shared,
                                       std::uint64_t id);

// At most 200 entries, in scan order. A blank query answers an empty list at once and logs
// nothing; otherwise one log line gives the search's counts and time.
command::CmdResult<std::vector<sync_loop::HistoryEntry>> search_history(
    const settings::AppPaths& paths, history::HistoryService& history, app::SyncService& sync,
    sync_loop::Shared& shared, const SearchHistoryArgs& args);
// Every pinned entry of the recent list, then the first `display_limit` unpinned ones, each
// group newest first. Never fails.
command::CmdResult<std::vector<sync_loop::HistoryEntry>> get_history(
    settings::SettingsStore& settings, sync_loop::Shared& shared);
// Opens the item's clip and has the running loop write it to the clipboard.
command::CmdResult<void> copy_history_item(const settings::AppPaths& paths,
                                           history::HistoryService& history, app::SyncService& sync,
                                           sync_loop::Shared& shared, std::uint64_t id);
// "text/plain" shows its first 4,000 characters, "image/png" a PNG of at most 512 px on its
// longer side; any other type is "other" and is not read.
command::CmdResult<ClipPreview> preview_history_item(const settings::AppPaths& paths,
                                                     history::HistoryService& history,
                                                     app::SyncService& sync,
                                                     sync_loop::Shared& shared, std::uint64_t id);
// Sent to the loop; with sync stopped nothing changes and the answer is "Sync is not running.".
command::CmdResult<void> delete_history_item(history::HistoryService& history,
                                             app::SyncService& sync, sync_loop::Shared& shared,
                                             std::uint64_t id);
command::CmdResult<void> set_clip_pinned(history::HistoryService& history, app::SyncService& sync,
                                         sync_loop::Shared& shared, std::uint64_t id, bool pinned);
// A database that does not open counts as empty.
command::CmdResult<MediaUsage> media_usage(const settings::AppPaths& paths,
                                           settings::SettingsStore& settings,
                                           history::HistoryService& history);

// The bytes as UTF-8 (U+FFFD for each ill-formed sequence), cut after 4,000 characters.
std::string truncate_preview_text(std::span<const std::uint8_t> payload);

// The JSON array the front end reads for a list of entries.
tolvarine_core::base::Json entries_json(const std::vector<sync_loop::HistoryEntry>& entries);

}  // namespace tolvarine_desktop::clip_history
