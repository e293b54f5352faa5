// A stream that reads from fixed bytes and keeps what is written: the reader side of a fuzz
// input or a recorded conversation. Reading past the input is `UnexpectedEof`. One thread.
#pragma once

#include <cstring>

#include "lan/stream.hpp"

namespace tolvarine_core::lan::testing {

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(ByteView in) : in_(in) {}
  Result<void> write_all(ByteView bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Result<void> read_exact(std::span<std::uint8_t> out) override {
    if (out.size() > in_.size() - at_) {
      at_ = in_.size();
      return fail(Error::io(error::IoError::of(error::IoKind::UnexpectedEof, "end of input")));
    }
    if (!out.empty()) std::memcpy(out.data(), in_.data() + at_, out.size());
    at_ += out.size();
    return {};
  }
  const Bytes& written() const { return out_; }

 private:
  ByteView in_;
  std::size_t at_ = 0;
  Bytes out_;
};

}  // namespace tolvarine_core::lan::testing
