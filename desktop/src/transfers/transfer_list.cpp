/*
 * Keeps the live transfers in memory, oldest first, and copies their changes to the transfers
 * database. A change finds its record by id under mu_, alters it and writes the row through a
 * store opened for that one write. A failed write is logged and a store that does not open is
 * passed over, so the list goes on without its history. progress_mu_ guards the times of the last
 * progress writes; the two locks are taken one after the other, not nested. Loading fills the list
 * from rows without writing them back.
 */
#include "transfers/transfer_list.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "transfers/transfers_store.hpp"

namespace tolvarine_desktop::transfers {
namespace {

// A template, so that a const list gives a const iterator and a mutable one an iterator to write
// through.
template <class List>
auto find_id(List& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(),
                      [&](const FilesendTransfer& t) { return t.transfer_id == id; });
}

}  // namespace

// Without a database path the writes are skipped, and without an outbox remove() leaves that step
// out; the list itself works the same.
TransferList::TransferList(std::optional<std::filesystem::path> db,
                           std::optional<OutboxStore> outbox,
                           const tolvarine_core::base::Clock& clock, LogLine log)
    : db_(std::move(db)), outbox_(std::move(outbox)), clock_(clock), log_(std::move(log)) {}

// Takes no lock: upsert and mark_error call it holding mu_, update_progress calls it with a copy
// and no lock held.
void TransferList::write_through(const FilesendTransfer& record) const {
  if (!db_) return;
  auto store = TransfersStore::open(*db_);
  if (!store) return;  // no history this time; the list goes on
  if (auto written = store->upsert(row_of(record)); !written) {
    log_(fmt::format("transfers_store: write-through failed: {}", written.error().user_message()));
  }
}

// For an id that is no longer listed: with no full record to store, only the row's state and time
// are set.
void TransferList::write_state(std::string_view transfer_id, std::string_view status,
                               std::uint64_t at) const {
  if (!db_) return;
  auto store = TransfersStore::open(*db_);
  if (!store) return;
  auto written = store->set_state(transfer_id, status, static_cast<std::int64_t>(at));
  if (!written) {
    log_(fmt::format("transfers_store: write-through failed: {}", written.error().user_message()));
  }
}

// The caller holds mu_. If every listed record is active, none is dropped and the list grows past
// kLiveTransfersMax. A dropped record leaves the list only; its row stays in the database.
void TransferList::append_locked(FilesendTransfer record) {
  if (list_.size() >= kLiveTransfersMax) {
    // The oldest record that no transfer still runs under: a running one must stay where its
    // changes are seen.
    const auto idle = std::find_if(list_.begin(), list_.end(),
                                   [](const FilesendTransfer& t) { return !is_active(t.status); });
    if (idle != list_.end()) list_.erase(idle);
  }
  list_.push_back(std::move(record));
}

void TransferList::upsert(FilesendTransfer record) {
  // Under the lock, so that the stored row and the listed one are the same write.
  std::lock_guard lock(mu_);
  if (auto at = find_id(list_, record.transfer_id); at != list_.end()) {
    // The other side's cancel came in while the transfer failed because of it (the service
    // drops a cancelled transfer under a put or a fetch): the failure is that cancel.
    if (record.status == kError &&
        (at->status == kCancelledBySender || at->status == kCancelledByReceiver)) {
      // Only the status and error give way to the earlier cancel; the other fields of the new
      // record are still taken over.
      record.status = at->status;
      record.error.reset();
    }
    // Must come before the move, which may leave the record's strings empty. The assignment then
    // replaces the record in place, so it keeps its position in the list.
    write_through(record);
    *at = std::move(record);
    return;
  }
  write_through(record);
  append_locked(std::move(record));
}

void TransferList::mark_status(std::string_view transfer_id, std::string_view status) {
  // Passing no error also clears one set earlier.
  mark_error(transfer_id, status, std::nullopt);
}

void TransferList::mark_error(std::string_view transfer_id, std::string_view status,
                              std::optional<std::string> error) {
  const std::uint64_t now = clock_.now_ms();
  std::lock_guard lock(mu_);
  auto at = find_id(list_, transfer_id);
  if (at == list_.end()) {
    // Pushed out of the list, yet its row must not keep saying it runs.
    write_state(transfer_id, status, now);
    return;
  }
  at->status = std::string(status);
  at->error = std::move(error);
  at->updated_at = now;
  write_through(*at);
}

