// Large regular files read through a read-only mapping, which spares read()'s copy out of the
// page cache. Any thread.
//
// A mapped file that shrinks under the reader (another program truncates or rewrites it), or a
// page the device cannot deliver, raises SIGBUS at the access instead of a short read. The
// first use installs a process-wide SIGBUS handler that turns such a fault, inside the mapping
// the faulting thread is reading, into `kLost`. Every other SIGBUS goes on to the handler that
// was there before, or ends the process as it would have. When that handler of ours is no
// longer the one in place (something replaced it), nothing is mapped: the read is `kLost`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvarine_core::base {

enum class MappedRead : std::uint8_t { kDone, kStopped, kLost };

// Mapped this much at a time, so that a huge file never has more of itself mapped at once.
inline constexpr std::uint64_t kMappedWindow = std::uint64_t{64} << 20;

// Returns false to stop the read.
using MappedTake = bool (*)(std::span<const std::uint8_t> piece, void* context);

// Hands bytes [0, len) of `fd` to `take` in order, `piece` bytes at a time (the last piece of
// each window may be shorter), until all are handed (kDone) or `take` returns false (kStopped).
// kLost: it could not be mapped, or a page could not be read; `take` may have seen pieces
// already, of the file before or after it changed, so the caller starts again the ordinary
// way. A lost page leaves `take` by a jump: while it reads a piece it must hold no lock and no
// object with a destructor, and it never reads another mapping of this kind.
MappedRead read_mapped(int fd, std::uint64_t len, std::size_t piece, MappedTake take,
                       void* context);

template <class F>
MappedRead read_mapped(int fd, std::uint64_t len, std::size_t piece, F& take) {
  return read_mapped(
      fd, len, piece,
      [](std::span<const std::uint8_t> bytes, void* context) {
        return (*static_cast<F*>(context))(bytes);
      },
      &take);
}

}  // namespace tolvarine_core::base
