// A received LAN file offer as the application takes it, and the sealed spool in which a large
// one waits on disk: its chunks sealed again under a random key of this process, one after
// another with no header, so no plaintext reaches the disk. Dropping a spool deletes its file;
// files a crash left behind are known by their name alone (`is_spool_file_name`). A value is
// used by one thread at a time. Failures are `Result` errors; nothing here logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "filesend/chunks.hpp"
#include "filesend/lan_offer_header.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_core::filesend {

inline constexpr std::string_view kSpoolPrefix = "tvr-spool-";
inline constexpr std::string_view kSpoolSuffix = ".spool";

// True only for the names spools are given: the prefix, a hyphenated UUID (8-4-4-4-12
// hexadecimal digits) and the suffix; nothing else is ever deleted as a spool.
bool is_spool_file_name(std::string_view name);

struct CreatedSpool;

class SealedSpool {
 public:
  // A chunk size outside kOfferChunkMin..kOfferChunkMax is `MalformedClip` before the disk is
  // touched. Missing directories are made 0700; the file is created new (never opened if it
  // exists) with mode 0600. `Io` for either, `Random` when the source fails; on failure only
  // the directories remain.
  static Result<CreatedSpool> create(const std::filesystem::path& dir, std::uint32_t chunk_size,
                                     std::uint64_t size,
                                     base::RandomSource& random = base::system_random());

  ~SealedSpool();
  SealedSpool(SealedSpool&& other) noexcept;
  SealedSpool& operator=(SealedSpool&& other) noexcept;
  SealedSpool(const SealedSpool&) = delete;
  SealedSpool& operator=(const SealedSpool&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const crypto::Key& key() const { return key_; }
  const NoncePrefix& nonce_prefix() const { return prefix_; }
  std::uint32_t chunk_size() const { return chunk_size_; }
  std::uint64_t size() const { return size_; }
  // The file's length once every chunk is in: the plaintext and one tag a chunk.
  std::uint64_t file_length() const;

 private:
  SealedSpool(std::filesystem::path path, crypto::Key key, const NoncePrefix& prefix,
              std::uint32_t chunk_size, std::uint64_t size);
  std::filesystem::path path_;  // empty once moved from: nothing to delete
  crypto::Key key_;
  NoncePrefix prefix_{};
  std::uint32_t chunk_size_ = 0;
  std::uint64_t size_ = 0;
};

// A new spool, its file open for writing at the start, and the sealer whose chunks it holds.
struct CreatedSpool {
  SealedSpool spool;
  base::Fd file;
  ChunkCipher sealer;
};

// Where a saved offer's plaintext goes. `flush` comes once, after the last byte.
class PlaintextWriter {
 public:
  virtual ~PlaintextWriter() = default;
  virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<void> flush() = 0;

 protected:
  PlaintextWriter() = default;
  PlaintextWriter(const PlaintextWriter&) = default;
  PlaintextWriter& operator=(const PlaintextWriter&) = default;
};

// The file's bytes held in memory (wiped when dropped), or a spool.
using OfferData = std::variant<base::SecretBytes, SealedSpool>;

struct LanFileOffer {
  std::string name;
  std::string mime;
  std::string transfer_id;
  std::string from_name;
  std::uint64_t size = 0;
  OfferData data;

  // The whole plaintext to `out`, then one flush. A spool is read one chunk at a time: a
  // spool cut short is `Io` (UnexpectedEof), a chunk that does not open `ChunkAuth`, a spool
  // longer than its chunks `TooLarge` (size + 1, size) after the whole plaintext was written.
  // On any failure the caller must discard what `out` received.
  Result<void> write_plaintext_to(PlaintextWriter& out) const;
};

// Spool files a crash left behind. Only regular files whose name passes `is_spool_file_name`
// go; links, folders and other names stay. The directory is never made; an unreadable one or
// entry is skipped, so nothing here fails.
struct SpoolSweep {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // stays at the largest value rather than wrap
  bool operator==(const SpoolSweep&) const = default;
};
SpoolSweep sweep_spool_files(const std::filesystem::path& dir);

// The header's description with its body; nonces and keys of the header stay behind.
LanFileOffer offer_of(const FileOfferHeader& header, OfferData body);

}  // namespace tolvarine_core::filesend
