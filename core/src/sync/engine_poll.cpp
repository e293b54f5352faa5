// Poll and ingest: the other devices' watermarks, markers and clips, and clips that arrive by
// other roads. A poll plans under the engine's lock, reads the medium without it and applies
// what it read under it again. Names are settled (entered in `seen_`) only as the outcome is
// handed back, so a clip decoded in a poll is never lost to the caller.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>

#include "base/log.hpp"
#include "base/saturating.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"
#include "foundation/relstats.hpp"
#include "sync/engine.hpp"
#include "sync/marker_mac.hpp"

namespace tolvarine_core::engine {
namespace {

using relstats::Counter;

constexpr std::string_view kDelSuffix = ".del";
constexpr std::string_view kPinSuffix = ".pin";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The poll's bound (its deadline, or a stop) has passed.
bool poll_over() {
  const backend::CallBound* bound = backend::CallBound::current();
  return bound != nullptr && bound->over();
}

template <class T>
bool cut_off(const Result<T>& r) {
  return !r && r.error().code() == Case::Cancelled;
}

using base::saturating_add;

void bump(std::uint32_t& n) {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

// Re-sealing keeps the clip id, so this names the clip across epochs; device ids hold no '/'.
std::string identity_key(const format::ClipHeader& header) {
  return header.device_id + '/' + header.clip_id;
}

}  // namespace

// One listed clip that is neither a marker nor settled, in listing order. Planned under the
// lock, read without it, applied under it again.
struct SyncEngine::ClipTask {
  enum class Kind { Own, BackedOff, Read };
  Kind kind = Kind::Read;
  std::string name;
  std::uint64_t created_at = 0;  // as the name says
  std::string device_id;         // as the name says
  std::uint32_t attempts = 0;
  bool tried = false;                              // read by an earlier poll, not settled
  std::uint64_t read_in = 0;                       // tried: the last poll that read it
  bool announced = false;                          // its device's watermark names it
  bool was_tombstoned = false;                     // when planned
  std::uint64_t listed_inode = 0;                  // as the listing gave it; 0: none
  backend::EntryVersion version;                   // Read: of the file opened, where told
  std::optional<Result<backend::FileBytes>> file;  // Read: none when the budget left it unread
  // A file read whole: its header and, when the header agrees with the name, what opening it
  // gave. Both depend only on the bytes and the engine's fixed keys, so the poll works them
  // out without the lock; a large clip's decryption never holds up the engine's other callers.
  std::optional<Result<format::ParsedHeader>> header;
  std::optional<Result<format::OpenedClip>> opened;
};

// What one poll hands back and settles; errors are recorded once the lock is released.
struct SyncEngine::PollRun {
  PollOutcome out;
  std::vector<std::string> settled;
  std::vector<std::string> errors;
  // Files found this poll whose header names another clip: told once, in one line.
  std::uint32_t newly_mismatched = 0;
  std::string first_mismatched;
  // Copies of deleted clips met this poll, to be tombstoned in one store write.
  std::vector<std::string> deleted_copies;
  // Files refused this poll as no clip at all: the first is told, the others counted with it.
  std::uint32_t newly_refused = 0;
  std::size_t first_refused_line = 0;  // its place in `errors`
};

// A refused file whose version a poll looks up again: the version it was refused in, and what
// the medium says now (unset while not looked up).
struct SyncEngine::Recheck {
  std::string name;
  backend::EntryVersion refused;
  std::optional<Result<std::optional<backend::EntryVersion>>> now;
};

// A clip `ingest` took: stored and settled, still to be written to the medium.
struct SyncEngine::Accepted {
  RemoteClip clip;
  bool deliver = true;  // false: kept, but not for the clipboard (text-only mode)
};

void SyncEngine::apply_watermarks(const crypto::Key& mac_key,
                                  const std::vector<backend::Watermark>& files) {
  version_vector::VersionVector vv;
  std::map<std::string, watermark::RecentMap> recent;
  std::map<std::string, std::string> vault_pubs;
  for (const backend::Watermark& file : files) {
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
    // Replaced like "recent": a later file of the same device without the field clears it.
    if (payload->vault_pub) {
      vault_pubs[payload->device_id] = std::move(*payload->vault_pub);
    } else {
      vault_pubs.erase(payload->device_id);
    }
  }
  remote_vv_ = std::move(vv);
  remote_recent_ = std::move(recent);
  remote_vault_pub_ = std::move(vault_pubs);
}

// A marker still listed is never forgotten, or the next poll would report it again: only
// names no longer listed go, smallest (oldest) first.
void SyncEngine::bound_seen_tombstones(const std::set<std::string>& listed) {
  for (auto it = seen_tombstones_.begin();
       seen_tombstones_.size() > kMaxSeenTombstones && it != seen_tombstones_.end();) {
    it = listed.count(*it) ? std::next(it) : seen_tombstones_.erase(it);
  }
}

void SyncEngine::note_placeholder_attempt(const std::string& name, std::uint32_t attempts,
                                          PollRun& run) {
  const std::uint32_t b =
      attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
  if (b < kGiveUpAfterPolls) {
    counters().add(Counter::folder_clip_truncated_retries);
    placeholder_attempts_[name] = b;
    return;
  }
  placeholder_attempts_.erase(name);
  decrypt_failed_size_.erase(name);
  bump(run.out.given_up);
  counters().add(Counter::folder_clip_given_up);
  run.errors.push_back(fmt::format("{} never materialized after {} polls; giving up", name, b));
  run.settled.push_back(name);
}

bool SyncEngine::deleted_here(const std::string& name) const {
  if (seen_tombstones_.count(name)) return true;
  const clip_store::StoredRecord* stored = store_ ? store_->find(name) : nullptr;
  return stored && stored->tombstoned;
}

SyncEngine::Identity SyncEngine::note_identity(const std::string& name,
                                               const format::ClipHeader& header) {
  std::string id = identity_key(header);
  auto [known, fresh] = clip_of_name_.try_emplace(name, id);
  if (!fresh && known->second != id) {
    known->second = id;
    fresh = true;
  }
  std::vector<std::string>& names = names_of_clip_[std::move(id)];
  if (fresh) names.push_back(name);
  if (names.front() == name) return Identity::New;
  // Every deletion takes the known names of its clip along, the first one included.
  return deleted_here(names.front()) ? Identity::CopyOfDeleted : Identity::Copy;
}

std::vector<std::string> SyncEngine::copies_of(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    auto known = clip_of_name_.find(name);
    if (known == clip_of_name_.end() && store_) {
      // Held from an earlier run: its header still says which clip it is.
      const clip_store::StoredRecord* stored = store_->find(name);
      if (stored && !stored->tombstoned) {
        auto got = store_->get(name);
        if (got && *got) {
          if (auto parsed = format::parse_header((*got)->tvr_bytes)) {
            note_identity(name, parsed->header);
            known = clip_of_name_.find(name);
          }
        }
      }
    }
    if (known == clip_of_name_.end()) continue;
    for (const std::string& other : names_of_clip_[known->second]) {
      if (other == name || seen_tombstones_.count(other)) continue;
      if (std::find(names.begin(), names.end(), other) != names.end()) continue;
      if (std::find(out.begin(), out.end(), other) == out.end()) out.push_back(other);
    }
  }
  return out;
}

SyncEngine::MarkerTrust SyncEngine::marker_trust(const std::string& marker_name) const {
  const auto found = marker_verdicts_.find(marker_name);
  if (found == marker_verdicts_.end()) return MarkerTrust::Unknown;
  if (found->second.valid) return MarkerTrust::Valid;
  return polls_ - found->second.checked_in >= kMarkerRecheckPolls ? MarkerTrust::Unknown
                                                                  : MarkerTrust::Invalid;
}

std::vector<std::string> SyncEngine::plan_marker_reads(const std::vector<std::string>& names) {
  const std::uint64_t this_poll = polls_ + 1;  // the number plan_clips gives this poll
  std::vector<std::string> reads;
  for (const std::string& name : names) {
    const bool del = ends_with(name, kDelSuffix);
    if (!del && !ends_with(name, kPinSuffix)) continue;
    if (const auto found = marker_verdicts_.find(name); found != marker_verdicts_.end()) {
      found->second.listed_in = this_poll;
    }
    // A deletion this engine already acted on needs no second look.
    if (del && seen_tombstones_.count(name.substr(0, name.size() - kDelSuffix.size()))) continue;
    if (marker_trust(name) != MarkerTrust::Unknown || reads.size() >= kMarkerReadsPerPoll) continue;
    reads.push_back(name);
  }
  std::erase_if(marker_verdicts_, [&](const auto& e) { return e.second.listed_in != this_poll; });
  return reads;
}

void SyncEngine::note_marker_reads(std::vector<std::pair<std::string, std::optional<bool>>> reads,
                                   PollRun& run) {
  for (auto& [name, valid] : reads) {
    if (!valid) continue;  // unread: still unknown, read again next poll
    auto [it, fresh] = marker_verdicts_.try_emplace(name);
    const bool was_refused = !fresh && !it->second.valid;
    it->second.valid = *valid;
    it->second.checked_in = polls_ + 1;
    it->second.listed_in = polls_ + 1;
    if (!*valid && !was_refused) {
      run.errors.push_back(fmt::format("ignored marker {}: it carries no valid MAC", name));
    }
  }
}

Result<std::set<std::string>> SyncEngine::apply_markers(std::unique_lock<std::mutex>& lock,
                                                        const std::vector<std::string>& names,
                                                        PollOutcome& out) {
  std::set<std::string> tombs_now;
  std::set<std::string> reported;  // a listing may name a marker more than once
  for (const std::string& name : names) {
    if (!ends_with(name, kDelSuffix)) continue;
    std::string stem = name.substr(0, name.size() - kDelSuffix.size());
    const bool acted_on = seen_tombstones_.count(stem) != 0 || reported.count(stem) != 0;
    const MarkerTrust trust = acted_on ? MarkerTrust::Valid : marker_trust(name);
    if (trust == MarkerTrust::Invalid) continue;
    // One not read yet holds its clip back until it is, but is not reported.
    if (trust == MarkerTrust::Unknown) {
      tombs_now.insert(std::move(stem));
      continue;
    }
    if (!acted_on) {
      reported.insert(stem);
      out.tombstones.push_back(stem);
    }
    tombs_now.insert(std::move(stem));
  }
  // The same clip under other names is deleted with it.
  for (std::string& copy : copies_of(out.tombstones)) out.tombstones.push_back(std::move(copy));
  // One store write for the whole poll: a flood of markers costs one reseal, not one each.
  if (store_ && !out.tombstones.empty()) {
    // The caller never sees this outcome and the store kept none of them: nothing is noted, so
    // that the next poll reports them again.
    TVR_TRY_VOID(write_store(lock, store_->stage_tombstoned(out.tombstones)));
  }
  seen_tombstones_.insert(out.tombstones.begin(), out.tombstones.end());
  bound_seen_tombstones(tombs_now);

  std::set<std::string> pins_now;
  for (const std::string& name : names) {
    if (!ends_with(name, kPinSuffix)) continue;
    std::string stem = name.substr(0, name.size() - kPinSuffix.size());
    const MarkerTrust trust = marker_trust(name);
    // A pin not yet read keeps what the engine believed, so a capped read is no unpin.
    if (trust == MarkerTrust::Valid || (trust == MarkerTrust::Unknown && known_pins_.count(stem)))
      pins_now.insert(std::move(stem));
  }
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
  return tombs_now;
}

std::vector<SyncEngine::ClipTask> SyncEngine::plan_clips(const backend::ClipListing& listing,
                                                         const std::set<std::string>& tombs_now,
                                                         std::uint32_t& mismatched) {
  const std::vector<std::string>& names = listing.names;
  const bool with_inodes = listing.inodes.size() == names.size();
  std::vector<ClipTask> tasks;
  tasks.reserve(names.size());  // a task does not move cheaply: its read result copies
  // A listing may name a file more than once; it is read and delivered once.
  const std::uint64_t this_poll = ++polls_;
  std::unordered_set<std::string_view> planned;
  std::unordered_set<std::string_view> announced;
  for (const auto& [device, recent] : remote_recent_) {
    for (const auto& [seq, recent_name] : recent) announced.insert(recent_name);
  }
  std::size_t refused_listed = 0;
  std::size_t tried_listed = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::uint64_t inode = with_inodes ? listing.inodes[i] : 0;
    if (ends_with(name, kDelSuffix) || ends_with(name, kPinSuffix)) continue;
    // Refused names first: a hostile folder lists thousands of them on every poll.
    if (!refused_.empty()) {
      if (const auto bad = refused_.find(name); bad != refused_.end()) {
        // Another file under the name (most writers publish by rename) is judged afresh.
        const std::uint64_t judged = bad->second.listed_inode;
        if (inode == 0 || judged == 0 || inode == judged) {
          if (bad->second.listed_in == this_poll) continue;  // listed twice
          bad->second.listed_in = this_poll;
          ++refused_listed;
          if (bad->second.why == Refusal::Mismatched) bump(mismatched);
          continue;
        }
        refused_.erase(bad);
      }
    }
    if (seen_.count(name) || tombs_now.count(name)) continue;
    if (!planned.insert(name).second) continue;
    auto clip_name = format::parse_filename(name);
    if (!clip_name) continue;
    ClipTask task;
    if (const auto tried = tried_.find(name); tried != tried_.end()) {
      tried->second.listed_in = this_poll;
      ++tried_listed;
      task.tried = true;
      task.read_in = tried->second.read_in;
    }
    task.created_at = clip_name->value;
    task.device_id = std::move(clip_name->device_id);
    task.was_tombstoned = seen_tombstones_.count(name) != 0;
    task.announced = announced.count(name) != 0;
    task.listed_inode = inode;
    if (task.device_id == device_id_) {
      task.kind = ClipTask::Kind::Own;
    } else {
      const auto found = placeholder_attempts_.find(name);
      task.attempts = found == placeholder_attempts_.end() ? 0 : found->second;
      if (task.attempts >= kBackoffAfterPolls && (task.attempts + 1) % kBackoffInterval != 0) {
        task.kind = ClipTask::Kind::BackedOff;
      }
    }
    task.name = name;  // a copy: `planned` views the listing's own strings
    tasks.push_back(std::move(task));
  }
  // What the medium no longer lists is forgotten, so these sets never outgrow one listing; a
  // walk over thousands of refused names is spent only when one of them went.
  if (refused_listed != refused_.size())
    std::erase_if(refused_, [&](const auto& e) { return e.second.listed_in != this_poll; });
  if (tried_listed != tried_.size())
    std::erase_if(tried_, [&](const auto& e) { return e.second.listed_in != this_poll; });
  return tasks;
}

