/*
 * Keeps a text cache and an id registry, each pairing an ordered container with a hash index; both
 * change together under the object's lock. In the cache a hit splices its node to the front of the
 * list and eviction takes from the back, and as list nodes don't move, the index's iterators and
 * name views stay valid. The removal count ties reading a row to caching it: it is noted before
 * the read and compared again on insert.
 */
#include "history/search_state.hpp"

#include <limits>
#include <utility>

namespace tolvarine_desktop::history {

DecryptCache::DecryptCache(std::uint64_t budget) : budget_(budget) {}

DecryptCache::DecryptCache(LocalOnlyRegistry& file, std::uint64_t budget)
    : budget_(budget), file_(&file) {
  // The destructor calls back into `file`, so the registry must outlive the cache.
  file_->listen(*this);
}

DecryptCache::~DecryptCache() {
  if (file_ != nullptr) file_->drop_listener(*this);
}

std::optional<SecretBytes> DecryptCache::lookup(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->text.clone();
}

std::uint64_t DecryptCache::removals() const {
  std::lock_guard lock(mu_);
  return removals_;
}

bool DecryptCache::insert(std::string_view name, SecretBytes text, std::uint64_t removals_seen) {
  const std::uint64_t size = text.size();
  if (size > kLargestCachedText || size > budget_) return false;
  std::lock_guard lock(mu_);
  // `row_removed` counts under this same lock, so a removal either comes first and is refused
  // here, or comes later and finds the text to erase.
  if (removals_ != removals_seen) return false;
  // Cached meanwhile by another search: the newer copy replaces it and the count stays exact.
  if (auto it = by_name_.find(name); it != by_name_.end()) erase_locked(it->second);
  order_.push_front(Node{std::string(name), std::move(text)});
  // The key must view the node's own name: the caller's `name` may not outlive the call.
  by_name_.emplace(order_.front().name, order_.begin());
  used_ = size > std::numeric_limits<std::uint64_t>::max() - used_
              ? std::numeric_limits<std::uint64_t>::max()
              : used_ + size;
  while (used_ > budget_ && !order_.empty()) erase_locked(std::prev(order_.end()));
  return true;
}

void DecryptCache::forget(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = by_name_.find(name); it != by_name_.end()) erase_locked(it->second);
}

void DecryptCache::clear() {
  std::lock_guard lock(mu_);
  by_name_.clear();
  order_.clear();  // each text wipes itself
  used_ = 0;
}

std::uint64_t DecryptCache::used_bytes() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t DecryptCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

bool DecryptCache::contains(std::string_view name) const {
  std::lock_guard lock(mu_);
  return by_name_.find(name) != by_name_.end();
}

void DecryptCache::row_removed(std::string_view name) {
  std::lock_guard lock(mu_);
  // Counted even when the name is not cached: a search may have read that row and not yet inserted
  // its text.
  ++removals_;
  if (auto it = by_name_.find(name); it != by_name_.end()) erase_locked(it->second);
}

void DecryptCache::all_rows_removed() {
  std::lock_guard lock(mu_);
  ++removals_;
  by_name_.clear();
  order_.clear();
  used_ = 0;
}

void DecryptCache::erase_locked(Order::iterator it) {
  const std::uint64_t size = it->text.size();
  used_ = size > used_ ? 0 : used_ - size;
  // The index entry goes first, as its key views the name that dies with the node.
  by_name_.erase(std::string_view(it->name));
  order_.erase(it);
}

void SearchIds::add(std::uint64_t id, std::string name, std::string mime) {
  std::lock_guard lock(mu_);
  // Returning here keeps each id in `order_` once.
  if (!rows_.try_emplace(id, Row{std::move(name), std::move(mime)}).second) return;
  order_.push_back(id);
  while (order_.size() > capacity_) {
    rows_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<SearchIds::Row> SearchIds::find(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = rows_.find(id);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

void SearchIds::clear() {
  std::lock_guard lock(mu_);
  order_.clear();
  rows_.clear();
}

std::size_t SearchIds::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace tolvarine_desktop::history
