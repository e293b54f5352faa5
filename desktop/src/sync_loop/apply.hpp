// Putting received clips (and clips asked back from the history) on the local clipboard, the
// slot that holds a clip while another program keeps the clipboard busy, and the two small
// steps the loop runs for every received clip and pin change. The sync thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "history/history_store.hpp"
#include "materialize/materialize.hpp"
#include "sync/engine.hpp"
#include "sync_loop/clipboard.hpp"
#include "sync_loop/recent.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::sync_loop {

inline constexpr std::size_t kMaxSetFiles = 256;
inline constexpr std::uint64_t kMaxSetBytes = 209'715'200;
inline constexpr std::uint64_t kDeferLimitMs = 60'000;
// What a clipboard reports when another program holds it; a Platform error with this text (or
// with "clipboard occupied" in it) is a busy clipboard, anything else a failure.
inline constexpr std::string_view kClipboardOccupied =
    "The native clipboard is not accessible due to being held by another party.";

bool is_clipboard_occupied(const tolvarine_core::Error& error);

enum class ApplyResult : std::uint8_t { Applied, NotApplied, Busy };
// Normal: five write attempts with short sleeps between; retry: one attempt.
enum class ApplyMode : std::uint8_t { Normal, Retry };

// What one apply works with; the loop builds it once.
struct ApplyDeps {
  Clipboard& clipboard;
  tolvarine_core::engine::SyncEngine& engine;
  Shared& shared;
  // Sleeps between attempts and stamps the last-applied record; tests pass a fake.
  tolvarine_core::base::Clock& clock;
  // Where received images and file sets become files; null: nowhere (images go on as bitmaps
  // only, file sets fail).
  const materialize::Materializer* materializer = nullptr;
  // Told the pixels of an applied image, so that capture knows them as seen.
  std::function<void(std::uint32_t width, std::uint32_t height, std::string_view rgba)> note_image;
  // True when a copy of another program has not been captured yet; a received clip then waits
  // a tick, so the copy is captured first and the user's newest action stands. None: never.
  std::function<bool()> copy_unseen;
};

// Failures are recorded in the loop's error state; busy records nothing. `image_file`, when
// given, carries the PNG file an image clip was written to from one attempt to the next: a file
// it names that is still there is offered again instead of writing another one.
ApplyResult apply_payload(ApplyDeps& deps, std::string_view mime, Payload payload, ApplyMode mode,
                          std::optional<std::filesystem::path>* image_file = nullptr);

struct PendingApply {
  std::string mime;
  std::vector<std::uint8_t> payload;
  tolvarine_core::base::MonoTime first_deferred{};
  // The file this image clip was already written to.
  std::optional<std::filesystem::path> image_file;
};

// A newer busy clip replaces the waiting one but keeps its start, so the 60 s count from the
// first deferral of the series. `image_file`: the file the busy attempt wrote, if any.
void defer_apply(std::optional<PendingApply>& slot, std::string_view mime, Payload payload,
                 tolvarine_core::base::MonoTime now,
                 std::optional<std::filesystem::path> image_file = std::nullopt);

// Once per tick, after capture. `clipboard_changed`: this tick captured text or an image or saw
// a new non-empty file selection (the user's copy wins over the waiting clip).
void pending_apply_step(std::optional<PendingApply>& slot, ApplyDeps& deps, bool clipboard_changed);

// The database update's failure is ignored: the list and the counter change regardless.
void apply_pin_change(Shared& shared, history::HistoryStore* db, const std::string& name,
                      bool pinned);

void note_foreign_clip(Shared& shared);

}  // namespace tolvarine_desktop::sync_loop