std::vector<SyncEngine::Recheck> SyncEngine::plan_rechecks() {
  // Names that left `refused_` linger in the queue until they come up; past this it is rebuilt,
  // so it never holds much more than the refusals themselves.
  if (recheck_order_.size() > 2 * refused_.size() + 2 * kRefusedRechecksPerPoll) {
    recheck_order_.clear();
    for (const auto& [name, file] : refused_) {
      if (file.version.known()) recheck_order_.push_back(name);
    }
  }
  std::vector<Recheck> out;
  for (std::size_t left = recheck_order_.size(); left > 0 && out.size() < kRefusedRechecksPerPoll;
       --left) {
    std::string name = std::move(recheck_order_.front());
    recheck_order_.pop_front();
    const auto found = refused_.find(name);
    if (found == refused_.end() || !found->second.version.known()) continue;
    out.push_back(Recheck{name, found->second.version, std::nullopt});
    recheck_order_.push_back(std::move(name));
  }
  return out;
}

void SyncEngine::apply_rechecks(const std::vector<Recheck>& rechecks) {
  for (const Recheck& r : rechecks) {
    if (!r.now) continue;  // the poll's bound came first
    const auto found = refused_.find(r.name);
    // Only the refusal that was looked up: one made since is of another version.
    if (found == refused_.end() || found->second.version != r.refused) continue;
    const Result<std::optional<backend::EntryVersion>>& now = *r.now;
    const bool gone = !now && (now.error().code() == Case::NotFound ||
                               now.error().is_io(error::IoKind::NotFound));
    const bool changed = now && *now && **now != r.refused;
    // The next poll that lists it reads it as a new name.
    if (gone || changed) refused_.erase(found);
  }
}

