/*
 * Wipes, compares and grows buffers of key material. Growth never relies on the vector's own
 * reallocation, which would free the old block with its contents intact: `resize` and `append`
 * build a larger vector, call `clear` on the old one and then move the new one in.
 */
#include "base/secret.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace tolvarine_core::base {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecretBytes::clear() {
  wipe(bytes_.data(), bytes_.capacity());
  // Swapping with an empty vector releases the storage; the vector's own `clear` would keep it
  // allocated.
  std::vector<std::uint8_t>().swap(bytes_);
}

void SecretBytes::resize(std::size_t size) {
  if (size <= bytes_.capacity()) {
    // The cut tail is zeroed while it still lies within the vector's size.
    if (size < bytes_.size()) wipe(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size, 0);
    return;
  }
  std::vector<std::uint8_t> grown;
  grown.reserve(size);
  grown.assign(bytes_.begin(), bytes_.end());
  grown.resize(size, 0);
  clear();
  bytes_ = std::move(grown);
}

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
  const std::size_t old = bytes_.size();
  if (old + bytes.size() > bytes_.capacity()) {
    std::vector<std::uint8_t> grown;
    // At least doubles the capacity, so repeated small appends seldom copy: 3 bytes added to a
    // full 100 reserve 200.
    grown.reserve(std::max(old + bytes.size(), 2 * bytes_.capacity()));
    grown.assign(bytes_.begin(), bytes_.end());
    // Copied before the old storage is wiped: `bytes` may be a view of it.
    grown.insert(grown.end(), bytes.begin(), bytes.end());
    clear();
    bytes_ = std::move(grown);
    return;
  }
  // Within capacity nothing moves, so a view of our own contents stays valid.
  const std::uint8_t* src = bytes.data();
  bytes_.resize(old + bytes.size());
  if (!bytes.empty()) std::memmove(bytes_.data() + old, src, bytes.size());
}

}  // namespace tolvarine_core::base
