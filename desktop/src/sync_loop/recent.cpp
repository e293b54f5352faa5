/*
 * Turns clips, file arrivals and failures into the state that `Shared` holds for the windows, and
 * passes changes to the list on to the browser. A clip enters through push_history, which gives it
 * a thumbnail and hash, merges it with an older copy, trims the list, bumps the change counter and
 * announces it. prune_history deletes in the database first and then makes the list follow.
 * Failures pass through humanize_sync_error into set_error_kind, and clear_error takes them away
 * once they have been visible long enough. Hashing, thumbnails and calls to the web side stay
 * outside the history lock.
 */
#include "sync_loop/recent.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "foundation/crypto.hpp"
#include "foundation/file_payload.hpp"
#include "imaging/imaging.hpp"

namespace tolvarine_desktop::sync_loop {

namespace imaging = tolvarine_core::imaging;
namespace base = tolvarine_core::base;
namespace log = tolvarine_core::base::log;
using tolvarine_core::ErrorKind;

namespace {

// The view borrows the payload's bytes, so it is valid only while their owner lives.
std::string_view as_text(Payload payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// Adds one for a remainder instead of computing (n + d - 1) / d, whose sum could wrap for a huge
// n. 1025 over 1024 gives 1 + 1 = 2, and 0 gives 0. `d` must not be zero.
std::uint64_t div_round_up(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0); }

// Reads big-endian, the byte order of PNG integers. There is no bounds check, so the caller must
// know that at + 3 lies inside the payload.
std::uint32_t be32(Payload p, std::size_t at) {
  return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) |
         (std::uint32_t{p[at + 2]} << 8) | std::uint32_t{p[at + 3]};
}

std::optional<std::string> png_preview(Payload p) {
  static constexpr std::uint8_t kSig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // 24 bytes cover the signature (8), the chunk length and type (4 + 4) and the width and height
  // (4 + 4). The size test has to come first, because the other two tests and the be32 reads at 16
  // and 20 rely on it.
  if (p.size() < 24 || !std::equal(kSig, kSig + 8, p.begin()) ||
      as_text(p.subspan(12, 4)) != "IHDR") {
    return std::nullopt;
  }
  return std::to_string(be32(p, 16)) + " x " + std::to_string(be32(p, 20)) + " - " +
         human_bytes(p.size());
}

std::string text_preview(Payload p) {
  const std::string text = base::utf8_lossy(as_text(p));
  // `i` is a byte offset, though the limit counts code points, so the cut never splits a
  // character. Invalid bytes were replaced beforehand and count as characters too.
  const std::size_t i = base::code_point_prefix(text, kPreviewChars);
  if (i >= text.size()) return text;
  return text.substr(0, i) + "...";
}

std::string generic_preview(std::string_view mime, Payload p) {
  return "[" + std::string(mime) + " - " + std::to_string(p.size()) + " bytes]";
}

// Whole numbers only: "2" matches "os error 2" but "os error 28" does not.
bool has_os_error(std::string_view lower, std::string_view needle) {
  // A hit that runs on into a longer number does not end the search: in "os error 28, os error 2"
  // the first hit is followed by 8 and passed over, while the second ends the text and counts.
  for (std::size_t at = lower.find(needle); at != std::string_view::npos;
       at = lower.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    // The cast matters because isdigit is undefined for a negative char, which a byte of non-ASCII
    // text can be.
    if (end >= lower.size() || !std::isdigit(static_cast<unsigned char>(lower[end]))) return true;
  }
  return false;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

std::string_view capitalized_kind(ErrorKind kind) {
  // Without a default label a compiler can warn when a new kind is not handled. The return after
  // the switch covers a value outside the enumeration.
  switch (kind) {
    case ErrorKind::Validation: return "Validation";
    case ErrorKind::Network: return "Network";
    case ErrorKind::Server: return "Server";
    case ErrorKind::Permission: return "Permission";
    case ErrorKind::Storage: return "Storage";
    case ErrorKind::Internal: return "Internal";
  }
  return "Internal";
}

}  // namespace

PayloadHash payload_hash_of(Payload payload) { return tolvarine_core::crypto::sha256(payload); }

std::string human_bytes(std::uint64_t count) {
  if (count < 1024) return std::to_string(count) + " bytes";
  // The unit is chosen before rounding, so 1048575 bytes reads "1024 KB" and not "1.0 MB".
  if (count < 1024 * 1024) return std::to_string(div_round_up(count, 1024)) + " KB";
  // The largest 64-bit count prints as "17592186044416.0 MB", 19 characters, so the buffer cannot
  // be outgrown.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(count) / 1048576.0);
  return buf;
}

std::string preview_of(std::string_view mime, Payload payload) {
  namespace format = tolvarine_core::format;
  if (mime == kMimePng) {
    if (auto preview = png_preview(payload)) return *preview;
    return generic_preview(mime, payload);
  }
  if (mime == kMimeText) return text_preview(payload);
  if (mime == kMimeFile) {
    // A single file is measured by its decoded body and shown in KB whatever its size: 1 byte
    // reads "1 KB" and an empty file "0 KB". The sets below use the size recorded in each entry
    // and go through human_bytes instead.
    auto file = format::decode_file_payload(payload);
    if (!file) return "[file]";
    return "[file] " + file->meta.name + " (" +
           std::to_string(div_round_up(file->body.size(), 1024)) + " KB)";
  }
  if (mime == kMimeFiles) {
    auto files = format::decode_files_payload(payload);
    if (!files || files->empty()) return "[files]";
    if (files->size() == 1) {
      const auto& entry = files->front().first;
      return "[file] " + entry.name + " (" + human_bytes(entry.size) + ")";
    }
    // The sizes are summed exactly and rounded once, so the rounding of single files does not add
    // up.
    std::uint64_t total = 0;
    for (const auto& [entry, bytes] : *files) total += entry.size;
    return "[" + std::to_string(files->size()) + " files] " + human_bytes(total);
  }
  return generic_preview(mime, payload);
}

void push_history(Shared& shared, HistoryEntry entry, Payload payload, std::uint64_t limit) {
  // The id is taken before the lock, so when two threads push at once the list order may differ
  // from the id order.
  entry.id = shared.next_entry_id.fetch_add(1);
  if (!entry.thumb && entry.mime == kMimePng) {
    // A payload that yields no thumbnail is still listed, just without one.
    if (auto thumb = imaging::thumbnail_png(as_text(payload), kThumbSide)) {
      entry.thumb = base::base64_encode(
          {reinterpret_cast<const std::uint8_t*>(thumb->data()), thumb->size()});
    }
  }
  entry.payload_hash = payload_hash_of(payload);

  // A copy made under the lock for use after it: once the lock is released, another thread may
  // change or erase the entry in the list.
  std::optional<HistoryEntry> announce;
  const bool web_wants = shared.web && shared.web->wants_events();
  shared.history.with([&](std::deque<HistoryEntry>& list) {
    auto same = [&](const HistoryEntry& e) {
      return e.mime == entry.mime && e.payload_hash == entry.payload_hash;
    };
    if (auto old = std::find_if(list.begin(), list.end(), same); old != list.end()) {
      // Pins are or-ed, so copying a pinned clip again does not unpin it. This has to happen
      // before the erase below, which invalidates `old`.
      entry.pinned = entry.pinned || old->pinned;
      if (entry.name.empty()) entry.name = old->name;
    }
    // Must come before the move, because `same` compares with `entry` by reference and a
    // moved-from entry no longer has dependable strings.
    std::erase_if(list, same);
    list.push_front(std::move(entry));

    auto unpinned = static_cast<std::uint64_t>(
        std::count_if(list.begin(), list.end(), [](const HistoryEntry& e) { return !e.pinned; }));
    // Walks from the back, where the oldest entries are. With limit 3 and u3 u2 u1 u0 p1, where
    // only p1 is pinned, it steps over p1 and erases u0, which brings the count from 4 to 3 and
    // ends the loop. erase returns the element behind the gap, so the next --it lands on the one
    // before it.
    for (auto it = list.end(); unpinned > limit && it != list.begin();) {
      --it;
      if (it->pinned) continue;
      it = list.erase(it);
      --unpinned;
    }

    // Sensitive and local-only clips never reach a browser.
    const HistoryEntry& front = list.front();
    if (web_wants && !front.name.empty() && !front.sensitive && !front.local_only) {
      announce = front;
    }
  });
  // Counted after the list has changed, so a reader that sees the new count and then takes the
  // list finds the change in it.
  shared.history_changes.fetch_add(1);
  if (announce) shared.web->clip_added(*announce, payload);
}

tolvarine_core::Result<void> prune_history(history::HistoryStore& db, Shared& shared,
                                           const PruneBounds& bounds) {
  // If the database fails, the list and the change counter stay as they were.
  auto outcome = db.prune_bounded(bounds);
  if (!outcome) return tolvarine_core::Unexpected(std::move(outcome.error()));
  if (outcome->deleted.empty()) return {};
  const std::set<std::string, std::less<>> gone(outcome->deleted.begin(), outcome->deleted.end());
  const bool changed = shared.history.with([&](std::deque<HistoryEntry>& list) {
    // An entry without a name cannot be matched to a database row, so it stays.
    return std::erase_if(list, [&](const HistoryEntry& e) {
             return !e.name.empty() && gone.contains(e.name);
           }) > 0;
  });
  if (!changed) return {};
  shared.history_changes.fetch_add(1);
  if (shared.web) {
    // Sends every deleted name, including those that were not in the list.
    for (const auto& name : outcome->deleted) shared.web->clip_removed(name);
  }
  return {};
}

PruneBounds prune_bounds(std::uint64_t history_limit, std::uint64_t media_budget,
                         std::uint64_t media_max_age_ms, std::uint64_t text_max_age_ms,
                         std::uint64_t sensitive_ttl_ms, const base::Clock& clock) {
  // The values are matched to the members by position, and since they share one integer type, a
  // swapped pair would compile without complaint.
  return PruneBounds{history_limit,   media_budget,     media_max_age_ms,
                     text_max_age_ms, sensitive_ttl_ms, clock.now_ms()};
}

std::optional<std::string> existing_name_for(const Shared& shared, std::string_view mime,
                                             Payload payload) {
  const PayloadHash hash = payload_hash_of(payload);
  return shared.history.with([&](const std::deque<HistoryEntry>& list) -> std::optional<std::string> {
    // push_history puts new entries in front, so the first match is the newest. Unnamed matches
    // are passed over in favour of an older one with a name.
    for (const auto& e : list) {
      if (e.mime == mime && e.payload_hash == hash && !e.name.empty()) return e.name;
    }
    return std::nullopt;
  });
}

void push_arrival(Locked<std::deque<ArrivalEntry>>& arrivals, ArrivalEntry entry) {
  // Append and trim share one lock, so no reader sees the queue above its limit.
  arrivals.with([&](std::deque<ArrivalEntry>& queue) {
    queue.push_back(std::move(entry));
    while (queue.size() > kMaxArrivals) queue.pop_front();
  });
}

void set_error_kind(Shared& shared, std::string message, ErrorKind kind,
                    const base::Clock& clock) {
  // The fixed order: last error, then kind, so readers of both never see a torn pair.
  shared.last_error.with([&](std::optional<std::string>& last) {
    last = std::move(message);
    shared.last_error_kind.set(kind);
    // Zero means "no error" to clear_error, so a clock standing at the epoch is stored as 1.
    shared.last_error_at_ms.store(std::max<std::uint64_t>(clock.now_ms(), 1));
  });
}

void clear_error(Shared& shared, const base::Clock& clock) {
  const std::uint64_t now = clock.now_ms();
  const std::uint64_t at = shared.last_error_at_ms.load();
  // The error stays at an age of 5,999 ms and goes at 6,000. A clock that was set back counts as
  // age 0; a plain unsigned subtraction would wrap to a huge age and clear the error at once.
  if (at != 0 && (now <= at ? 0 : now - at) < kErrorHoldMs) return;
  shared.last_error.with([&](std::optional<std::string>& last) {
    last.reset();
    shared.last_error_kind.set(std::nullopt);
    shared.last_error_at_ms.store(0);
  });
}

void record_error(Shared& shared, std::string_view context, std::string_view detail,
                  const base::Clock& clock) {
  log::log("error: " + std::string(context) + ": " + std::string(detail));
  // Plain text carries no kind, so errors recorded this way count as Internal.
  set_error_kind(shared, humanize_sync_error(context, detail), ErrorKind::Internal, clock);
}

void record_core_error(Shared& shared, std::string_view context,
                       const tolvarine_core::Error& error, const base::Clock& clock) {
  const std::string text = error.user_message();
  log::log("error: " + std::string(context) + ": " + text);
  log::debug(std::string(context) + " failed: kind=" + std::string(capitalized_kind(error.kind())) +
             " retryable=" + (error.retryable() ? "true" : "false"));
  // The kind is kept as the error reports it; only the wording shown is chosen from the text.
  set_error_kind(shared, humanize_sync_error(context, text), error.kind(), clock);
}

std::string humanize_sync_error(std::string_view context, std::string_view detail) {
  std::string lower(detail);
  // Only ASCII letters are folded, independent of the locale, so the needles below must be written
  // in lower case.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The first matching rule wins: "permission denied (os error 2)" is reported as a permission
  // problem, not as a missing folder.
  if (has_os_error(lower, "os error 81") || contains(lower, "need authenticator")) {
    return "Can't read your sync folder: your cloud app's sign-in (for example Nextcloud) has "
           "expired. Open that app, or System Settings, and sign in again -- syncing resumes on "
           "its own once it is fixed.";
  }
  if (has_os_error(lower, "os error 13") || contains(lower, "permission denied")) {
    return "Can't read your sync folder: permission was denied. Make sure the folder still "
           "exists and this app is allowed to open it.";
  }
  // ESTALE: the path now names another folder than the one opened (moved, or made anew).
  if (has_os_error(lower, "os error 2") || has_os_error(lower, "os error 116") ||
      contains(lower, "no such file")) {
    return "Your sync folder is missing: it may have moved, or your cloud app is not running. "
           "Re-pick the folder in Settings if it moved.";
  }
  if (contains(lower, "held by another party") || contains(lower, "clipboard occupied")) {
    return "Another app is holding the clipboard, so Tolvarine could not write to it (a "
           "remote-desktop session, Office, or a clipboard manager are the usual causes). The "
           "clip is safe in your history -- click it to copy.";
  }
  // Uses the original detail, since the lowered copy serves only for matching.
  return "Sync problem while " + std::string(context) + ": " + std::string(detail);
}

nlohmann::ordered_json to_json(const HistoryEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["ts"] = e.ts;
  j["device"] = e.device;
  j["mime"] = e.mime;
  j["preview"] = e.preview;
  j["saved"] = e.saved;
  // An absent value is written as null, so the key is there either way. The explicit JSON type
  // gives both branches a common type.
  j["saved_path"] = e.saved_path ? nlohmann::ordered_json(*e.saved_path) : nullptr;
  j["pinned"] = e.pinned;
  j["thumb"] = e.thumb ? nlohmann::ordered_json(*e.thumb) : nullptr;
  return j;
}

nlohmann::ordered_json to_json(const ArrivalEntry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.name;
  j["path"] = e.path;
  return j;
}

void log_history_failure(std::string_view what, const tolvarine_core::Result<void>& done) {
  if (!done) {
    log::log("warn: history: could not " + std::string(what) + ": " +
             done.error().user_message());
  }
}

}  // namespace tolvarine_desktop::sync_loop