void SyncEngine::fetch_clips(std::vector<ClipTask>& tasks, const PollBudget& budget,
                             backend::ClipReader& reader) {
  // Names the other devices' watermarks announce first, then new names, in the medium's order;
  // names read before and not settled wait, least recently read first, so that files that never
  // open, however many, cannot keep a new clip out. While such names wait they keep a share of
  // the budget and at least one read: a flood of new names cannot starve a clip still being
  // written either, and each waits only for those read before it.
  std::vector<ClipTask*> fresh;
  std::vector<ClipTask*> again;
  for (ClipTask& task : tasks) {
    if (task.kind == ClipTask::Kind::Read) (task.tried ? again : fresh).push_back(&task);
  }
  std::stable_sort(fresh.begin(), fresh.end(), [](const ClipTask* a, const ClipTask* b) {
    return a->announced > b->announced;
  });
  std::stable_sort(again.begin(), again.end(),
                   [](const ClipTask* a, const ClipTask* b) { return a->read_in < b->read_in; });
  const std::uint32_t kept_reads = again.empty() ? 0 : std::max<std::uint32_t>(1, budget.reads / 4);
  const std::uint64_t kept_bytes = again.empty() ? 0 : budget.bytes / 4;
  std::uint64_t bytes_read = 0;
  std::uint32_t reads = 0;
  // A read cut off by the poll's bound is unread, not failed, and ends this poll's reads.
  bool over = false;
  auto read = [&](ClipTask& task) {
    if (poll_over()) {
      over = true;
      return;
    }
    ++reads;
    task.file = reader.get_versioned(task.name, task.version);
    if (*task.file) bytes_read += (*task.file)->size();
    if (cut_off(*task.file)) {
      task.file.reset();
      over = true;
    }
  };
  // What the budget leaves unread stays unsettled and uncounted for the next poll.
  std::size_t next_fresh = 0;
  for (; !over && next_fresh < fresh.size(); ++next_fresh) {
    if (reads > 0 &&
        (reads + kept_reads >= budget.reads || bytes_read + kept_bytes >= budget.bytes))
      break;
    read(*fresh[next_fresh]);
  }
  std::uint32_t reads_again = 0;
  for (ClipTask* task : again) {
    if (over) break;
    if (reads_again > 0 && (reads >= budget.reads || bytes_read >= budget.bytes)) break;
    ++reads_again;
    read(*task);
  }
  for (; !over && next_fresh < fresh.size(); ++next_fresh) {
    if (reads > 0 && (reads >= budget.reads || bytes_read >= budget.bytes)) break;
    read(*fresh[next_fresh]);
  }
}

