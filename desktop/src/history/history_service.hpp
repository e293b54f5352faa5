// The application's history: the local-only registry of its one history file, which every store
// of that file is opened with (a sync thread keeps its own reference, as it may outlive the
// service), the stores the commands borrow, held open for the process, and what history
// searches keep between calls (the texts they opened, which leave with their rows, and the ids
// they handed out for database rows). Any thread; each part takes its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_store.hpp"
#include "history/search_state.hpp"

namespace tolvarine_desktop::history {

class HistoryService {
 public:
  HistoryService();
  HistoryService(const HistoryService&) = delete;
  HistoryService& operator=(const HistoryService&) = delete;

  // `HistoryStore::open` with the file's registry, so that the store's removals reach the
  // search cache.
  Result<HistoryStore> open(const std::filesystem::path& path);
  class Lease;
  // A store of the service's own on `path`, for the caller alone until the lease goes; it then
  // stays open for the next caller, as opening the file reads all of it. A held store is opened
  // anew when its file is gone or another file stands at `path` (a reset deletes the history).
  // Each lease has a connection of its own, so callers on several threads neither share one
  // nor wait for each other; at most `kIdleStores` stay open between calls.
  Result<Lease> store(const std::filesystem::path& path);
  // Closes the held stores now; one lent out closes when it comes back.
  void close_stores();
  static constexpr std::size_t kIdleStores = 2;

  // The registry for a holder that may outlive the service (a sync thread).
  std::shared_ptr<LocalOnlyRegistry> shared_registry() const { return local_only_; }
  LocalOnlyRegistry& local_only() { return *local_only_; }

  // The texts searches opened; they leave with their rows.
  DecryptCache& search_cache() { return search_cache_; }
  // Notes what a search's id stands for; an id noted already keeps its first row.
  void note_search_row(std::uint64_t id, std::string name, std::string mime);
  std::optional<SearchIds::Row> search_row(std::uint64_t id) const;
  std::size_t search_row_count() const;
  // Forgets every opened text and every id searches handed out.
  void forget_searches();

 private:
  struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileId&) const = default;
  };
  struct Held {
    HistoryStore store;
    std::filesystem::path path;
    std::optional<FileId> file;  // none: unidentifiable, closed after its call
    std::uint64_t generation = 0;
  };
  void give_back(std::unique_ptr<Held> held);

  // Declared first: the cache listens to it until the cache is gone.
  std::shared_ptr<LocalOnlyRegistry> local_only_;
  DecryptCache search_cache_;
  SearchIds search_ids_;
  std::mutex stores_mu_;
  std::uint64_t generation_ = 0;  // bumped by `close_stores`
  std::vector<std::unique_ptr<Held>> idle_;
};

// Lends a held store; must not outlive its service.
class HistoryService::Lease {
 public:
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  HistoryStore& operator*() const { return held_->store; }
  HistoryStore* operator->() const { return &held_->store; }

 private:
  friend class HistoryService;
  Lease(HistoryService& owner, std::unique_ptr<Held> held)
      : owner_(&owner), held_(std::move(held)) {}
  HistoryService* owner_;
  std::unique_ptr<Held> held_;
};

}  // namespace tolvarine_desktop::history
