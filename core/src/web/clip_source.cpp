/*
 * Gives blocking readers over a string already in memory; both factories end in one shared,
 * constant string and a position that moves forward as the reader is read or skipped.
 */
#include "web/clip_source.hpp"

#include <algorithm>
#include <cstring>

namespace tolvarine_core::web::source {

namespace {

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // pos_ stays at or below the size, so the subtraction can't wrap; at the end this reads 0
    // bytes.
    const auto n = std::min(out.size(), bytes_->size() - pos_);
    std::memcpy(out.data(), bytes_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<void> skip(std::uint64_t n) override {
    // Compared with what is left, not added to pos_, which a huge n could overflow.
    if (n > bytes_->size() - pos_) {
      pos_ = bytes_->size();
      return base::Unexpected(
          Error::io(error::IoError::of(error::IoKind::UnexpectedEof, "clip ended early")));
    }
    pos_ += static_cast<std::size_t>(n);
    return {};
  }
  std::optional<std::string_view> held() const override {
    return std::string_view(*bytes_).substr(pos_);
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<ByteReader> memory_reader(std::string bytes) {
  return std::make_unique<MemoryReader>(std::make_shared<const std::string>(std::move(bytes)));
}

std::unique_ptr<ByteReader> memory_reader(std::shared_ptr<const std::string> bytes) {
  return std::make_unique<MemoryReader>(std::move(bytes));
}

}  // namespace tolvarine_core::web::source