// Memory takes every report, but the database gets at most one progress write per transfer in each
// kProgressWriteEveryMs. The stored row may therefore lag until the next write of the whole
// record, such as a change of state.
void TransferList::update_progress(std::string_view transfer_id, std::uint64_t sent,
                                   std::uint64_t total) {
  {
    std::lock_guard lock(mu_);
    auto at = find_id(list_, transfer_id);
    if (at == list_.end()) return;
    at->progress_sent = sent;
    at->progress_total = total;
  }
  const std::uint64_t now = clock_.now_ms();
  {
    std::lock_guard lock(progress_mu_);
    auto last = progress_written_at_.find(transfer_id);
    // A clock set back makes now smaller than the last time, and the unsigned difference would
    // wrap. That case counts as due, and the new time replaces the old one.
    if (last != progress_written_at_.end() && now >= last->second &&
        now - last->second < kProgressWriteEveryMs) {
      return;
    }
    // Noted before the write, so another report arriving meanwhile turns back above, and a failed
    // write is not repeated until the interval has passed.
    progress_written_at_.insert_or_assign(std::string(transfer_id), now);
  }
  std::optional<FilesendTransfer> copy;
  {
    std::lock_guard lock(mu_);
    // Looked up again because mu_ was released in between: a record removed meanwhile is not
    // written, and one that changed is copied with its newest values.
    if (auto at = find_id(list_, transfer_id); at != list_.end()) copy = *at;
  }
  if (copy) write_through(*copy);
}

std::optional<std::string> TransferList::current_status(std::string_view transfer_id) const {
  std::lock_guard lock(mu_);
  auto at = find_id(list_, transfer_id);
  if (at == list_.end()) return std::nullopt;
  return at->status;
}

// Goes through memory, write times, database and outbox in turn; a failure in one store is logged
// and does not keep the next from being tried. The status is not looked at, so an active record
// goes too.
void TransferList::remove(std::string_view transfer_id) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(list_, [&](const FilesendTransfer& t) { return t.transfer_id == transfer_id; });
  }
  {
    std::lock_guard lock(progress_mu_);
    if (auto at = progress_written_at_.find(transfer_id); at != progress_written_at_.end()) {
      progress_written_at_.erase(at);
    }
  }
  if (db_) {
    if (auto store = TransfersStore::open(*db_)) {
      if (auto removed = store->remove(transfer_id); !removed) {
        log_(fmt::format("transfers_store: remove write-through failed: {}",
                         removed.error().user_message()));
      }
    }
  }
  if (outbox_) {
    if (auto removed = outbox_->remove(transfer_id); !removed) {
      log_(fmt::format("outbox store: remove write-through failed: {}",
                       removed.error().user_message()));
    }
  }
}

std::vector<FilesendTransfer> TransferList::snapshot() const {
  // The copy is made under the lock, so the caller can walk it while the list changes.
  std::lock_guard lock(mu_);
  return list_;
}

std::vector<std::pair<std::string, std::string>> TransferList::interrupted() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const FilesendTransfer& t : list_) {
    if (t.status == kInterrupted) out.emplace_back(t.transfer_id, t.direction);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> TransferList::statuses() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const FilesendTransfer& t : list_) out.emplace_back(t.transfer_id, t.status);
  return out;
}

void TransferList::load(const std::vector<TransferRow>& newest_first) {
  std::lock_guard lock(mu_);
  // Walked backwards so that the newest row ends up at the back: rows 3, 2, 1 are appended as 1,
  // 2, 3, and append_locked drops from the old end. An id already listed keeps its record, and the
  // row is skipped.
  for (auto row = newest_first.rbegin(); row != newest_first.rend(); ++row) {
    if (find_id(list_, row->transfer_id) != list_.end()) continue;
    append_locked(filesend_transfer_from_row(*row));
  }
}

// Clears finished transfers from memory only; their rows stay in the database. An "expired" record
// stays listed, since is_finished is false for it.
void TransferList::remove_finished() {
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mu_);
    for (const FilesendTransfer& t : list_) {
      // The ids are collected before the erase because the write times are cleaned up afterwards,
      // under the other lock.
      if (is_finished(t.status)) gone.push_back(t.transfer_id);
    }
    std::erase_if(list_, [](const FilesendTransfer& t) { return is_finished(t.status); });
  }
  std::lock_guard lock(progress_mu_);
  for (const std::string& id : gone) {
    if (auto at = progress_written_at_.find(id); at != progress_written_at_.end()) {
      progress_written_at_.erase(at);
    }
  }
}

// Empties the memory whatever the states; database rows and outbox entries are left alone.
void TransferList::clear() {
  {
    std::lock_guard lock(mu_);
    list_.clear();
  }
  std::lock_guard lock(progress_mu_);
  progress_written_at_.clear();
}

}  // namespace tolvarine_desktop::transfers
