// BLAKE3 (the default unkeyed hash: 32-byte digests and extended output) for file digests:
// folder sync lists and resumes files by it. Portable C++, with the compression of several chunks
// at once on the vector unit the CPU offers (chosen at run time). A hasher is a plain value for one
// thread; the free function is pure. Never fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tolvarine_core::base {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  // The digest of everything fed so far; the hasher may go on being fed afterwards.
  Blake3Digest finalize() const;
  // Extended output: `out.size()` bytes from the start of the output stream.
  void finalize_xof(std::span<std::uint8_t> out) const;
  void reset();

 private:
  struct Node;  // the inputs of one compression whose output is not yet needed
  void merge_down_to(std::uint64_t chunks_before);
  void push_subtree(const std::array<std::uint32_t, 8>& cv, std::uint64_t first_chunk);
  void hash_whole_chunks(const std::uint8_t* bytes, std::size_t count, bool input_ends);
  std::size_t fill_chunk(const std::uint8_t* bytes, std::size_t len);
  Node chunk_node() const;
  Node root_node() const;

  // Chaining values of subtrees left of the chunk being filled, left to right. All but the top
  // are merged as far as the chunks seen allow; the top waits until more input proves that it
  // is not the root. A 2^54-chunk input needs at most 54 entries plus that one.
  std::array<std::array<std::uint32_t, 8>, 55> stack_{};
  std::size_t stack_len_ = 0;
  // The chunk being filled: its index, the chaining value so far and its last block, which is
  // compressed only once more input shows that it is not the chunk's last.
  std::array<std::uint32_t, 8> chunk_cv_{};
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, 64> block_{};
  std::uint8_t block_len_ = 0;
  std::uint8_t blocks_compressed_ = 0;
};

Blake3Digest blake3(std::span<const std::uint8_t> bytes);
inline Blake3Digest blake3(std::string_view bytes) {
  return blake3({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Which compression the process uses ("avx2", "sse4.1", "portable"), for benchmarks and logs.
std::string_view blake3_implementation();

}  // namespace tolvarine_core::base
