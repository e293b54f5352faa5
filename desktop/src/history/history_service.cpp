/*
 * Lends out open history stores and keeps a few for reuse. A lease takes an idle store that still
 * matches the file on disk, or opens a new one; its destructor hands the store back, to be kept or
 * closed. The idle list and the generation counter share one mutex, which is not held while a file
 * is opened.
 */
#include "history/history_service.hpp"

#include <sys/stat.h>

#include <utility>

namespace tolvarine_desktop::history {

HistoryService::HistoryService()
    : local_only_(std::make_shared<LocalOnlyRegistry>()), search_cache_(*local_only_) {}

Result<HistoryStore> HistoryService::open(const std::filesystem::path& path) {
  return HistoryStore::open(path, *local_only_);
}

namespace {

template <class Id>
std::optional<Id> identify(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// A held store keeps its file's inode in use, so a file made after it was deleted cannot come
// back under the same number: the device and inode tell the files apart.
Result<HistoryService::Lease> HistoryService::store(const std::filesystem::path& path) {
  const auto now = identify<FileId>(path);
  std::vector<std::unique_ptr<Held>> stale;  // closed after the lock is released
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(stores_mu_);
    for (auto& held : idle_) {
      if (!now || held->path != path || held->file != now) stale.push_back(std::move(held));
    }
    // The loop above left nulls where it moved stale entries out.
    std::erase(idle_, nullptr);
    if (!idle_.empty()) {
      std::unique_ptr<Held> held = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(held));
    }
    // Read before the open, so a `close_stores` that runs during it makes this store outdated on
    // return.
    generation = generation_;
  }
  TVR_TRY(HistoryStore opened, open(path));
  // Identified again because the open may have just created the file, leaving `now` empty.
  auto held =
      std::make_unique<Held>(Held{std::move(opened), path, identify<FileId>(path), generation});
  return Lease(*this, std::move(held));
}

void HistoryService::give_back(std::unique_ptr<Held> held) {
  // Declared before the lock, so the store closes after the mutex is released.
  std::unique_ptr<Held> closing;
  std::lock_guard lock(stores_mu_);
  // With a limit of 2, the third of three returned stores is closed.
  if (held->file && held->generation == generation_ && idle_.size() < kIdleStores) {
    idle_.push_back(std::move(held));
  } else {
    closing = std::move(held);
  }
}

void HistoryService::close_stores() {
  std::vector<std::unique_ptr<Held>> closing;
  std::lock_guard lock(stores_mu_);
  ++generation_;
  closing.swap(idle_);
}

HistoryService::Lease::~Lease() {
  // A moved-from lease holds null and returns nothing.
  if (held_) owner_->give_back(std::move(held_));
}

void HistoryService::note_search_row(std::uint64_t id, std::string name, std::string mime) {
  search_ids_.add(id, std::move(name), std::move(mime));
}

std::optional<SearchIds::Row> HistoryService::search_row(std::uint64_t id) const {
  return search_ids_.find(id);
}

std::size_t HistoryService::search_row_count() const {
  return search_ids_.size();
}

void HistoryService::forget_searches() {
  search_cache_.clear();
  search_ids_.clear();
}

}  // namespace tolvarine_desktop::history
