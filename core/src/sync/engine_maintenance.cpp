// Deletion, pins, pruning, re-sealing after a re-key, and catch-up from what other devices
// advertise. Markers are files beside the clip, "<clip>.del" (tombstone) and "<clip>.pin", each
// holding a MAC over its own name (marker_mac.hpp).
// The medium is written and read without the engine's lock; what the engine believes changes
// under it, and only once the medium has said yes.
#include <algorithm>
#include <map>
#include <tuple>

#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"
#include "sync/engine.hpp"
#include "sync/marker_mac.hpp"

namespace tolvarine_core::engine {
namespace {

constexpr std::string_view kDelSuffix = ".del";
constexpr std::string_view kPinSuffix = ".pin";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_marker(std::string_view name) {
  return ends_with(name, kDelSuffix) || ends_with(name, kPinSuffix);
}

std::string stem_of(std::string_view marker) {
  return std::string(marker.substr(0, marker.size() - kDelSuffix.size()));
}

bool is_not_found(const Error& e) {
  return e.code() == Case::NotFound ||
         (e.code() == Case::Io && e.io_error().kind == error::IoKind::NotFound);
}

bool is_already_exists(const Error& e) {
  return e.code() == Case::AlreadyExists ||
         (e.code() == Case::Io && e.io_error().kind == error::IoKind::AlreadyExists);
}

Result<void> remove_entry(backend::SyncBackend& backend, const std::string& name) {
  auto removed = backend.remove(name);
  if (!removed && !is_not_found(removed.error())) return fail(std::move(removed).error());
  return {};
}

// Names come from the user interface and the network; only a clip name may turn into marker
// names, so nothing else ever reaches the medium.
Result<void> check_clip_name(std::string_view name) {
  if (!format::parse_filename(name))
    return fail(Case::MalformedClip, std::string(kInvalidClipName));
  return {};
}

class BackendSource final : public MissingClipSource {
 public:
  explicit BackendSource(backend::SyncBackend& backend) : backend_(backend) {}
  Result<backend::FileBytes> read(const SeqName& clip) override { return backend_.get(clip.name); }

