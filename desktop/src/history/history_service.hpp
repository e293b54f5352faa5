// The application's history: the local-only registry of its one history file, which every store
// of that file is opened with (a sync thread keeps its own reference, as it may outlive the
// service), and what history searches keep between calls (the texts they opened, which leave
// with their rows, and the ids they handed out for database rows). Any thread; each part takes
// its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  // Declared first: the cache listens to it until the cache is gone.
  std::shared_ptr<LocalOnlyRegistry> local_only_;
  DecryptCache search_cache_;
  SearchIds search_ids_;
};

}  // namespace tolvarine_desktop::history
