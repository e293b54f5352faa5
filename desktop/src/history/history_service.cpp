#include "history/history_service.hpp"

#include <utility>

namespace tolvarine_desktop::history {

HistoryService::HistoryService()
    : local_only_(std::make_shared<LocalOnlyRegistry>()), search_cache_(*local_only_) {}

Result<HistoryStore> HistoryService::open(const std::filesystem::path& path) {
  return HistoryStore::open(path, *local_only_);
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
