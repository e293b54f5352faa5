// Engine construction, the local store and capture. Poll and ingest are in engine_poll.cpp.
#include "foundation/clip_name.hpp"
#include "sync/engine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "foundation/device.hpp"

namespace tolvarine_core::engine {
namespace {

// A clock that went backwards counts as no time at all, so the content stays inside the window.
bool within_window(const std::optional<crypto::Digest>& last_hash,
                   const std::optional<std::uint64_t>& last_at, const crypto::Digest& h,
                   std::uint64_t now) {
  // Both the hash and the time must be known: before the first capture or applied clip nothing can
  // be a repeat.
  if (!last_hash || !last_at || *last_hash != h) return false;
  // Both times are unsigned, so a plain subtraction with an earlier `now` would wrap to a huge age
  // and let the repeat through.
  const std::uint64_t age = now > *last_at ? now - *last_at : 0;
  // The limit is inclusive: with the last clip at 1,000,000, the same content at 1,300,000 is
  // still a repeat and at 1,300,001 it is a new clip.
  return age <= kRepeatWindowMs;
}

}  // namespace

std::string Skipped::debug_text() const {
  switch (reason) {
    case SkipReason::Paused: return "Paused";
    case SkipReason::Duplicate: return "Duplicate";
    case SkipReason::JustApplied: return "JustApplied";
    case SkipReason::TextOnlyMode: return "TextOnlyMode";
    // Doubled braces are fmt's escape for literal ones.
    case SkipReason::TooLarge: return fmt::format("TooLarge {{ size: {}, cap: {} }}", size, cap);
  }
  // Reached only when `reason` holds a value outside the enum; the switch has no default, so a
  // compiler can warn about an enumerator added later.
  return "Paused";
}

// The content type is not hashed, so the same bytes offered under another type within the window
// count as a repeat.
crypto::Digest hash(std::span<const std::uint8_t> payload) { return crypto::sha256(payload); }

SyncEngine::SyncEngine(std::unique_ptr<backend::SyncBackend> backend, crypto::VaultKeys keys,
                       std::string device_id, EngineOptions options, base::Clock& clock,
                       base::RandomSource& random)
    : backend_(std::move(backend)),
      keys_(std::move(keys)),
      device_id_(std::move(device_id)),
      max_clip_bytes_(options.max_clip_bytes),
      history_limit_(options.history_limit),
      text_only_(options.text_only),
      paused_(options.paused),
      clock_(&clock),
      random_(random),
      record_error_([](std::string_view context, std::string_view message) {
        base::log::log(fmt::format("error: {}: {}", context, message));
      }) {}

std::unique_ptr<SyncEngine> SyncEngine::new_with_keys(std::unique_ptr<backend::SyncBackend> backend,
                                                      crypto::VaultKeys keys, std::string device_id,
                                                      EngineOptions options, base::Clock& clock,
                                                      base::RandomSource& random) {
  // The constructor is private, which `std::make_unique` cannot reach, hence the plain `new`.
  return std::unique_ptr<SyncEngine>(new SyncEngine(std::move(backend), std::move(keys),
                                                    std::move(device_id), options, clock, random));
}

// The engine and its store each keep a clock, so both are switched in one hold of the lock. A
// store still being opened gets the new clock at the end of `enable_local_store`.
void SyncEngine::set_clock(base::Clock& clock) {
  std::lock_guard lock(mu_);
  clock_ = &clock;
  if (store_) store_->set_clock(clock);
}

// The highest sequence number this device is known to have published: its own watermark file
// (checked under every key we hold, since it may predate a re-key) and, when asked, the headers
// of its own clips in the medium. Read failures only make the answer less complete.
std::uint64_t SyncEngine::published_seq_floor(bool scan_clips) {
  std::uint64_t floor = 0;
  if (auto marks = backend_->list_watermarks()) {
    // The pointers stay valid without the lock because `keys_` is const for the engine's life.
    std::vector<const crypto::Key*> candidates{&keys_.current};
    for (const auto& [epoch, key] : keys_.history) candidates.push_back(&key);
    for (const backend::Watermark& w : *marks) {
      if (w.device_id != device_id_) continue;
      for (const crypto::Key* key : candidates) {
        auto payload = watermark::verify_and_parse(crypto::auth_key(*key), w.bytes);
        // The device id inside the verified payload must match as well: devices share the vault's
        // keys, so a valid MAC alone does not show that the number is this device's.
        if (payload && payload->device_id == device_id_) {
          floor = std::max(floor, payload->watermark);
          break;
        }
      }
    }
  } else {
    base::log::log(fmt::format("warn: sync: cannot read watermarks at store start: {}",
                               marks.error().user_message()));
  }
  if (!scan_clips) return floor;
  auto names = backend_->list();
  if (!names) {
    base::log::log(fmt::format("warn: sync: cannot list clips at store start: {}",
                               names.error().user_message()));
    return floor;
  }
  for (const std::string& name : *names) {
    const auto parsed = format::parse_filename(name);
    if (!parsed || parsed->device_id != device_id_) continue;
    auto bytes = backend_->get(name);
    if (!bytes) continue;
    auto header = format::parse_header(*bytes);
    // A header that disagrees with its name is someone else's doing, not our number.
    if (!header || header->header.device_id != device_id_ ||
        header->header.created_at != parsed->value) {
      continue;
    }
    // The maximum is kept, not the last value: a watermark of 6 and own clips numbered 4, 9 and 7
    // give 9.
    floor = std::max(floor, header->header.seq);
  }
  return floor;
}

Result<void> SyncEngine::enable_local_store(const std::filesystem::path& dir,
                                            const base::WriteFaults* faults) {
  // Nothing here touches the engine's state until the store is in place, so the files and the
  // medium are read without the lock.
  const clip_store::ClipStoreAtRestKey current = clip_store::derive_at_rest_key(keys_.current);
  const base::Clock* clock = guarded(clock_);
  // Tries the old keys from the end of the history backwards and stops at the first that reseals
  // the store. If none fits, the store is still opened under the current key.
  for (auto it = keys_.history.rbegin(); it != keys_.history.rend(); ++it) {
    const clip_store::ClipStoreAtRestKey old_key = clip_store::derive_at_rest_key(it->second);
    auto moved = clip_store::reseal_store(dir, old_key, current, *clock, random_, faults);
    if (moved) break;
    // A decrypt failure only means that this key is not the one, so the next is tried. Another
    // error ends the call while the engine still has no new store.
    if (moved.error().code() != Case::Decrypt) return fail(std::move(moved).error());
  }
  TVR_TRY(clip_store::ClipStore store,
          clip_store::ClipStore::open(dir, current.clone(), *clock, random_, faults));

  // Reading every own clip from the medium is slow, so it is done only when the store's contents
  // did not come from reading its file.
  const bool lost = store.opened_from() != clip_store::OpenedFrom::Read;
  std::uint64_t floor = published_seq_floor(lost);
  const auto& own = store.version_vector().entries();
  if (auto entry = own.find(device_id_); entry != own.end()) {
    floor = std::max(floor, entry->second.highest);
  }
  // The sequence is only ever raised. With the store at 12, the watermark at 15 and the store's
  // own vector entry at 14, the floor becomes 15.
  if (floor > store.this_device_seq()) {
    base::log::log(fmt::format("sync: clip sequence continues at {} (store had {})", floor,
                               store.this_device_seq()));
    TVR_TRY_VOID(store.raise_sequence_floor(floor));
  }
  std::lock_guard lock(mu_);
  store.set_clock(*clock_);  // a clock set while the store was opening
  store_ = std::move(store);
  store_dir_ = dir;
  return {};
}

Result<CaptureOutcome> SyncEngine::capture_impl(std::string_view content_type,
                                                std::span<const std::uint8_t> payload,
                                                std::uint64_t now_ms, bool sensitive,
                                                bool local_only, const HandOut& hand_out) {
  std::unique_lock lock(mu_);
  // A write in flight may be this very content: it decides what this capture is.
  wait_for_store(lock);
  if (paused_) return CaptureOutcome{Skipped{SkipReason::Paused}};
  if (text_only_ && content_type != format::kTextContentType) {
    return CaptureOutcome{Skipped{SkipReason::TextOnlyMode}};
  }
  // A payload of exactly the limit passes. This check comes before the hash, so an oversized
  // payload is never hashed.
  if (payload.size() > max_clip_bytes_) {
    return CaptureOutcome{Skipped{SkipReason::TooLarge, payload.size(), max_clip_bytes_}};
  }
  const crypto::Digest h = hash(payload);
  // Checked before the duplicate test, so content that was both applied and captured recently is
  // reported as JustApplied.
  if (within_window(last_applied_hash_, last_applied_at_, h, now_ms)) {
    return CaptureOutcome{Skipped{SkipReason::JustApplied}};
  }
  // A skip does not renew the stored time: content captured at 0 and repeated at 200,000 is
  // captured again at 300,001. Only the last capture is compared, so A, B, A gives three clips.
  if (within_window(last_captured_hash_, last_captured_at_, h, now_ms)) {
    return CaptureOutcome{Skipped{SkipReason::Duplicate}};
  }
  TVR_TRY(format::ClipName clip_name, format::make_clip_name(now_ms, device_id_, random_));
  std::string name = clip_name.to_filename();
  std::uint64_t seq = 0;
  if (store_) {
    TVR_TRY(seq, store_->next_seq_candidate());
  } else {
    // The number is used up even if sealing or the medium write then fails; going back could give
    // it to two clips once captures overlap.
    seq = ++seq_;
  }
  TVR_TRY(
      std::vector<std::uint8_t> sealed,
      format::encode_clip_with_seq_at_epoch(keys_.current, device_id_, now_ms, seq, content_type,
                                            payload, sensitive, keys_.epoch, random_));
  const bool stored = store_.has_value();
  // With a store and a hand-out, the clip leaves between the writing of the store's files and
  // their sync. The other cases below finish the store write, if there is one, before the engine's
  // own state changes.
  if (stored && hand_out && !local_only) {
    clip_store::ClipRecord record{name, device_id_, now_ms, std::string(content_type), false,
                                  false, sealed};
    keep_flags(record);
    TVR_TRY(clip_store::ClipStore::Change change, store_->stage_capture(std::move(record), seq));
    // Settled before it leaves: its echo from the medium or a peer is this clip, and the same
    // content captured meanwhile waits for this write and is then a duplicate.
    const auto before_hash = std::exchange(last_captured_hash_, h);
    const auto before_at = std::exchange(last_captured_at_, now_ms);
    seen_.insert(name);
    Captured captured{std::move(name), std::move(sealed)};
    bool handed = false;
    // Runs without the lock. The change is marked to be kept before the clip goes out, since a
    // clip others may already have must not vanish from the store when the sync fails.
    auto wrote = write_store(lock, std::move(change), [&](clip_store::ClipStore::Change& c) {
      c.keep_on_failure();
      handed = true;
      hand_out(captured);
    });
    // Nothing left the device, so the capture is undone. The old values can be put back unchecked:
    // other captures wait for the store while this write is in flight, and the lock is held again
    // from its end.
    if (!wrote && !handed) {
      seen_.erase(captured.name);
      last_captured_hash_ = before_hash;
      last_captured_at_ = before_at;
      return fail(std::move(wrote).error());
    }
    if (!wrote) {
      // Copied under the lock and called after its release, so the recorder may itself use the
      // engine.
      const ErrorRecorder record_error = record_error_;
      lock.unlock();
      if (record_error) record_error("store captured clip", wrote.error().user_message());
    }
    return CaptureOutcome{std::move(captured)};
  }
  if (stored) {
    clip_store::ClipRecord record{name, device_id_, now_ms, std::string(content_type), false,
                                  false, sealed};
    keep_flags(record);
    TVR_TRY(clip_store::ClipStore::Change change, store_->stage_capture(std::move(record), seq));
    // A failure returns here before the last hash and `seen_` are touched, so the same content can
    // be captured again at once.
    TVR_TRY_VOID(write_store(lock, std::move(change)));
  }
  // Taken before the write below, so that the same content captured meanwhile on another
  // thread is a duplicate.
  const auto before_hash = std::exchange(last_captured_hash_, h);
  const auto before_at = std::exchange(last_captured_at_, now_ms);
  seen_.insert(name);
  if (stored || local_only) {
    // The names are taken under the lock, but the files are deleted after its release so that disk
    // work does not hold up other threads.
    const auto freed = take_freed_files();
    lock.unlock();
    clip_store::remove_files(freed);
    return CaptureOutcome{Captured{std::move(name), std::move(sealed)}};
  }

  lock.unlock();
  // Without a store nothing else keeps the clip: a failed write is a failed capture.
  if (auto put = backend_->put(name, sealed); !put) {
    lock.lock();
    seen_.erase(name);
    // Another capture may have run during the medium write. If B was captured while A's write was
    // failing, putting the older values back would forget B, so they return only while the last
    // capture is still this one.
    if (last_captured_hash_ == h && last_captured_at_ == now_ms) {
      last_captured_hash_ = before_hash;
      last_captured_at_ = before_at;
    }
    return fail(std::move(put).error());
  }
  return CaptureOutcome{Captured{std::move(name), std::move(sealed)}};
}

Result<void> SyncEngine::store_upsert(std::string_view name, std::string_view device,
                                      std::uint64_t ts, std::string_view mime,
                                      std::span<const std::uint8_t> tvr_bytes) {
  std::unique_lock lock(mu_);
  // Must come before the stored flags are read, or a write in flight could change them after they
  // were copied.
  wait_for_store(lock);
  return upsert_record(
      lock,
      clip_store::ClipRecord{std::string(name), std::string(device), ts, std::string(mime), false,
                             false, std::vector<std::uint8_t>(tvr_bytes.begin(), tvr_bytes.end())});
}

// Needs a store and the lock held. Without it, writing a clip again under its name would unpin it
// or bring a deleted one back.
void SyncEngine::keep_flags(clip_store::ClipRecord& record) const {
  if (const clip_store::StoredRecord* old = store_->find(record.id)) {
    record.pinned = old->pinned;
    record.tombstoned = old->tombstoned;
  }
}

void SyncEngine::free_dropped_records() {
  std::unique_lock lock(mu_);
  const auto freed = take_freed_files();
  lock.unlock();
  clip_store::remove_files(freed);
}

std::vector<std::filesystem::path> SyncEngine::take_freed_files() {
  return store_ ? store_->take_unnamed_files() : std::vector<std::filesystem::path>{};
}

Result<void> SyncEngine::upsert_record(std::unique_lock<std::mutex>& lock,
                                       clip_store::ClipRecord record) {
  if (!store_) return {};
  keep_flags(record);
  return write_store(lock, store_->stage_upsert(std::move(record)));
}

void SyncEngine::wait_for_store(std::unique_lock<std::mutex>& lock) {
  ++store_waiters_;
  // The wait releases the lock, so whatever a caller read from the engine before it may be out of
  // date afterwards.
  store_idle_.wait(lock, [this] { return !store_writing_; });
  --store_waiters_;
}

// Expects the caller to hold the lock, to have waited for the store and to have staged the change
// in that same hold. On return the lock is held again, whether the write succeeded or not.
Result<void> SyncEngine::write_store(
    std::unique_lock<std::mutex>& lock, clip_store::ClipStore::Change change,
    const std::function<void(clip_store::ClipStore::Change&)>& once_written) {
  // An empty change returns without letting go of the lock, and `once_written` is not run.
  if (change.empty()) return {};
  store_writing_ = true;
  // Hands the write on however this ends, with the lock held again.
  struct Slot {
    SyncEngine& engine;
    std::unique_lock<std::mutex>& lock;
    ~Slot() {
      // If a store call or the callback throws, the lock is still released at this point, and the
      // flag must not be changed without it.
      if (!lock.owns_lock()) lock.lock();
      engine.store_writing_ = false;
      engine.store_idle_.notify_all();
    }
  } slot{*this, lock};
  lock.unlock();
  // Only this thread touches the store's files now; its rows stay as readers know them.
  Result<void> wrote;
  if (once_written) {
    // When this fails the callback is never run, which is how `capture_impl` knows that the clip
    // was not handed out.
    wrote = store_->prepare(change);
    if (wrote) {
      once_written(change);
      wrote = store_->write(change);
    }
  } else {
    wrote = store_->write(change);
  }
  lock.lock();
  // Called after a failed write too, and before the slot clears `store_writing_`, so no waiter
  // stages a change from rows that are about to be replaced.
  store_->publish(std::move(change));
  return wrote;
}

// Hash and time change in one hold, so a capture never pairs the new hash with the old time.
// `capture_impl` uses them to skip the applied clip when the clipboard reports it back.
void SyncEngine::set_last_applied(const crypto::Digest& digest, std::uint64_t at_ms) {
  std::lock_guard lock(mu_);
  last_applied_hash_ = digest;
  last_applied_at_ = at_ms;
}

}  // namespace tolvarine_core::engine
