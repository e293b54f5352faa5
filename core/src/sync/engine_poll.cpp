// Poll and ingest: the other devices' watermarks, markers and clips, and clips that arrive by
// other roads. Names are settled (entered in `seen_`) only as the outcome is handed back, so a
// clip decoded in a poll is never lost to the caller.
#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "foundation/device.hpp"
#include "foundation/relstats.hpp"
#include "sync/engine.hpp"

namespace tolvarine_core::engine {
namespace {

using relstats::Counter;

constexpr std::string_view kDelSuffix = ".del";
constexpr std::string_view kPinSuffix = ".pin";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

void bump(std::uint32_t& n) {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

}  // namespace

void SyncEngine::read_watermarks(const crypto::Key& mac_key) {
  auto files = backend_->list_watermarks();
  if (!files) return;  // keep what the last poll believed
  version_vector::VersionVector vv;
  std::map<std::string, watermark::RecentMap> recent;
  for (const backend::Watermark& file : *files) {
    auto payload = watermark::verify_and_parse(mac_key, file.bytes);
    if (!payload || payload->device_id == device_id_) continue;
    const std::uint64_t known = remote_vv_.watermark(payload->device_id);
    if (payload->watermark > saturating_add(known, kMaxWatermarkRise)) continue;
    vv.observe_contiguous_watermark(payload->device_id, payload->watermark);
    watermark::RecentMap kept;
    for (auto& [seq, name] : payload->recent) {
      const auto parsed = format::parse_filename(name);
      if (parsed && parsed->device_id == payload->device_id) kept.emplace(seq, std::move(name));
    }
    watermark::bound_recent_map(kept, kRecentLimit);
    recent[payload->device_id] = std::move(kept);
  }
  remote_vv_ = std::move(vv);
  remote_recent_ = std::move(recent);
}

void SyncEngine::bound_seen_tombstones() {
  while (seen_tombstones_.size() > kMaxSeenTombstones) seen_tombstones_.erase(seen_tombstones_.begin());
}

void SyncEngine::note_placeholder_attempt(const std::string& name, std::uint32_t attempts,
                                          PollOutcome& out, std::vector<std::string>& settled) {
  const std::uint32_t b = attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
  if (b < kGiveUpAfterPolls) {
    relstats::add(Counter::folder_clip_truncated_retries);
    placeholder_attempts_[name] = b;
    return;
  }
  placeholder_attempts_.erase(name);
  decrypt_failed_size_.erase(name);
  bump(out.given_up);
  relstats::add(Counter::folder_clip_given_up);
  record_error_("sync", fmt::format("{} never materialized after {} polls; giving up", name, b));
  settled.push_back(name);
}

Result<PollOutcome> SyncEngine::poll() {
  PollOutcome out;
  if (paused_) return out;
  const crypto::Key mac_key = crypto::auth_key(keys_.current);

  // 1. Our own watermark; a failure here only delays what others learn.
  {
    const std::uint64_t w = store_ ? store_->this_device_seq() : seq_;
    const watermark::RecentMap r =
        store_ ? store_->recent_seq_names(device_id_, kRecentLimit) : watermark::RecentMap{};
    if (auto file = watermark::build(mac_key, device_id_, w, r, now(), vault_pub_)) {
      (void)backend_->put_watermark(device_id_, *file);
    }
  }
  // 2. The others' watermarks.
  read_watermarks(mac_key);

  // 3. The listing: the one read whose failure fails the poll.
  TVR_TRY(std::vector<std::string> names, backend_->list());

  // 4. Markers.
  std::set<std::string> tombs_now;
  std::set<std::string> pins_now;
  for (const std::string& name : names) {
    if (ends_with(name, kDelSuffix)) {
      std::string stem = name.substr(0, name.size() - kDelSuffix.size());
      tombs_now.insert(stem);
      if (seen_tombstones_.insert(stem).second) {
        out.tombstones.push_back(stem);
        if (!store_) continue;
        if (auto marked = store_->mark_tombstoned(stem); !marked) {
          // The caller never sees this outcome: forget these tombstones so that the next poll
          // reports them again (marking a stored tombstone twice writes nothing).
          for (const std::string& t : out.tombstones) seen_tombstones_.erase(t);
          return fail(std::move(marked).error());
        }
      }
    } else if (ends_with(name, kPinSuffix)) {
      pins_now.insert(name.substr(0, name.size() - kPinSuffix.size()));
    }
  }
  bound_seen_tombstones();

  // 5. Pins.
  if (sync_pins_) {
    for (const std::string& n : pins_now) {
      if (!known_pins_.count(n)) out.pin_changes.emplace_back(n, true);
    }
    for (const std::string& n : known_pins_) {
      if (!pins_now.count(n)) out.pin_changes.emplace_back(n, false);
    }
    std::sort(out.pin_changes.begin(), out.pin_changes.end());
    known_pins_ = std::move(pins_now);
  }

  // 6. Clips.
  std::vector<std::string> settled;
  std::uint64_t bytes_read = 0;
  std::uint32_t reads = 0;
  for (const std::string& name : names) {
    if (ends_with(name, kDelSuffix) || ends_with(name, kPinSuffix)) continue;
    if (seen_.count(name) || tombs_now.count(name)) continue;
    const auto clip_name = format::parse_filename(name);
    if (!clip_name) continue;
    if (clip_name->device_id == device_id_) {
      settled.push_back(name);
      continue;
    }
    const auto found = placeholder_attempts_.find(name);
    const std::uint32_t attempts = found == placeholder_attempts_.end() ? 0 : found->second;
    if (attempts >= kBackoffAfterPolls && (attempts + 1) % kBackoffInterval != 0) {
      note_placeholder_attempt(name, attempts, out, settled);
      continue;
    }
    // What the budget leaves unread stays unsettled and uncounted for the next poll.
    if (reads > 0 && (reads >= budget_.reads || bytes_read >= budget_.bytes)) continue;
    ++reads;
    auto file = backend_->get(name);
    if (!file) {
      const Error& e = file.error();
      const bool vanished = e.code() == Case::NotFound ||
                            (e.code() == Case::Io && e.io_error().kind == error::IoKind::NotFound);
      if (vanished || e.is_transient()) continue;
      if (e.code() == Case::TooLarge) {
        // No later poll could read it either; settle it now instead of reading it 900 times.
        placeholder_attempts_.erase(name);
        record_error_("sync", fmt::format("{}: {}", name, e.user_message()));
        settled.push_back(name);
        continue;
      }
      note_placeholder_attempt(name, attempts, out, settled);
      continue;
    }
    bytes_read += file->size();
    if (auto header = format::parse_header(*file)) {
      if (header->header.created_at != clip_name->value ||
          header->header.device_id != clip_name->device_id) {
        bump(out.mismatched);
        continue;
      }
    }
    auto opened = format::decode_clip_with_keys(keys_, *file);
    if (opened) {
      placeholder_attempts_.erase(name);
      second_copy_wait_.erase(name);  // delivered: a copy from a peer is no longer awaited
      decrypt_failed_size_.erase(name);
      settled.push_back(name);
      if (text_only_ && opened->header.content_type != format::kTextContentType) continue;
      out.clips.push_back(RemoteClip{name, std::move(opened->header), std::move(opened->plaintext),
                                     std::move(file).value()});
      continue;
    }
    if (opened.error().code() == Case::Decrypt) {
      // A sync client writes a file in place a chunk at a time, and until the last chunk lands
      // its seal fails just as a foreign key's would. A file that grew since its last failure
      // is still arriving: it goes through the back-off instead of being given up after three.
      const auto [last, first_failure] = decrypt_failed_size_.try_emplace(name, file->size());
      if (!first_failure && last->second != file->size()) {
        last->second = file->size();
        note_placeholder_attempt(name, attempts, out, settled);
        continue;
      }
      placeholder_attempts_.erase(name);
      const std::uint32_t n = ++second_copy_wait_[name];
      if (n == 1) out.second_copy_wanted.push_back(name);
      if (n > kDecryptRetries) {
        second_copy_wait_.erase(name);
        decrypt_failed_size_.erase(name);
        relstats::add(Counter::folder_clip_undecryptable);
        settled.push_back(name);
      }
      continue;
    }
    note_placeholder_attempt(name, attempts, out, settled);
  }

  std::sort(out.clips.begin(), out.clips.end(), [](const RemoteClip& a, const RemoteClip& b) {
    return std::tie(a.header.created_at, a.name) < std::tie(b.header.created_at, b.name);
  });
  seen_.insert(settled.begin(), settled.end());
  return out;
}

Result<std::optional<RemoteClip>> SyncEngine::ingest(std::string_view name,
                                                     std::span<const std::uint8_t> file) {
  const std::string n(name);
  if (paused_ || seen_.count(n)) return std::optional<RemoteClip>{};
  const auto clip_name = format::parse_filename(name);
  if (!clip_name) return fail(Case::MalformedClip, std::string(kInvalidClipName));
  if (clip_name->device_id == device_id_) return std::optional<RemoteClip>{};
  const clip_store::ClipRecord* stored = store_ ? store_->find(name) : nullptr;
  if ((stored && stored->tombstoned) || seen_tombstones_.count(n)) {
    seen_.insert(n);
    return std::optional<RemoteClip>{};
  }
  TVR_TRY(format::OpenedClip opened, format::decode_clip_with_keys(keys_, file));
  if (opened.header.created_at != clip_name->value ||
      opened.header.device_id != clip_name->device_id) {
    return fail(Case::MalformedClip, std::string(kNameHeaderMismatch));
  }
  TVR_TRY_VOID(store_upsert(name, opened.header.device_id, clip_name->value,
                            opened.header.content_type, file));
  seen_.insert(n);
  const backend::Bytes bytes(file.begin(), file.end());
  (void)backend_->put(name, bytes);  // also into the shared medium; it may be there already
  if (text_only_ && opened.header.content_type != format::kTextContentType) {
    return std::optional<RemoteClip>{};
  }
  return std::optional<RemoteClip>{
      RemoteClip{n, std::move(opened.header), std::move(opened.plaintext), bytes}};
}

Result<std::optional<RemoteClip>> SyncEngine::ingest_second_copy(
    std::string_view name, std::span<const std::uint8_t> file) {
  const auto it = second_copy_wait_.find(std::string(name));
  if (it == second_copy_wait_.end()) return std::optional<RemoteClip>{};
  TVR_TRY(std::optional<RemoteClip> clip, ingest(name, file));
  second_copy_wait_.erase(std::string(name));
  relstats::add(Counter::folder_clip_second_copy_fetched);
  return clip;
}

void SyncEngine::no_second_copy(std::string_view name) {
  const std::string n(name);
  if (second_copy_wait_.erase(n) == 0) return;
  relstats::add(Counter::folder_clip_undecryptable);
  seen_.insert(n);
}

}  // namespace tolvarine_core::engine
