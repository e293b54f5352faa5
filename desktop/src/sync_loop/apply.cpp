/*
 * Puts a clip on the local clipboard according to its mime type and reports whether it was
 * applied, not applied or met a busy clipboard. Text and images get a few quick tries. A clip that
 * stays busy can be parked with defer_apply, and each pending_apply_step then makes one more round
 * until the clip is applied, fails for another reason, is overtaken by a clipboard change or has
 * waited too long. After a successful write the content's hash goes to the engine and the shared
 * error is cleared. Pin changes are handled separately, across the database, the recent list and
 * the browser.
 */
#include "sync_loop/apply.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "foundation/file_payload.hpp"
#include "imaging/imaging.hpp"
#include "platform/clip_files.hpp"

namespace tolvarine_desktop::sync_loop {

namespace imaging = tolvarine_core::imaging;
namespace base = tolvarine_core::base;
namespace log = tolvarine_core::base::log;
using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::Result;

namespace {

// This and as_payload look at the same bytes under another type without copying, so the result
// must not outlive its source.
std::string_view as_text(Payload p) { return {reinterpret_cast<const char*>(p.data()), p.size()}; }
Payload as_payload(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Busy is kept apart from Failed because only a busy clipboard is worth waiting for.
enum class Attempt : std::uint8_t { Done, Busy, Failed };

// Up to five tries (one when retrying) with 60, 100, 140, 180 ms between them: long enough for
// a clipboard manager to let go, short enough that the engine's callers barely notice. The
// last failure, when there was one, goes to `failure`.
template <class Write>
Attempt try_writes(ApplyDeps& deps, ApplyMode mode, std::optional<Error>& failure,
                   Write&& write) {
  // One try is enough in a retry, since pending_apply_step comes round again by itself.
  const int tries = mode == ApplyMode::Normal ? 5 : 1;
  for (int k = 1; k <= tries; ++k) {
    auto written = write();
    if (written) return Attempt::Done;
    failure = std::move(written.error());
    if (k < tries) {
      // There is no wait after the last try, so the pauses add up to at most 60 + 100 + 140 + 180
      // = 480 ms.
      deps.clock.sleep_for(std::chrono::milliseconds(60 + std::min(40 * (k - 1), 140)));
    }
  }
  // Only the last failure decides: four busy tries followed by a different error count as Failed.
  // `failure` is set here because at least one try was made. After Done it may still hold the
  // error of an earlier try, so callers read it only when the write did not succeed.
  return is_clipboard_occupied(*failure) ? Attempt::Busy : Attempt::Failed;
}

// As `try_writes`; a failure that is not a busy clipboard is recorded under `context`.
template <class Write>
Attempt write_attempts(ApplyDeps& deps, ApplyMode mode, std::string_view context, Write&& write) {
  std::optional<Error> failure;
  const Attempt done = try_writes(deps, mode, failure, std::forward<Write>(write));
  // A busy clipboard is not recorded here, as the clip may still get through later;
  // pending_apply_step records it once the waiting time is used up.
  if (done == Attempt::Failed) {
    record_error(deps.shared, context, failure->user_message(), deps.clock);
  }
  return done;
}

// Only for attempts that did not succeed: Done would come out as NotApplied.
ApplyResult to_result(Attempt a) {
  return a == Attempt::Busy ? ApplyResult::Busy : ApplyResult::NotApplied;
}

void mark_applied(ApplyDeps& deps, Payload content) {
  deps.engine.set_last_applied(tolvarine_core::engine::hash(content), deps.clock.now_ms());
}

// A file an earlier attempt wrote, when it is still there as we left it.
bool still_written(const std::filesystem::path& p) {
  // lstat does not follow links, so a symbolic link now standing at that path does not count as
  // our file.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Decodes the image, encodes it again, then offers bitmap and file together and falls back to the
// bitmap alone. In Normal mode both rounds can use all five tries, which makes up to 960 ms of
// pauses.
ApplyResult apply_image(ApplyDeps& deps, Payload payload, ApplyMode mode,
                        std::optional<std::filesystem::path>* image_file) {
  // Decoding comes first, so a damaged image neither reaches the clipboard nor leaves a file on
  // disk.
  auto rgba = imaging::png_to_rgba(as_text(payload));
  if (!rgba) {
    record_error(deps.shared, "decode image clip", rgba.error().user_message(), deps.clock);
    return ApplyResult::NotApplied;
  }
  auto png = imaging::rgba_to_png(rgba->width, rgba->height, rgba->pixels);
  if (!png) {
    record_error(deps.shared, "re-encode image clip", png.error().user_message(), deps.clock);
    return ApplyResult::NotApplied;
  }

  // The file goes up together with the bitmap, through one owner that offers no text: a file
  // list written after the bitmap would replace it, and a tool would offer the path as text.
  // A retry of the same clip offers the file it wrote before: a clipboard held for a minute
  // would otherwise get a full-size PNG written on every tick.
  std::optional<std::string> file;
  if (image_file && *image_file && still_written(**image_file)) {
    file = (*image_file)->string();
  } else if (deps.materializer) {
    // The file gets the bytes as received, while the clipboard gets the newly encoded PNG. If the
    // file cannot be written, the clip goes on as a bitmap.
    if (auto path = deps.materializer->materialize_png(as_text(payload))) {
      file = path->string();
      // Handing the path back is what lets a later retry find the file and skip writing it again.
      if (image_file) *image_file = std::move(*path);
    } else {
      log::log("applied image clip, but could not write its PNG file to disk: " +
               path.error().user_message());
    }
  }
  bool with_file = false;
  Attempt done = Attempt::Failed;
  if (file) {
    const std::string uris = platform::encode_uri_list({*file});
    std::optional<Error> failure;
    done = try_writes(deps, mode, failure,
                      [&] { return deps.clipboard.write_files(uris, *png); });
    // Trying the bitmap now would meet the same busy clipboard. Returning at once also keeps the
    // file in play, so the retry can still offer both.
    if (done == Attempt::Busy) return ApplyResult::Busy;
    with_file = done == Attempt::Done;
    // The bitmap alone is still worth having: only its own failure counts.
    if (!with_file) {
      log::log("applied image clip, but could not add its PNG file to the clipboard: " +
               failure->user_message());
    }
  }
  if (!with_file) {
    done = write_attempts(deps, mode, "set clipboard image",
                          [&] { return deps.clipboard.write_png(*png); });
    if (done != Attempt::Done) return to_result(done);
  }

  // The hash is taken from the PNG that was put on the clipboard, not from the received payload,
  // whose encoding may differ for the same picture.
  mark_applied(deps, as_payload(*png));
  if (deps.note_image) deps.note_image(rgba->width, rgba->height, rgba->pixels);
  clear_error(deps.shared, deps.clock);
  log::log("applied image clip to clipboard (" + std::to_string(rgba->width) + "x" +
           std::to_string(rgba->height) + ", " + (with_file ? "bitmap + PNG file" : "bitmap only") +
           ")");
  return ApplyResult::Applied;
}

ApplyResult apply_text(ApplyDeps& deps, Payload payload, ApplyMode mode) {
  // Invalid UTF-8 is replaced before writing, so the clipboard is always given valid text.
  const std::string text = base::utf8_lossy(as_text(payload));
  auto done = write_attempts(deps, mode, "set clipboard text",
                             [&] { return deps.clipboard.write_text(text); });
  if (done != Attempt::Done) return to_result(done);
  // The bytes as received: capture hashes what it reads, which for valid text is the same.
  mark_applied(deps, payload);
  clear_error(deps.shared, deps.clock);
  log::log("applied text clip to clipboard (" + std::to_string(payload.size()) + " bytes)");
  return ApplyResult::Applied;
}

// Checks the whole set before anything is written to disk, then puts the paths of the written
// files on the clipboard. There is one write and no retry: a failure here is recorded and gives
// NotApplied, never Busy.
ApplyResult apply_file_set(ApplyDeps& deps, Payload payload) {
  auto files = tolvarine_core::format::decode_files_payload(payload);
  if (!files) {
    record_error(deps.shared, "decode file set clip",
                 "the file manifest is not readable (" + std::to_string(payload.size()) +
                     " bytes)",
                 deps.clock);
    return ApplyResult::NotApplied;
  }
  // The limits are inclusive: a set of exactly kMaxSetFiles files passes, and so does one of
  // exactly kMaxSetBytes bytes.
  if (files->size() > kMaxSetFiles) {
    record_error(deps.shared, "file set clip refused",
                 std::to_string(files->size()) + " files exceeds the " +
                     std::to_string(kMaxSetFiles) + " file limit for one clip",
                 deps.clock);
    return ApplyResult::NotApplied;
  }
  std::uint64_t total = 0;
  // Only file contents are counted, not names or the manifest around them.
  for (const auto& [entry, bytes] : *files) total += bytes.size();
  if (total > kMaxSetBytes) {
    record_error(deps.shared, "file set clip refused",
                 std::to_string(total) + " bytes exceeds the " + std::to_string(kMaxSetBytes) +
                     " byte limit for one clip",
                 deps.clock);
    return ApplyResult::NotApplied;
  }
  if (!deps.materializer) {
    record_error(deps.shared, "write file set clip to disk",
                 "No place to write files on this system.", deps.clock);
    return ApplyResult::NotApplied;
  }
  std::vector<materialize::NamedBytes> entries;
  entries.reserve(files->size());
  for (const auto& [entry, bytes] : *files) {
    entries.push_back({entry.name, as_text(bytes)});
  }
  auto paths = deps.materializer->materialize(entries);
  if (!paths) {
    record_error(deps.shared, "write file set clip to disk", paths.error().user_message(),
                 deps.clock);
    return ApplyResult::NotApplied;
  }
  std::vector<std::string> texts;
  texts.reserve(paths->size());
  for (const auto& p : *paths) texts.push_back(p.string());
  // The URI list is built from the paths the materializer returned, not from the names in the
  // clip. No bitmap goes with it.
  if (auto written = deps.clipboard.write_files(platform::encode_uri_list(texts), std::nullopt);
      !written) {
    record_error(deps.shared, "put files on the clipboard", written.error().user_message(),
                 deps.clock);
    return ApplyResult::NotApplied;
  }
  mark_applied(deps, payload);
  clear_error(deps.shared, deps.clock);
  log::log("applied file set clip to clipboard (" + std::to_string(files->size()) + " files, " +
           std::to_string(total) + " bytes, " + std::to_string(texts.size()) + " written)");
  return ApplyResult::Applied;
}

}  // namespace

// Recognises a busy clipboard by the wording of a Platform error, so changing either phrase where
// the error is made would turn Busy into an ordinary failure and stop the clip from being
// deferred.
bool is_clipboard_occupied(const Error& error) {
  if (error.code() != Case::Platform) return false;
  const std::string text = error.bare_message();
  return text.find("held by another party") != std::string::npos ||
         text.find("clipboard occupied") != std::string::npos;
}

ApplyResult apply_payload(ApplyDeps& deps, std::string_view mime, Payload payload, ApplyMode mode,
                          std::optional<std::filesystem::path>* image_file) {
  if (mime == kMimePng) return apply_image(deps, payload, mode, image_file);
  if (mime == kMimeText) return apply_text(deps, payload, mode);
  // A single file counts as Applied although the clipboard is not touched: keeping it in the
  // history is all that is wanted, so no retry or error follows.
  if (mime == kMimeFile) {
    log::log("file clip stored in history (use Save on the entry)");
    return ApplyResult::Applied;
  }
  if (mime == kMimeFiles) return apply_file_set(deps, payload);
  log::log("clip with unsupported mime " + std::string(mime) + " kept in history only");
  return ApplyResult::NotApplied;
}

// The payload is copied into the slot, because the caller's bytes may be gone by the time of the
// next tick.
void defer_apply(std::optional<PendingApply>& slot, std::string_view mime, Payload payload,
                 base::MonoTime now, std::optional<std::filesystem::path> image_file) {
  log::log("clipboard busy; deferring " + std::string(mime) + " clip (" +
           std::to_string(payload.size()) + " bytes) to a later tick");
  const base::MonoTime start = slot ? slot->first_deferred : now;
  slot = PendingApply{
      std::string(mime), {payload.begin(), payload.end()}, start, std::move(image_file)};
}

void pending_apply_step(std::optional<PendingApply>& slot, ApplyDeps& deps,
                        bool clipboard_changed) {
  if (!slot) return;
  // The clip is taken out before anything else, so every way out leaves the slot empty except the
  // one that puts it back below.
  PendingApply waiting = std::move(*slot);
  slot.reset();
  // Something newer is on the clipboard, and writing the older clip now would overwrite it.
  if (clipboard_changed) {
    log::log("dropped a deferred " + waiting.mime + " clip (" +
             std::to_string(waiting.payload.size()) + " bytes): the clipboard changed under it");
    return;
  }
  // The image path is passed by address, so a file written in this round is remembered in
  // `waiting` and goes back into the slot with it.
  switch (
      apply_payload(deps, waiting.mime, waiting.payload, ApplyMode::Retry, &waiting.image_file)) {
    case ApplyResult::Applied:
      log::log("clipboard freed up; deferred clip applied");
      return;
    case ApplyResult::NotApplied:
      return;
    case ApplyResult::Busy:
      break;
  }
  const auto waited = deps.clock.monotonic() - waiting.first_deferred;
  // The clip goes back with its original start time, so repeated retries cannot extend the limit.
  // The monotonic clock keeps a change of the system time from shortening or stretching the wait.
  if (waited <= std::chrono::milliseconds(kDeferLimitMs)) {
    slot = std::move(waiting);
    return;
  }
  // Past the limit the slot stays empty: the clip is given up and the user-visible error is
  // recorded once, not on every tick.
  record_error(deps.shared, "write to the clipboard", kClipboardOccupied, deps.clock);
}

// Carries a pin change to the database, the recent list and the browser, in that order. `db` and
// `shared.web` may both be null, and that step is then left out.
void apply_pin_change(Shared& shared, history::HistoryStore* db, const std::string& name,
                      bool pinned) {
  if (db) {
    // A failed save is only logged; the list and the browser still show the new state.
    if (auto saved = db->set_pinned(name, pinned); !saved) {
      log::log("error: history: could not record the pin of " + name + ": " +
               saved.error().user_message());
    }
  }
  shared.history.with([&](std::deque<HistoryEntry>& list) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const HistoryEntry& e) { return e.name == name; });
    // Older clips may no longer be in the recent list, so finding no entry is normal and not an
    // error.
    if (it != list.end()) it->pinned = pinned;
  });
  // Counted after the list has been updated, so whoever sees the new number also finds the new pin
  // state.
  shared.history_changes.fetch_add(1);
  // Told even when no entry matched: the browser may show clips the recent list has dropped.
  if (shared.web) shared.web->pin_changed(name, pinned);
}

void note_foreign_clip(Shared& shared) { shared.heal.note_foreign_clip(); }

}  // namespace tolvarine_desktop::sync_loop
