// A file as it travels: a manifest (name, type, size, SHA-256 of the whole, the chunks' nonce
// prefix and the BLAKE3 of each plaintext chunk) and a run of chunks of 4,194,288 bytes, each
// sealed with AES-256-GCM under the file's content key. Chunk i's nonce is the prefix with i
// mixed into its last 8 bytes, and i and a last-chunk flag are bound as associated data, so a
// receiver notices reordered, replayed, dropped or cut chunks whatever pipe carried them.
// A cipher belongs to the one thread running a transfer; the rest is pure.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/random.hpp"

namespace tolvarine_core::filesend {

inline constexpr std::size_t kChunkSize = 4'194'288;
inline constexpr std::size_t kMaxChunkCount = 65'536;
inline constexpr std::size_t kChunkTagBytes = 16;

using Hash32 = std::array<std::uint8_t, 32>;
using NoncePrefix = std::array<std::uint8_t, 12>;

struct Manifest {
  std::string filename;
  std::string mime;
  std::uint64_t size = 0;
  Hash32 plaintext_hash{};
  NoncePrefix nonce_prefix{};
  std::optional<std::vector<Hash32>> chunk_hashes;
  bool operator==(const Manifest&) const = default;
};

// Byte arrays as every record of a transfer writes them: JSON arrays of numbers 0 to 255.
base::Json byte_array_json(std::span<const std::uint8_t> bytes);
// Fills `out` from such an array of exactly its length; `Json` naming `where` otherwise.
Result<void> read_byte_array(const base::Json& value, std::string_view where,
                             std::span<std::uint8_t> out);

// One compact object, keys in the order above, byte arrays as arrays of numbers 0-255;
// "chunk_hashes" left out when absent.
std::string manifest_json(const Manifest& m);
// The first five keys required, "chunk_hashes" absent or null allowed, unknown keys ignored, a
// repeated key refused (`Json`).
Result<Manifest> parse_manifest(std::string_view text);
// The same rules for a manifest inside another record; `path` names it in messages.
Result<Manifest> manifest_from_json(const base::Json& value, std::string path);

// Reads the file once: SHA-256 of the whole and BLAKE3 of each chunk as the send loop cuts them
// (an empty file has one hash, of empty input). The first read error is returned (`Io`).
Result<Manifest> build_manifest(const std::filesystem::path& path, const NoncePrefix& prefix);

// SHA-256 fed piece by piece (OpenSSL, for its SHA extensions). Move-only; a resumed receive
// hands on the state of the prefix it kept.
class Sha256Stream {
 public:
  // `Io` when OpenSSL cannot give a SHA-256 context.
  static Result<Sha256Stream> create();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed; a failed update or finish is reported here.
  Result<Hash32> final();

 private:
  struct Ctx;
  explicit Sha256Stream(std::unique_ptr<Ctx> ctx);
  std::unique_ptr<Ctx> ctx_;
  bool failed_ = false;
};

// Reads until `buffer` is full or the file ends; any read error, an interrupted one included,
// is returned at once.
Result<std::size_t> read_full(int fd, std::span<std::uint8_t> buffer);

// By the text after the last "." of the name, ASCII case folded.
std::string guess_mime(std::string_view name);

// The cipher of one direction of one transfer: sealing and opening share it. A failed call
// changes nothing, so the same number may be tried again with other input.
class ChunkCipher {
 public:
  // A fresh random prefix, sequence 0; the randomness's failure is returned.
  static Result<ChunkCipher> with_random_prefix(std::span<const std::uint8_t, 32> key,
                                                base::RandomSource& random);
  // A prefix chosen earlier; `next_seq` > 0 continues an interrupted transfer.
  static Result<ChunkCipher> open(std::span<const std::uint8_t, 32> key, const NoncePrefix& prefix,
                                  std::uint64_t next_seq = 0);
  ~ChunkCipher();
  ChunkCipher(ChunkCipher&&) noexcept;
  ChunkCipher& operator=(ChunkCipher&&) noexcept;

  const NoncePrefix& prefix() const { return prefix_; }
  std::uint64_t next_seq() const { return next_; }
  bool finished() const { return finished_; }

  // `ChunkOutOfOrder` unless `seq` is the next one and no last chunk went before.
  Result<std::vector<std::uint8_t>> encrypt_chunk(std::uint64_t seq, bool last,
                                                  std::span<const std::uint8_t> plain);
  // The same order rule; `ChunkAuth` for a wrong key, flag, number or tampered bytes.
  Result<std::vector<std::uint8_t>> decrypt_chunk(std::uint64_t seq, bool last,
                                                  std::span<const std::uint8_t> sealed);
  // As above, into a buffer the caller keeps from chunk to chunk: a loop then allocates once.
  // `out` must not overlap the input; it is emptied when a chunk fails to open.
  Result<void> encrypt_chunk_into(std::uint64_t seq, bool last, std::span<const std::uint8_t> plain,
                                  std::vector<std::uint8_t>& out);
  Result<void> decrypt_chunk_into(std::uint64_t seq, bool last,
                                  std::span<const std::uint8_t> sealed,
                                  std::vector<std::uint8_t>& out);

 private:
  struct Evp;
  ChunkCipher(std::unique_ptr<Evp> evp, const NoncePrefix& prefix, std::uint64_t next);
  std::unique_ptr<Evp> evp_;
  NoncePrefix prefix_{};
  std::uint64_t next_ = 0;
  bool finished_ = false;
};

// For pipes that do not carry the last flag: opened as a middle chunk, then, if that fails to
// authenticate, as the last one.
struct OpenedChunk {
  std::vector<std::uint8_t> plain;
  bool last = false;
};
Result<OpenedChunk> decrypt_with_inferred_last(ChunkCipher& opener, std::uint64_t seq,
                                               std::span<const std::uint8_t> sealed);
// As above, into a buffer the caller keeps from chunk to chunk; whether it was the last.
Result<bool> decrypt_with_inferred_last_into(ChunkCipher& opener, std::uint64_t seq,
                                             std::span<const std::uint8_t> sealed,
                                             std::vector<std::uint8_t>& out);

// At most one progress event per interval while a transfer runs: the first and the final one
// (done at least total) always pass.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(const base::Clock& clock,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(250))
      : clock_(clock), interval_(interval) {}
  bool should_emit(std::uint64_t done, std::uint64_t total);

 private:
  const base::Clock& clock_;
  std::chrono::milliseconds interval_;
  std::optional<base::MonoTime> last_;
};

}  // namespace tolvarine_core::filesend
