/*
 * Holds received file offers under one mutex in three lists: entries that wait, short records of
 * entries lent out for a save, and ids of folder offers already answered. admit checks a new offer
 * against all three and appends it with a rising sequence number. take then removes an entry for
 * good, while lend moves it into a Loan that ends through settle or through its destructor. Those
 * two call forget and restore, which lock the mutex themselves, so a loan must not end in code
 * that already holds it.
 */
#include "lan_files/stash.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/saturating.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_desktop::lan_files {

using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::base::Json;
using tolvarine_core::base::saturating_add;
namespace filesend = tolvarine_core::filesend;

Json IncomingLanFileRow::to_json() const {
  Json j = Json::object();
  j["transferId"] = transfer_id;
  j["name"] = name;
  j["mime"] = mime;
  j["size"] = size;
  j["fromName"] = from_name;
  return j;
}

// Decides which of the two byte budgets the file counts against.
bool IncomingLanFile::spooled() const {
  return std::holds_alternative<filesend::SealedSpool>(offer.data);
}

IncomingLanFile incoming_of(filesend::LanFileOffer offer, IncomingLanFileSource source) {
  IncomingLanFile out;
  // The row copies its fields while offer is still whole; moving offer first would leave these
  // reads with emptied strings.
  out.row =
      IncomingLanFileRow{offer.transfer_id, offer.name, offer.mime, offer.size, offer.from_name};
  out.source = source;
  out.offer = std::move(offer);
  return out;
}

// Nulling the source leaves one owner, so an entry goes back once. lend depends on this too: its
// moved-from temporary is destroyed while mu_ is still held, and a restore from there would lock
// mu_ a second time.
LanFileStash::Loan::Loan(Loan&& other) noexcept
    : stash_(std::exchange(other.stash_, nullptr)), held_(std::move(other.held_)) {}

LanFileStash::Loan::~Loan() {
  if (stash_ != nullptr) stash_->restore(std::move(held_));
}

void LanFileStash::Loan::settle() {
  if (stash_ == nullptr) return;
  // The pointer is null before forget runs, so the destructor later puts nothing back and a second
  // settle does nothing.
  std::exchange(stash_, nullptr)->forget(held_);
  // The offer goes now, not with the loan: a spool file is deleted as soon as it is saved.
  held_.file.offer = filesend::LanFileOffer{};
}

LanFileStash::Admission LanFileStash::admit(IncomingLanFile file) {
  std::lock_guard lock(mu_);
  const std::string& id = file.row.transfer_id;
  const bool held =
      std::any_of(entries_.begin(), entries_.end(),
                  [&](const Loan::Held& h) { return h.file.row.transfer_id == id; }) ||
      std::any_of(lent_.begin(), lent_.end(), [&](const Lent& l) { return l.transfer_id == id; });
  // Only folder offers are checked against the answered ids; a mesh offer with the same id goes on
  // to the limits.
  const bool answered = file.source == IncomingLanFileSource::Folder &&
                        std::find(answered_folder_ids_.begin(), answered_folder_ids_.end(), id) !=
                            answered_folder_ids_.end();
  // Tested before the limits, so a repeated offer gets AlreadyHeld even when the stash is full.
  if (held || answered) return {Admitted::AlreadyHeld, {}};

  if (entries_.size() + lent_.size() >= kStashFilesMax) {
    return {Admitted::Refused, std::string(kTooManyPending)};
  }
  std::uint64_t in_memory = 0;
  std::uint64_t spooled = 0;
  const auto count = [&](bool on_disk, std::uint64_t size) {
    std::uint64_t& total = on_disk ? spooled : in_memory;
    // A plain sum could wrap: 4294967290 plus UINT64_MAX would give 4294967289, which is under the
    // disk limit.
    total = saturating_add(total, size);
  };
  for (const Loan::Held& h : entries_) count(h.file.spooled(), h.file.row.size);
  for (const Lent& l : lent_) count(l.spooled, l.size);
  // The new file is added before the comparison, so a total that exactly equals a limit is still
  // taken.
  count(file.spooled(), file.row.size);
  if (in_memory > kStashInMemoryMax) return {Admitted::Refused, std::string(kOverMemoryBudget)};
  if (spooled > kStashSpooledMax) return {Admitted::Refused, std::string(kOverDiskBudget)};

  // Numbers are given out under the lock and appended in order, which keeps entries_ sorted by seq
  // as the binary search in restore needs.
  entries_.push_back(Loan::Held{next_seq_++, std::move(file)});
  return {Admitted::Taken, {}};
}

std::vector<IncomingLanFileRow> LanFileStash::rows() const {
  std::lock_guard lock(mu_);
  std::vector<IncomingLanFileRow> out;
  out.reserve(entries_.size());
  for (const Loan::Held& h : entries_) out.push_back(h.file.row);
  return out;
}

Result<IncomingLanFile> LanFileStash::take(std::string_view transfer_id) {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Loan::Held& h) {
    return h.file.row.transfer_id == transfer_id;
  });
  if (it == entries_.end()) return fail(Error::message(std::string(kNoSuchIncomingFile)));
  IncomingLanFile out = std::move(it->file);
  entries_.erase(it);
  note_answered_locked(out);
  return out;
}

Result<LanFileStash::Loan> LanFileStash::lend(std::string_view transfer_id) {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Loan::Held& h) {
    return h.file.row.transfer_id == transfer_id;
  });
  if (it == entries_.end()) return fail(Error::message(std::string(kNoSuchIncomingFile)));
  Loan::Held held = std::move(*it);
  entries_.erase(it);
  // The record copies what admit needs for its checks, because the entry itself leaves with the
  // loan on the next line.
  lent_.push_back(
      Lent{held.seq, held.file.row.transfer_id, held.file.row.size, held.file.spooled()});
  return Loan(*this, std::move(held));
}

void LanFileStash::restore(Loan::Held held) {
  std::lock_guard lock(mu_);
  std::erase_if(lent_, [&](const Lent& l) { return l.seq == held.seq; });
  // Finds the first entry with a higher seq. With 0 and 2 waiting, a returning 1 goes between
  // them, even if newer entries were added meanwhile.
  const auto at =
      std::lower_bound(entries_.begin(), entries_.end(), held.seq,
                       [](const Loan::Held& h, std::uint64_t seq) { return h.seq < seq; });
  entries_.insert(at, std::move(held));
}

// Dropping the lent record and noting the answer happen under one lock, so a poll cannot slip the
// same folder offer in between them.
void LanFileStash::forget(const Loan::Held& held) {
  std::lock_guard lock(mu_);
  std::erase_if(lent_, [&](const Lent& l) { return l.seq == held.seq; });
  note_answered_locked(held.file);
}

// The caller holds mu_. At 256 ids the oldest makes room first, so the list does not grow past
// that number.
void LanFileStash::note_answered_locked(const IncomingLanFile& file) {
  if (file.source != IncomingLanFileSource::Folder) return;
  if (answered_folder_ids_.size() >= kAnsweredFolderOffersKept) answered_folder_ids_.pop_front();
  answered_folder_ids_.push_back(file.row.transfer_id);
}

}  // namespace tolvarine_desktop::lan_files