void SyncEngine::open_clips(std::vector<ClipTask>& tasks) const {
  for (ClipTask& task : tasks) {
    if (stop_) return;  // the poll is cancelled: nothing opened is applied
    if (!task.file || !*task.file) continue;
    const backend::FileBytes& file = **task.file;
    task.header = format::parse_header(file);
    const Result<format::ParsedHeader>& header = *task.header;
    if (header && (header->header.created_at != task.created_at ||
                   header->header.device_id != task.device_id)) {
      continue;  // refused as mismatched, never opened
    }
    if (!header) {
      // A file too short for its header or still all zeros may yet become a clip.
      if (header.error().code() != Case::Truncated && file.front() != 0) continue;
      task.opened = fail(header.error());
      continue;
    }
    task.opened = format::decode_parsed_with_keys(keys_, file, *header);
  }
}

void SyncEngine::apply_clip(ClipTask& task, PollRun& run) {
  const std::string& name = task.name;
  // Settled by another road, or deleted, while the poll was reading.
  if (seen_.count(name) || (!task.was_tombstoned && seen_tombstones_.count(name))) return;
  if (task.kind == ClipTask::Kind::Own) {
    run.settled.push_back(name);
    return;
  }
  if (task.kind == ClipTask::Kind::BackedOff) {
    note_placeholder_attempt(name, task.attempts, run);
    return;
  }
  if (!task.file) return;
  Result<backend::FileBytes>& file = *task.file;
  if (!file) {
    const Error& e = file.error();
    if (e.code() == Case::TooLarge) {
      // No later poll could read it either; settle it now instead of reading it 900 times.
      refuse(task, Refusal::Unreadable, &e, run);
      return;
    }
    tried_[name] = TriedFile{polls_, polls_};
    // A name the medium lists but will not serve costs a read like a file still arriving, so
    // it backs off the same way; a transient failure is only tried again later.
    const bool vanished = e.code() == Case::NotFound || e.is_io(error::IoKind::NotFound);
    if (!vanished && e.is_transient()) return;
    note_placeholder_attempt(name, task.attempts, run);
    return;
  }
  const Result<format::ParsedHeader>& header = *task.header;
  if (header && (header->header.created_at != task.created_at ||
                 header->header.device_id != task.device_id)) {
    bump(run.out.mismatched);
    if (run.newly_mismatched++ == 0) run.first_mismatched = name;
    refuse(task, Refusal::Mismatched, nullptr, run);
    return;
  }
  // Only a file too short for its header, or one still all zeros (a placeholder being filled
  // in), may yet become a clip; any other refused header is final.
  if (!header && header.error().code() != Case::Truncated && file->front() != 0) {
    refuse(task, Refusal::Unreadable, &header.error(), run);
    return;
  }
  Result<format::OpenedClip>& opened = *task.opened;
  if (opened) {
    placeholder_attempts_.erase(name);
    second_copy_wait_.erase(name);  // delivered: a copy from a peer is no longer awaited
    decrypt_failed_size_.erase(name);
    run.settled.push_back(name);
    // Another name for a clip already settled, or for a deleted one, brings nothing new.
    const Identity identity = note_identity(name, opened->header);
    if (identity == Identity::CopyOfDeleted) run.deleted_copies.push_back(name);
    if (identity != Identity::New || deleted_here(name)) return;
    if (text_only_ && opened->header.content_type != format::kTextContentType) return;
    run.out.clips.push_back(RemoteClip{name, std::move(opened->header),
                                       std::move(opened->plaintext), std::move(file).value()});
    return;
  }
  // A whole header naming a key epoch this device never held is no file still arriving: this
  // engine's keys never change, so say so once instead of retrying it for 900 polls.
  if (opened.error().code() == Case::UnknownKeyEpoch) {
    run.out.unknown_key_epoch = std::max(run.out.unknown_key_epoch, opened.error().epoch());
    refuse(task, Refusal::Unreadable, &opened.error(), run);
    return;
  }
  tried_[name] = TriedFile{polls_, polls_};
  if (opened.error().code() == Case::Decrypt) {
    // A sync client writes a file in place a chunk at a time, and until the last chunk lands
    // its seal fails just as a foreign key's would. A file that grew since its last failure
    // is still arriving: it goes through the back-off instead of being given up after three.
    const auto [last, first_failure] = decrypt_failed_size_.try_emplace(name, file->size());
    if (!first_failure && last->second != file->size()) {
      last->second = file->size();
      note_placeholder_attempt(name, task.attempts, run);
      return;
    }
    placeholder_attempts_.erase(name);
    const std::uint32_t n = ++second_copy_wait_[name];
    if (n == 1) run.out.second_copy_wanted.push_back(name);
    if (n > kDecryptRetries) {
      second_copy_wait_.erase(name);
      decrypt_failed_size_.erase(name);
      counters().add(Counter::folder_clip_undecryptable);
      run.settled.push_back(name);
    }
    return;
  }
  note_placeholder_attempt(name, task.attempts, run);
}

