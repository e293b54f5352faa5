// What history searches keep between calls: the texts they opened (by clip name, least recently
// used out first, within a byte budget) and the ids they handed out for database rows. Texts are
// held in buffers that wipe themselves, and a cache that listens to its history file loses a
// row's text as soon as the row is deleted, pruned or cleared. Any thread; each call takes the
// object's own lock once and calls nothing outside under it.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/secret.hpp"
#include "history/history_store.hpp"

namespace tolvarine_desktop::history {

using tolvarine_core::base::SecretBytes;

inline constexpr std::uint64_t kDecryptCacheBudget = 8'388'608;
// Larger texts are opened again each time rather than crowd out hundreds of short ones.
inline constexpr std::uint64_t kLargestCachedText = 1'048'576;
inline constexpr std::size_t kMaxSearchIds = 2'000;

class DecryptCache final : public RemovalListener {
 public:
  // Without a file the cache forgets texts only by eviction and `clear`.
  explicit DecryptCache(std::uint64_t budget = kDecryptCacheBudget);
  explicit DecryptCache(LocalOnlyRegistry& file, std::uint64_t budget = kDecryptCacheBudget);
  ~DecryptCache() override;
  DecryptCache(const DecryptCache&) = delete;
  DecryptCache& operator=(const DecryptCache&) = delete;

  // A copy of the cached text, which becomes the most recently used.
  std::optional<SecretBytes> lookup(std::string_view name);
  // The same without the copy: `use` sees the cached text in place, under the cache's lock, so
  // it must be short and call nothing of the cache. False (and `use` not called) when the name
  // is not cached.
  template <class F>
  bool visit(std::string_view name, F&& use) {
    std::lock_guard lock(mu_);
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return false;
    order_.splice(order_.begin(), order_, it->second);
    std::forward<F>(use)(std::as_const(it->second->text));
    return true;
  }
  // How many removals the cache has heard of. Note it before reading a row: `insert` refuses a
  // text read before a removal, which may be the text of a row that is gone.
  std::uint64_t removals() const;
  // Caches `text` as the most recently used, replacing any text of that name, and evicts the
  // least recently used beyond the budget. Refused (false): a text over 1 MiB or the budget, or
  // a removal heard since `removals_seen`.
  bool insert(std::string_view name, SecretBytes text, std::uint64_t removals_seen);
  void forget(std::string_view name);
  void clear();

  std::uint64_t used_bytes() const;
  std::uint64_t budget() const { return budget_; }
  std::size_t size() const;
  bool contains(std::string_view name) const;  // leaves the order as it is

  void row_removed(std::string_view name) override;
  void all_rows_removed() override;

 private:
  struct Node {
    std::string name;
    SecretBytes text;
  };
  using Order = std::list<Node>;  // most recently used first

  void erase_locked(Order::iterator it);

  const std::uint64_t budget_;
  LocalOnlyRegistry* file_ = nullptr;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> by_name_;  // keys view the nodes' names
  std::uint64_t used_ = 0;
  std::uint64_t removals_ = 0;
};

// The ids that searches handed out for database rows, with what each stands for; the oldest
// registration goes first beyond the capacity.
class SearchIds {
 public:
  struct Row {
    std::string name;
    std::string mime;
    bool operator==(const Row&) const = default;
  };

  explicit SearchIds(std::size_t capacity = kMaxSearchIds) : capacity_(capacity) {}

  // An id registered already keeps its first row and its place.
  void add(std::uint64_t id, std::string name, std::string mime);
  std::optional<Row> find(std::uint64_t id) const;
  void clear();
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::uint64_t> order_;  // oldest first
  std::unordered_map<std::uint64_t, Row> rows_;
};

}  // namespace tolvarine_desktop::history