 private:
  backend::SyncBackend& backend_;
};

}  // namespace

Result<void> SyncEngine::delete_clip(std::string_view name) {
  TVR_TRY_VOID(check_clip_name(name));
  const std::string n(name);
  TVR_TRY_VOID(remove_entry(*backend_, n));
  TVR_TRY_VOID(write_marker(n + std::string(kDelSuffix)));
  // The pin goes whatever `sync_pins` says: a pin on a deleted clip would outlive it.
  TVR_TRY_VOID(remove_entry(*backend_, n + std::string(kPinSuffix)));
  std::vector<std::filesystem::path> freed;
  {
    std::unique_lock lock(mu_);
    wait_for_store(lock);
    // The same clip under other names goes with it.
    std::vector<std::string> gone = copies_of({n});
    gone.insert(gone.begin(), n);
    // The medium has deleted it already: the engine believes that even when the store failed.
    Result<void> marked =
        store_ ? write_store(lock, store_->stage_tombstoned(gone)) : Result<void>{};
    known_pins_.erase(n);
    marker_verdicts_.erase(n + std::string(kPinSuffix));
    // The next poll trims the set, knowing which markers are still listed.
    seen_tombstones_.insert(gone.begin(), gone.end());
    TVR_TRY_VOID(marked);
    freed = take_freed_files();
  }
  clip_store::remove_files(freed);  // the deleted clip's bytes
  return {};
}

Result<void> SyncEngine::set_pin(std::string_view name, bool pinned) {
  {
    std::unique_lock lock(mu_);
    wait_for_store(lock);
    if (!sync_pins_) return {};
    TVR_TRY_VOID(check_clip_name(name));
    if (store_) TVR_TRY_VOID(write_store(lock, store_->stage_pinned(name, pinned)));
  }
  const std::string marker = std::string(name) + std::string(kPinSuffix);
  // `known_pins_` is left alone so that the next poll reports the marker as a change.
  if (!pinned) {
    TVR_TRY_VOID(remove_entry(*backend_, marker));
    std::lock_guard lock(mu_);
    marker_verdicts_.erase(marker);
    return {};
  }
  return write_marker(marker);
}

Result<void> SyncEngine::write_marker(const std::string& marker_name) {
  const backend::FileBytes mac = marker::seal(keys_.current, marker_name);
  auto put = backend_->put(marker_name, mac);
  if (!put) {
    if (!is_already_exists(put.error())) return fail(std::move(put).error());
    // Anyone with write access may have planted a marker here first; it must not stand in
    // for ours, or no device would believe this deletion or pin.
    auto existing = backend_->get(marker_name);
    if (!existing || !marker::verify(keys_, marker_name, *existing)) {
      TVR_TRY_VOID(remove_entry(*backend_, marker_name));
      auto again = backend_->put(marker_name, mac);
      if (!again && !is_already_exists(again.error())) return fail(std::move(again).error());
    }
  }
  std::lock_guard lock(mu_);
  MarkerVerdict& v = marker_verdicts_[marker_name];
  v.valid = true;
  v.checked_in = polls_;
  return {};
}

bool SyncEngine::trusted_marker(const std::string& marker_name) {
  {
    std::lock_guard lock(mu_);
    const MarkerTrust trust = marker_trust(marker_name);
    if (trust != MarkerTrust::Unknown) return trust == MarkerTrust::Valid;
  }
  auto file = backend_->get(marker_name);
  if (!file) return false;
  const bool valid = marker::verify(keys_, marker_name, *file);
  std::lock_guard lock(mu_);
  MarkerVerdict& v = marker_verdicts_[marker_name];
  v.valid = valid;
  v.checked_in = polls_;
  return valid;
}

Result<std::vector<std::string>> SyncEngine::clear_remote_history() {
  TVR_TRY(const std::vector<std::string> names, backend_->list());
  std::vector<std::string> cleared;
  for (const std::string& name : names) {
    if (ends_with(name, kPinSuffix)) {
      TVR_TRY_VOID(remove_entry(*backend_, name));
      std::lock_guard lock(mu_);
      known_pins_.erase(stem_of(name));
      marker_verdicts_.erase(name);
      continue;
    }
    // Only a clip name is a clip; anything else a folder may hold is not ours to delete.
    if (ends_with(name, kDelSuffix) || !format::parse_filename(name)) continue;
    TVR_TRY_VOID(delete_clip(name));
    cleared.push_back(name);
  }
  return cleared;
}

Result<std::uint64_t> SyncEngine::prune_own() {
  TVR_TRY(std::vector<std::string> names, backend_->list());
  std::set<std::string> pinned;
  for (const std::string& name : names) {
    if (!ends_with(name, kPinSuffix)) continue;
    // Only this device's own clips are candidates, so only their pins need believing.
    const auto clip = format::parse_filename(stem_of(name));
    if (clip && clip->device_id == device_id_ && trusted_marker(name)) pinned.insert(stem_of(name));
  }
  std::vector<std::pair<std::uint64_t, std::string>> own;
  for (std::string& name : names) {
    if (is_marker(name) || pinned.count(name)) continue;
    const auto clip = format::parse_filename(name);
    if (!clip || clip->device_id != device_id_) continue;
    own.emplace_back(clip->value, std::move(name));
  }
  const std::uint64_t limit = history_limit();
  if (own.size() <= limit) return std::uint64_t{0};
  std::sort(own.begin(), own.end());
  const std::uint64_t excess = own.size() - limit;
  for (std::uint64_t i = 0; i < excess; ++i) TVR_TRY_VOID(backend_->remove(own[i].second));
  return excess;
}

Result<ResealReport> SyncEngine::reseal_backend_clips_capped(std::uint32_t expected_epoch,
                                                             std::size_t cap) {
  // Re-sealing under a key the other devices cannot get yet would lock them out of every clip.
  if (expected_epoch != keys_.epoch) return fail(Case::VaultNotPublished);
  ResealReport report;
  if (keys_.epoch == 0) return report;
  TVR_TRY(std::vector<std::string> names, backend_->list());

  std::set<std::string> tombstoned;
  for (const std::string& name : names) {
    // A planted tombstone must not keep a clip under a key new members cannot open.
    if (ends_with(name, kDelSuffix) && trusted_marker(name)) tombstoned.insert(stem_of(name));
  }
  struct Candidate {
    std::uint64_t value;
    std::string device_id;
    std::string name;
  };
  std::vector<Candidate> candidates;
  for (std::string& name : names) {
    if (is_marker(name) || tombstoned.count(name)) continue;
    auto clip = format::parse_filename(name);
    if (!clip) continue;
    candidates.push_back(Candidate{clip->value, std::move(clip->device_id), std::move(name)});
  }
  // Newest first, so the clips people are most likely to want become readable soonest.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.value, a.device_id, a.name) > std::tie(b.value, b.device_id, b.name);
  });

  for (const Candidate& c : candidates) {
    if (report.resealed >= cap) {
      report.capped = true;
      break;
    }
    auto file = backend_->get(c.name);
    if (!file) {
      const Error& e = file.error();
      if (is_not_found(e) || e.is_transient()) {
        ++report.skipped;
      } else {
        ++report.failed;
      }
      continue;
    }
    auto header = format::parse_header(*file);
    if (!header) {
      ++report.skipped;
      continue;
    }
    // A renamed file must never come out freshly authenticated under its false name.
    if (header->header.created_at != c.value || header->header.device_id != c.device_id) {
      ++report.mismatched;
      continue;
    }
    auto resealed = format::reseal_clip_to_current_epoch(keys_, *file, random_);
    if (!resealed) {
      const Case code = resealed.error().code();
      if (code == Case::UnknownKeyEpoch || code == Case::Decrypt) {
        ++report.undecryptable;
      } else {
        ++report.skipped;
      }
      continue;
    }
    if (!*resealed) {
      ++report.already_current;
      continue;
    }
    auto written = backend_->overwrite_clip(c.name, **resealed);
    if (written) {
      ++report.resealed;
    } else if (is_not_found(written.error()) || written.error().is_transient()) {
      ++report.skipped;
    } else {
      ++report.failed;
    }
  }
  return report;
}

