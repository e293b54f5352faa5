// The capture step of each tick: what the user copied (text first, else an image, else a file
// selection) becomes at most one clip of this device. Only content that changed since the last
// text or image seen or applied is handed to the engine, and the same bytes again only when the
// clipboard's change events show a real re-copy; while our own owner holds the clipboard there
// is nothing to capture. Failures are shown in the loop's error state; the step never ends the
// loop. The sync thread only, except `suppress_local_copy` (any thread).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clip_files.hpp"
#include "sync/engine.hpp"
#include "sync_loop/file_band.hpp"
#include "sync_loop/loop_context.hpp"
#include "sync_loop/records.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::sync_loop {

using ImageSig = std::array<std::uint8_t, 32>;

// Clipboard contents are looked at again this often even without a change event, in case an
// owner swaps what it serves without taking the clipboard anew.
inline constexpr std::uint64_t kRecheckTicks = 120;
inline constexpr std::uint64_t kSlowEncodeMs = 100;

// What the step remembers between ticks; the loop owns one, created empty at its start.
struct CaptureState {
  std::optional<ImageSig> last_image_sig;     // the image last seen or applied
  std::optional<PayloadHash> last_text_hash;  // the text last seen
  std::optional<PayloadHash> last_png_hash;   // the raw PNG last read (skips decoding it again)
  // The clipboard's change count when each kind was last read; nothing: read on the next look.
  std::optional<std::uint64_t> text_seen_at, image_seen_at, files_seen_at;
  // The change count the last step found; a higher one is a copy no step has looked at yet.
  std::optional<std::uint64_t> looked_at;
  std::vector<platform::ClipboardFile> last_files;  // the selection handled last
  bool materialized_logged = false;
  // Whether what the clipboard holds now is marked as a password; empty: the session's probe.
  std::function<bool()> is_sensitive;
};

// Whether another program copied since the last step looked: a received clip applied now
// would overwrite that copy before it was ever captured.
bool copy_unseen(const CaptureState& state, const Clipboard& clipboard);

// What one tick's capture did, for the pending-apply step and the loop.
struct CaptureTick {
  bool reached_engine = false;  // a text or image candidate was committed, whatever the outcome
  bool captured = false;        // a new clip of this device was made (text, image or files)
  bool new_selection = false;   // a changed, non-empty file selection was seen
};

// SHA-256 over width (u64 LE), height (u64 LE) and the RGBA bytes as read; fails only when the
// hash library does.
tolvarine_core::Result<ImageSig> image_sig(std::uint64_t width, std::uint64_t height,
                                           std::string_view rgba);

// For features that write text to the clipboard for the user (a pairing code, diagnostics):
// the next tick tells the engine it was just applied, so it is not captured.
void suppress_local_copy(Shared& shared, std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> take_suppressed_copy(Shared& shared);

// Empty when any file lies inside the folder of files this program put on the clipboard
// (compared by whole path components, canonical and as written); otherwise `files` unchanged.
std::vector<platform::ClipboardFile> capture_candidates(
    std::vector<platform::ClipboardFile> files,
    const std::optional<std::filesystem::path>& materialized_dir);

// Apply wrote this image to the clipboard: it is not to come back as a capture.
void note_applied_image(CaptureState& state, std::uint32_t width, std::uint32_t height,
                        std::string_view rgba);

// One tick's capture: the suppressed copy, text every tick, an image on even ticks (not in
// text-only mode) when there was no text, and the file selection on even ticks when no
// candidate reached the engine.
CaptureTick capture_step(LoopContext& ctx, CaptureState& state, std::uint64_t tick);

// A decided (or approved) file selection as one files clip, captured like a copied text; the
// failures go to the error state. True when a clip was made.
bool capture_file_set(LoopContext& ctx, const DecidedFiles& files);

// Seals one candidate through the engine and, when it was captured, counts, publishes, stores
// and lists it. It is published as soon as the engine hands it out, while the engine's store
// syncs it. The engine's error or skip is returned as it is, and nothing else happens.
tolvarine_core::Result<tolvarine_core::engine::CaptureOutcome> commit_local_capture(
    LoopContext& ctx, std::string_view mime, std::span<const std::uint8_t> payload,
    std::uint64_t now_ms, bool sensitive, bool local_only);

}  // namespace tolvarine_desktop::sync_loop
