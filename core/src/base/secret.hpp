// Buffers for key material that wipe themselves (sodium_memzero) when released or resized.
// Any thread; a buffer is a plain value and is not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tolvarine_core::base {

// Overwrites memory with zeros in a way the compiler may not remove.
void wipe(void* data, std::size_t size);
inline void wipe(std::span<std::uint8_t> bytes) { wipe(bytes.data(), bytes.size()); }

// Constant-time equality of two byte strings of equal length; false when the lengths differ.
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// A growable byte buffer whose storage is wiped before it is freed. Copying is explicit.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::string_view text)
      : bytes_(reinterpret_cast<const std::uint8_t*>(text.data()),
               reinterpret_cast<const std::uint8_t*>(text.data()) + text.size()) {}
  ~SecretBytes() { clear(); }

  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes clone() const { return SecretBytes(std::span<const std::uint8_t>(bytes_)); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

  // Wipes and frees the contents.
  void clear();
  // Resizes, wiping the old storage when it has to move.
  void resize(std::size_t size);
  void append(std::span<const std::uint8_t> bytes);

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tolvarine_core::base