void SyncEngine::refuse(const ClipTask& task, Refusal why, const Error* error, PollRun& run) {
  const std::string& name = task.name;
  placeholder_attempts_.erase(name);
  second_copy_wait_.erase(name);
  decrypt_failed_size_.erase(name);
  tried_.erase(name);
  refused_[name] = RefusedFile{why, polls_, task.listed_inode, task.version};
  if (task.version.known()) recheck_order_.push_back(name);
  if (!error) return;
  if (run.newly_refused++ == 0) {
    run.first_refused_line = run.errors.size();
    run.errors.push_back(fmt::format("{}: {}", name, error->user_message()));
  }
}

// Plan under the lock, read the medium without it, apply under it again. Nothing read from the
// medium is believed until it is applied, and a name is settled only as its outcome is handed
// back.
Result<PollOutcome> SyncEngine::poll() {
  std::lock_guard one_poll(poll_mu_);
  if (stop_) return fail(Case::Cancelled);
  const crypto::Key mac_key = crypto::auth_key(keys_.current);
  OwnMark mark;
  PollBudget budget;
  base::Clock* clock = nullptr;
  {
    std::lock_guard lock(mu_);
    if (paused_) return PollOutcome{};
    clock = clock_;
    mark.watermark = store_ ? store_->this_device_seq() : seq_;
    if (store_) mark.recent = store_->recent_seq_names(device_id_, kRecentLimit);
    mark.vault_pub = vault_pub_;
    budget = budget_;
  }
  // Every medium call below ends by the deadline or the stop, whichever comes first.
  const backend::CallBound bound(*clock, clock->monotonic() + budget.time, stop_);
  // Readers take only the number, the names and vault_pub from the file, so an unchanged one is
  // written again only now and then: an idle device costs the medium (and a sync client that
  // watches it) one small write a minute instead of one each poll. A failed write only delays
  // what others learn; the next poll writes it again.
  const auto write_mark = [&] {
    auto file = watermark::build(mac_key, device_id_, mark.watermark, mark.recent, clock->now_ms(),
                                 mark.vault_pub);
    if (!file) return;
    if (auto w = backend_->put_watermark(device_id_, *file); !w) {
      base::log::debug("sync: watermark not written: " + w.error().user_message());
      written_mark_.reset();
      return;
    }
    written_mark_ = WrittenMark{mark, std::move(file).value(), clock->monotonic()};
  };
  const bool due = !written_mark_ || written_mark_->mark != mark ||
                   clock->monotonic() - written_mark_->at >= kWatermarkRefresh;
  if (due) write_mark();
  auto marks = backend_->list_watermarks();
  // Not due, but written at once when the medium lost the file or holds other bytes under this
  // device's name (a wiped folder, a restored backup), or when the listing failed and cannot say.
  if (!due) {
    const bool held = marks && std::any_of(marks->begin(), marks->end(), [&](const auto& m) {
                        return m.device_id == device_id_ && m.bytes == written_mark_->bytes;
                      });
    if (!held) write_mark();
  }
  backend::ClipListing& listing = listing_;
  const auto listed = backend_->list_entries(listing);
  // One look at the medium for all of this poll's reads, not one per file.
  std::unique_ptr<backend::ClipReader> reader;
  std::vector<std::pair<std::string, std::optional<bool>>> marker_reads;
  if (listed) {
    reader = backend_->clip_reader();
    std::vector<std::string> to_read;
    {
      std::lock_guard lock(mu_);
      to_read = plan_marker_reads(listing.names);
    }
    for (std::string& name : to_read) {
      if (bound.over()) break;  // the rest stay unknown until a later poll reads them
      auto file = reader->get(name);
      std::optional<bool> valid;
      if (file) {
        valid = marker::verify(keys_, name, *file);
      } else if (file.error().code() == Case::TooLarge || file.error().code() == Case::NotFound ||
                 file.error().is_io(error::IoKind::NotFound)) {
        valid = false;
      }
      marker_reads.emplace_back(std::move(name), valid);
    }
  }

  // Nothing read is believed once the engine is being let go.
  if (stop_) return fail(Case::Cancelled);
  PollRun run;
  std::vector<ClipTask> tasks;
  std::vector<Recheck> rechecks;
  {
    std::unique_lock lock(mu_);
    wait_for_store(lock);
    if (marks) apply_watermarks(mac_key, *marks);  // else keep what the last poll believed
    // The listing is the one read whose failure fails the poll; one the deadline cut off is a
    // medium too slow for now, which the next poll tries again.
    if (cut_off(listed)) {
      return fail(Error::io(error::IoError::of(error::IoKind::TimedOut,
                                               "the sync medium did not list its clips in time")));
    }
    if (!listed) return fail(listed.error());
    note_marker_reads(std::move(marker_reads), run);
    TVR_TRY(const std::set<std::string> tombs_now, apply_markers(lock, listing.names, run.out));
    tasks = plan_clips(listing, tombs_now, run.out.mismatched);
    rechecks = plan_rechecks();
  }
  // A look at each file's status, no read: a refused file rewritten in place is caught within
  // a bounded number of polls however many there are.
  for (Recheck& r : rechecks) {
    if (bound.over()) break;
    r.now = reader->version_of(r.name);
  }
  fetch_clips(tasks, budget, *reader);
  if (stop_) return fail(Case::Cancelled);
  open_clips(tasks);
  if (stop_) return fail(Case::Cancelled);
  ErrorRecorder record;
  std::vector<std::filesystem::path> freed;
  {
    std::unique_lock lock(mu_);
    // An ingest in flight may settle a name this poll is about to deliver.
    wait_for_store(lock);
    apply_rechecks(rechecks);
    for (ClipTask& task : tasks) apply_clip(task, run);
    // Settled either way; a failed write only lets a later run read such a copy once more.
    if (store_ && !run.deleted_copies.empty()) {
      if (auto marked = write_store(lock, store_->stage_tombstoned(run.deleted_copies)); !marked) {
        run.errors.push_back(marked.error().user_message());
      }
    }
    seen_.insert(run.settled.begin(), run.settled.end());
    seen_tombstones_.insert(run.deleted_copies.begin(), run.deleted_copies.end());
    if (run.newly_refused > 1) {
      run.errors[run.first_refused_line] +=
          fmt::format(" (and {} more file{} refused in this poll; left as they are)",
                      run.newly_refused - 1, run.newly_refused == 2 ? "" : "s");
    }
    if (run.newly_mismatched > 0) {
      run.errors.push_back(fmt::format(
          "{}: {} ({} such file{} found in this poll; left as they are)", run.first_mismatched,
          kNameHeaderMismatch, run.newly_mismatched, run.newly_mismatched == 1 ? "" : "s"));
    }
    if (!run.errors.empty()) record = record_error_;
    freed = take_freed_files();
  }
  clip_store::remove_files(freed);
  for (const std::string& e : run.errors) record("sync", e);
  std::sort(run.out.clips.begin(), run.out.clips.end(),
            [](const RemoteClip& a, const RemoteClip& b) {
              return std::tie(a.header.created_at, a.name) < std::tie(b.header.created_at, b.name);
            });
  return std::move(run.out);
}