ResolvedNames SyncEngine::resolve_names_for(
    const std::vector<version_vector::MissingRange>& ranges) const {
  std::lock_guard lock(mu_);
  return resolve_names(ranges);
}

ResolvedNames SyncEngine::resolve_names(
    const std::vector<version_vector::MissingRange>& ranges) const {
  ResolvedNames out;
  for (const version_vector::MissingRange& range : ranges) {
    if (range.first > range.last) continue;
    const auto device = remote_recent_.find(range.device_id);
    if (device == remote_recent_.end()) continue;
    const watermark::RecentMap& recent = device->second;
    for (auto it = recent.lower_bound(range.first); it != recent.end() && it->first <= range.last;
         ++it) {
      out.names.push_back(SeqName{range.device_id, it->first, it->second});
    }
  }
  std::stable_sort(out.names.begin(), out.names.end(), [](const SeqName& a, const SeqName& b) {
    return std::tie(a.device_id, a.seq) < std::tie(b.device_id, b.seq);
  });
  if (out.names.size() > kMaxResolvedNames) {
    out.names.resize(kMaxResolvedNames);
    out.truncated = true;
  }
  return out;
}

MissingFetch SyncEngine::fetch_missing_from_peers() {
  BackendSource source(*backend_);
  return fetch_missing_from_peers(source);
}

version_vector::VersionVector SyncEngine::local_vv() const {
  return store_ ? store_->version_vector() : version_vector::VersionVector{};
}

bool SyncEngine::knows_clip(std::string_view name) const {
  return settled(std::string(name));
}

void SyncEngine::note_known_clip(std::string_view name) {
  std::unique_lock lock(mu_);
  wait_for_store(lock);
  seen_.insert(std::string(name));
}

bool SyncEngine::settled(const std::string& name) const {
  std::lock_guard lock(mu_);
  return seen_.count(name) != 0;
}

MissingFetch SyncEngine::fetch_missing_from_peers(MissingClipSource& source) {
  ResolvedNames wanted;
  {
    std::lock_guard lock(mu_);
    wanted = resolve_names(local_vv().missing_ranges(remote_vv_));
  }
  MissingFetch out;
  out.truncated = wanted.truncated;
  for (SeqName& clip : wanted.names) {
    if (settled(clip.name)) continue;
    auto bytes = source.read(clip);
    if (!bytes) {
      out.failed.push_back(std::move(clip));
      continue;
    }
    auto accepted = ingest(clip.name, *bytes);
    if (!accepted) {
      out.failed.push_back(std::move(clip));
    } else if (*accepted) {
      out.fetched.push_back(std::move(**accepted));
    }
  }
  return out;
}

std::vector<DeviceSyncRow> SyncEngine::sync_status() const {
  std::lock_guard lock(mu_);
  const version_vector::VersionVector local = local_vv();
  std::map<std::string, std::uint64_t> missing;
  for (const version_vector::MissingRange& r : local.missing_ranges(remote_vv_)) {
    missing[r.device_id] += r.last - r.first + 1;
  }
  std::vector<DeviceSyncRow> rows;
  for (const auto& [device, progress] : remote_vv_.entries()) {
    const auto m = missing.find(device);
    rows.push_back(DeviceSyncRow{device, remote_vv_.watermark(device), local.watermark(device),
                                 m == missing.end() ? 0 : m->second});
  }
  return rows;
}

std::optional<std::vector<std::uint8_t>> SyncEngine::stored_clip_bytes(std::string_view name) {
  std::unique_lock lock(mu_);
  wait_for_store(lock);
  if (!store_) return std::nullopt;
  auto record = store_->get(name);
  if (!record || !*record || (*record)->tombstoned) return std::nullopt;
  return std::move((*record)->tvr_bytes);
}

std::vector<std::string> SyncEngine::stored_names_for(
    const std::vector<version_vector::MissingRange>& ranges) {
  std::unique_lock lock(mu_);
  wait_for_store(lock);
  if (!store_) return {};
  return store_->names_for_ranges(ranges);
}

std::optional<version_vector::VersionVector> SyncEngine::stored_version_vector() {
  std::unique_lock lock(mu_);
  wait_for_store(lock);
  if (!store_) return std::nullopt;
  return store_->version_vector();
}

}  // namespace tolvarine_core::engine
