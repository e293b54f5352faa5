#include "sync_loop/capture.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "foundation/crypto.hpp"
#include "foundation/file_payload.hpp"
#include "imaging/imaging.hpp"
#include "platform/clip_sensitive.hpp"
#include "sync_loop/file_band.hpp"
#include "sync_loop/ignore_patterns.hpp"
#include "sync_loop/publish.hpp"
#include "sync_loop/recent.hpp"
#include "sync_loop/record.hpp"

namespace tolvarine_desktop::sync_loop {

namespace imaging = tolvarine_core::imaging;
namespace log = tolvarine_core::base::log;
namespace engine = tolvarine_core::engine;
namespace crypto = tolvarine_core::crypto;
using tolvarine_core::Result;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint64_t elapsed_ms(const tolvarine_core::base::Clock& clock,
                         tolvarine_core::base::MonoTime since) {
  const auto d = clock.monotonic() - since;
  return d.count() <= 0 ? 0
                        : static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string too_large_text(const engine::Skipped& s) {
  return std::to_string(s.size) + " bytes exceeds the " + std::to_string(s.cap) + " byte limit";
}

// Whole components, so "/m/materialized2/x" is not inside "/m/materialized".
bool inside(const std::filesystem::path& file, const std::filesystem::path& dir) {
  auto f = file.begin();
  std::size_t matched = 0;
  for (const auto& part : dir) {
    if (part.empty()) continue;  // a trailing separator
    while (f != file.end() && f->empty()) ++f;
    if (f == file.end() || *f != part) return false;
    ++f;
    ++matched;
  }
  if (matched == 0) return false;
  for (; f != file.end(); ++f)
    if (!f->empty()) return true;
  return false;
}

std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

bool matches_ignore_pattern(Shared& shared, std::string_view text) {
  // A copy of the shared list, so the match never holds the lock a command waits for.
  const IgnorePatterns patterns = shared.ignore_patterns();
  return text_matches_ignore(text, patterns);
}

std::string_view mode_name(SensitiveMode m) {
  return m == SensitiveMode::LocalOnly ? "local_only" : m == SensitiveMode::Sync ? "sync" : "off";
}

struct Candidate {
  std::string mime;
  std::string payload;
};

class Step {
 public:
  Step(LoopContext& ctx, CaptureState& state, std::uint64_t tick)
      : ctx_(ctx), state_(state), tick_(tick) {}

  CaptureTick run() {
    take_suppressed();
    if (ctx_.clipboard.owns_selection()) {
      // What we wrote ourselves: an applied clip, put back or materialized files.
      if (tick_ % 2 == 0) forget_selection();
      return out_;
    }
    count_ = ctx_.clipboard.change_count();
    state_.looked_at = count_;
    std::optional<Candidate> cand = text();
    if (hung_) return out_;
    if (!cand && !text_present_ && tick_ % 2 == 0 && !ctx_.engine.text_only()) cand = image();
    if (cand) {
      commit(std::move(*cand));
      return out_;
    }
    // A text on the clipboard, new or not, is what the clipboard holds: no files to look for.
    if (tick_ % 2 == 0 && !text_present_ && !hung_) file_selection();
    return out_;
  }

 private:
  // Read again only after a change event, at the periodic recheck, or every time when the
  // clipboard cannot report changes (a count of 0).
  bool fresh(const std::optional<std::uint64_t>& seen_at) const {
    return tick_ % kRecheckTicks == 0 || count_ == 0 || !seen_at || *seen_at != count_;
  }

  // A failed read counts as nothing of that kind. An owner that never answers is worth telling
  // the user (copies from that program cannot sync); once per change, as reads are.
  void read_failed(const tolvarine_core::Error& e, std::string_view kind) {
    if (e.is_io(tolvarine_core::error::IoKind::TimedOut)) {
      // The same owner would stall the next kind too: ask it nothing more until it changes.
      hung_ = true;
      state_.text_seen_at = state_.image_seen_at = state_.files_seen_at = count_;
      record_error(ctx_.shared, "read the clipboard",
                   "the program holding the clipboard did not hand over its " + std::string(kind) +
                       " in time",
                   ctx_.clock);
      return;
    }
    log::debug("clipboard: " + std::string(kind) + " not read: " + e.user_message());
  }

  void take_suppressed() {
    auto copy = take_suppressed_copy(ctx_.shared);
    if (!copy) return;
    log::debug("clipboard: suppressing capture of an app-initiated copy (" +
               std::to_string(copy->size()) + " bytes)");
    ctx_.engine.set_last_applied(engine::hash(*copy), ctx_.clock.now_ms());
  }

  std::optional<Candidate> text() {
    if (!fresh(state_.text_seen_at)) {
      text_present_ = state_.last_text_hash.has_value();
      return std::nullopt;
    }
    const auto before = state_.text_seen_at;
    auto read = ctx_.clipboard.read_text();
    state_.text_seen_at = count_;
    if (!read) {
      read_failed(read.error(), "text");
      state_.last_text_hash.reset();
      text_present_ = false;
      return std::nullopt;
    }
    if (!*read || (*read)->empty()) {
      state_.last_text_hash.reset();
      text_present_ = false;
      return std::nullopt;
    }
    text_present_ = true;
    const PayloadHash h = engine::hash(bytes_of(**read));
    // Unchanged bytes are news only when the clipboard was taken anew in between.
    const bool recopy = count_ != 0 && before && *before != count_;
    const bool changed = state_.last_text_hash != h;
    state_.last_text_hash = h;
    if (!changed && !recopy) return std::nullopt;
    return Candidate{std::string(kMimeText), std::move(**read)};
  }

  std::optional<Candidate> image() {
    if (!fresh(state_.image_seen_at)) return std::nullopt;
    auto read = ctx_.clipboard.read_png();
    state_.image_seen_at = count_;
    if (!read) {
      read_failed(read.error(), "image");
      return std::nullopt;
    }
    if (!*read) {
      state_.last_png_hash.reset();
      return std::nullopt;
    }
    const std::string& png = **read;
    const PayloadHash raw = crypto::sha256(std::string_view(png));
    if (state_.last_png_hash == raw) return std::nullopt;
    state_.last_png_hash = raw;
    auto rgba = imaging::png_to_rgba(png);
    if (!rgba) {
      record_core_error(ctx_.shared, "decode clipboard image", rgba.error(), ctx_.clock);
      return std::nullopt;
    }
    auto sig = image_sig(rgba->width, rgba->height, rgba->pixels);
    if (!sig) {
      record_core_error(ctx_.shared, "read clipboard image", sig.error(), ctx_.clock);
      return std::nullopt;
    }
    if (state_.last_image_sig == *sig) return std::nullopt;
    // Kept before encoding, so an image that does not encode is not tried again while it stays.
    state_.last_image_sig = *sig;
    const auto start = ctx_.clock.monotonic();
    auto encoded = imaging::rgba_to_png(rgba->width, rgba->height, rgba->pixels);
    const auto took = elapsed_ms(ctx_.clock, start);
    if (!encoded) {
      record_core_error(ctx_.shared, "encode image", encoded.error(), ctx_.clock);
      return std::nullopt;
    }
    if (took >= kSlowEncodeMs)
      log::log("clipboard timing: PNG encode took " + std::to_string(took) + " ms");
    return Candidate{std::string(kMimePng), std::move(*encoded)};
  }

  void commit(Candidate cand) {
    bool sensitive = false;
    bool local_only = false;
    const bool marked =
        state_.is_sensitive
            ? state_.is_sensitive()
            : platform::clipboard_is_sensitive([](std::string_view l) { log::log(l); });
    if (marked) {
      const SensitiveMode mode = ctx_.shared.sensitive_mode();
      if (mode == SensitiveMode::Off) {
        log::log("skipped sensitive clip (marked concealed/transient)");
        return;
      }
      log::log("capturing a sensitive clip (mode " + std::string(mode_name(mode)) + ")");
      sensitive = true;
      local_only = mode == SensitiveMode::LocalOnly;
    }
    if (cand.mime == kMimeText && matches_ignore_pattern(ctx_.shared, cand.payload)) {
      log::log("skipped clip matching an ignore pattern");
      return;
    }
    const auto start = ctx_.clock.monotonic();
    auto outcome = commit_local_capture(ctx_, cand.mime, bytes_of(cand.payload),
                                        ctx_.clock.now_ms(), sensitive, local_only);
    const auto took = elapsed_ms(ctx_.clock, start);
    out_.reached_engine = true;
    if (!outcome) {
      record_core_error(ctx_.shared, "capture", outcome.error(), ctx_.clock);
    } else if (const auto* c = std::get_if<engine::Captured>(&*outcome)) {
      out_.captured = true;
      log::log("captured " + cand.mime + " clip " + c->name + " (local commit " +
               std::to_string(took) + " ms)");
    } else if (const auto& s = std::get<engine::Skipped>(*outcome);
               s.reason == engine::SkipReason::TooLarge) {
      record_error(ctx_.shared, "clip skipped", too_large_text(s), ctx_.clock);
    }
    // A text or image took the clipboard's place: the same files copied again are news.
    forget_selection();
  }

  void forget_selection() {
    state_.files_seen_at.reset();
    state_.materialized_logged = false;
    if (state_.last_files.empty()) return;
    state_.last_files.clear();
    ctx_.shared.clipboard_files.set({});
  }

  void file_selection() {
    if (!fresh(state_.files_seen_at)) return;
    auto read = ctx_.clipboard.read_files();
    state_.files_seen_at = count_;
    if (!read) read_failed(read.error(), "file list");
    std::vector<platform::ClipboardFile> raw;
    if (read && *read) raw = std::move(**read);
    const bool raw_empty = raw.empty();
    auto files = capture_candidates(std::move(raw), ctx_.materialized_dir);
    if (raw_empty) {
      state_.materialized_logged = false;
    } else if (files.empty()) {
      if (!state_.materialized_logged)
        log::log("ignoring a clipboard file selection this app materialized");
      state_.materialized_logged = true;
    } else {
      state_.materialized_logged = false;
    }
    if (files == state_.last_files) return;
    state_.last_files = files;
    out_.new_selection = !files.empty();
    ctx_.shared.clipboard_files.set(files);
    if (files.empty()) return;
    decide(files);
  }

  void decide(const std::vector<platform::ClipboardFile>& files) {
    const auto decided = decide_file_clip(files, ctx_.engine.max_clip_bytes());
    if (const auto* a = std::get_if<decision::Automatic>(&decided)) {
      if (capture_file_set(ctx_, a->files)) out_.captured = true;
    } else if (const auto* n = std::get_if<decision::NeedsApproval>(&decided)) {
      log::log("file selection (" + std::to_string(n->total) +
               " bytes) needs approval to sync automatically");
    } else if (const auto* r = std::get_if<decision::Refused>(&decided)) {
      // The count-aware message: 257 tiny files are refused for their number, not their size.
      record_error(ctx_.shared, "file selection too large to sync automatically",
                   file_clip_reject_message(files.size(), r->total, r->hard_bytes), ctx_.clock);
    } else if (const auto* u = std::get_if<decision::UnsafeNames>(&decided)) {
      record_error(ctx_.shared, "file selection not synced",
                   file_clip_unsafe_name_message(u->count), ctx_.clock);
    }
  }

  LoopContext& ctx_;
  CaptureState& state_;
  const std::uint64_t tick_;
  std::uint64_t count_ = 0;
  bool text_present_ = false;
  bool hung_ = false;
  CaptureTick out_;
};

}  // namespace

Result<ImageSig> image_sig(std::uint64_t width, std::uint64_t height, std::string_view rgba) {
  std::uint8_t le[16];
  for (int i = 0; i < 8; ++i) {
    le[i] = static_cast<std::uint8_t>(width >> (8 * i));
    le[8 + i] = static_cast<std::uint8_t>(height >> (8 * i));
  }
  crypto::Sha256 h;
  h.update(crypto::ByteView(le, sizeof le));
  h.update(rgba);
  return h.finish();
}

void suppress_local_copy(Shared& shared, std::span<const std::uint8_t> bytes) {
  shared.suppressed_copy.set(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::optional<std::vector<std::uint8_t>> take_suppressed_copy(Shared& shared) {
  return shared.suppressed_copy.take();
}

std::vector<platform::ClipboardFile> capture_candidates(
    std::vector<platform::ClipboardFile> files,
    const std::optional<std::filesystem::path>& materialized_dir) {
  if (!materialized_dir || files.empty()) return files;
  const auto dir = canonical_or_same(*materialized_dir);
  for (const auto& f : files) {
    const std::filesystem::path p(f.path);
    if (inside(canonical_or_same(p), dir) || inside(p, *materialized_dir)) return {};
  }
  return files;
}

void note_applied_image(CaptureState& state, std::uint32_t width, std::uint32_t height,
                        std::string_view rgba) {
  // Unhashed, the image is not known as applied and may come back as a copy: harmless.
  if (auto sig = image_sig(width, height, rgba)) state.last_image_sig = *sig;
}

bool capture_file_set(LoopContext& ctx, const DecidedFiles& files) {
  if (files.empty()) return false;
  std::vector<std::pair<tolvarine_core::format::FileEntry, std::span<const std::uint8_t>>> in;
  for (const auto& [entry, bytes] : files) in.emplace_back(entry, bytes);
  auto payload = tolvarine_core::format::encode_files_payload(in);
  if (!payload) {
    record_core_error(ctx.shared, "encode file selection", payload.error(), ctx.clock);
    return false;
  }
  auto outcome = commit_local_capture(ctx, kMimeFiles, *payload, ctx.clock.now_ms(), false, false);
  if (!outcome) {
    record_core_error(ctx.shared, "capture file selection", outcome.error(), ctx.clock);
    return false;
  }
  if (const auto* c = std::get_if<engine::Captured>(&*outcome)) {
    log::log("captured file selection clip " + c->name + " (" + std::to_string(files.size()) +
             " files, " + std::to_string(c->bytes.size()) + " bytes)");
    return true;
  }
  if (const auto& s = std::get<engine::Skipped>(*outcome); s.reason == engine::SkipReason::TooLarge)
    record_error(ctx.shared, "file selection skipped", too_large_text(s), ctx.clock);
  return false;
}

bool copy_unseen(const CaptureState& state, const Clipboard& clipboard) {
  if (!state.looked_at || clipboard.owns_selection()) return false;
  const std::uint64_t now = clipboard.change_count();
  return now != 0 && now != *state.looked_at;  // 0: the clipboard cannot tell
}

CaptureTick capture_step(LoopContext& ctx, CaptureState& state, std::uint64_t tick) {
  return Step(ctx, state, tick).run();
}

Result<engine::CaptureOutcome> commit_local_capture(LoopContext& ctx, std::string_view mime,
                                                    std::span<const std::uint8_t> payload,
                                                    std::uint64_t now_ms, bool sensitive,
                                                    bool local_only) {
  // Out to the peers and the medium while the store syncs the clip, not after.
  bool handed = false;
  const engine::HandOut hand_out = [&](const engine::Captured& c) {
    handed = true;
    publish_clip(ctx, c.name, c.bytes, local_only);
  };
  TVR_TRY(engine::CaptureOutcome outcome,
          ctx.engine.capture_impl(mime, payload, now_ms, sensitive, local_only, hand_out));
  const auto* captured = std::get_if<engine::Captured>(&outcome);
  if (captured == nullptr) return outcome;
  if (ctx.usage != nullptr)
    ctx.usage->record("clipboard", ctx.transport, "out", captured->bytes.size());
  if (!handed) publish_clip(ctx, captured->name, captured->bytes, local_only);
  const std::string_view raw(reinterpret_cast<const char*>(captured->bytes.data()),
                             captured->bytes.size());
  ClipRecord record;
  record.name = captured->name;
  record.ts = now_ms;
  record.device = ctx.device_id;
  record.mime = mime;
  record.payload = payload;
  record.stored = raw;
  record.sensitive = sensitive;
  record.local_only = local_only;
  record_clip(ctx, std::move(record), RecordStore{Prune::WhenStored, FailureLog::Error});
  ctx.engine.free_dropped_records();
  return outcome;
}

}  // namespace tolvarine_desktop::sync_loop