std::optional<Result<format::OpenedClip>> SyncEngine::open_for_ingest(
    std::string_view name, std::span<const std::uint8_t> file) const {
  {
    std::lock_guard lock(mu_);
    if (paused_ || seen_.count(std::string(name))) return std::nullopt;
  }
  return format::decode_clip_with_keys(keys_, file);
}

Result<std::optional<SyncEngine::Accepted>> SyncEngine::accept(
    std::unique_lock<std::mutex>& lock, std::string_view name, std::span<const std::uint8_t> file,
    std::optional<Result<format::OpenedClip>> opened_early) {
  const std::string n(name);
  if (paused_ || seen_.count(n)) return std::optional<Accepted>{};
  const auto clip_name = format::parse_filename(name);
  if (!clip_name) return fail(Case::MalformedClip, std::string(kInvalidClipName));
  if (clip_name->device_id == device_id_) return std::optional<Accepted>{};
  const clip_store::StoredRecord* stored = store_ ? store_->find(name) : nullptr;
  if ((stored && stored->tombstoned) || seen_tombstones_.count(n)) {
    seen_.insert(n);
    return std::optional<Accepted>{};
  }
  // Opened before the lock was taken, unless the first look found nothing to open.
  if (!opened_early) opened_early = format::decode_clip_with_keys(keys_, file);
  TVR_TRY(format::OpenedClip opened, std::move(*opened_early));
  if (opened.header.created_at != clip_name->value ||
      opened.header.device_id != clip_name->device_id) {
    return fail(Case::MalformedClip, std::string(kNameHeaderMismatch));
  }
  // Another name for a clip already settled, or for a deleted one, brings nothing new.
  switch (note_identity(n, opened.header)) {
    case Identity::New:
      break;
    case Identity::CopyOfDeleted:
      if (store_) {
        TVR_TRY_VOID(
            write_store(lock, store_->stage_tombstoned(std::span<const std::string>(&n, 1))));
      }
      seen_tombstones_.insert(n);
      [[fallthrough]];
    case Identity::Copy:
      seen_.insert(n);
      return std::optional<Accepted>{};
  }
  TVR_TRY_VOID(
      upsert_record(lock, clip_store::ClipRecord{n, opened.header.device_id, clip_name->value,
                                                 opened.header.content_type, false, false,
                                                 backend::FileBytes(file.begin(), file.end())}));
  seen_.insert(n);
  const bool deliver = !text_only_ || opened.header.content_type == format::kTextContentType;
  return std::optional<Accepted>{
      Accepted{RemoteClip{n, std::move(opened.header), std::move(opened.plaintext),
                          backend::FileBytes(file.begin(), file.end())},
               deliver}};
}

Result<std::optional<RemoteClip>> SyncEngine::publish_ingested(std::optional<Accepted> accepted) {
  if (!accepted) return std::optional<RemoteClip>{};
  // Also into the shared medium, for devices that only poll; it may be there already, and the
  // clip reached this device either way.
  if (auto put = backend_->put(accepted->clip.name, accepted->clip.bytes);
      !put && put.error().code() != Case::AlreadyExists) {
    base::log::debug("sync: ingested clip not copied to the medium: " + put.error().user_message());
  }
  if (!accepted->deliver) return std::optional<RemoteClip>{};
  return std::optional<RemoteClip>{std::move(accepted->clip)};
}

Result<std::optional<RemoteClip>> SyncEngine::ingest(std::string_view name,
                                                     std::span<const std::uint8_t> file) {
  auto opened = open_for_ingest(name, file);
  std::unique_lock lock(mu_);
  wait_for_store(lock);
  TVR_TRY(std::optional<Accepted> accepted, accept(lock, name, file, std::move(opened)));
  const auto freed = take_freed_files();
  lock.unlock();
  clip_store::remove_files(freed);
  return publish_ingested(std::move(accepted));
}

Result<std::optional<RemoteClip>> SyncEngine::ingest_second_copy(
    std::string_view name, std::span<const std::uint8_t> file) {
  auto opened = open_for_ingest(name, file);
  std::unique_lock lock(mu_);
  wait_for_store(lock);
  const auto it = second_copy_wait_.find(std::string(name));
  if (it == second_copy_wait_.end()) return std::optional<RemoteClip>{};
  TVR_TRY(std::optional<Accepted> accepted, accept(lock, name, file, std::move(opened)));
  second_copy_wait_.erase(std::string(name));
  counters().add(Counter::folder_clip_second_copy_fetched);
  lock.unlock();
  return publish_ingested(std::move(accepted));
}

void SyncEngine::no_second_copy(std::string_view name) {
  std::unique_lock lock(mu_);
  wait_for_store(lock);
  const std::string n(name);
  if (second_copy_wait_.erase(n) == 0) return;
  counters().add(Counter::folder_clip_undecryptable);
  seen_.insert(n);
}

}  // namespace tolvarine_core::engine
