// The header of a file handed to a paired device inside a LAN connection, and how the file is
// sealed under the mesh key the devices share. Version 1 seals the whole file in one
// XChaCha20-Poly1305 box; version 2 sends chunks under a per-file content key that travels
// wrapped (XChaCha20-Poly1305) in the header. Both bind the header's fields as associated data,
// so a changed name, size or chunk size fails to open. Pure; any thread. Failures are
// `Result` errors with the core error's fixed texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "filesend/chunks.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_core::filesend {

// The receiver reads a header under this frame cap, so no sender may write a longer one.
inline constexpr std::size_t kOfferHeaderCap = 65'536;
// A version 1 body, and any offer held in memory.
inline constexpr std::uint64_t kOfferInMemoryMax = 52'428'800;
inline constexpr std::uint32_t kOfferChunkMin = 1'024;
inline constexpr std::uint32_t kOfferChunkMax = 2'097'152;
inline constexpr std::size_t kKeyWrapLen = crypto::kKeyLen + crypto::kTagLen;

// One compact JSON object, keys in this order, absent optional ones left out:
//   {"v":u32,"name":s,"mime":s,"size":u64,"nonce":s,"transfer_id":s,"from_name":s
//    [,"key_wrap":s][,"nonce_prefix":s][,"chunk_size":u32][,"resume_of":s]}
// "nonce", "key_wrap" and "nonce_prefix" are standard padded base64.
struct FileOfferHeader {
  std::uint32_t v = 1;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::string nonce;
  std::string transfer_id;
  std::string from_name;
  std::optional<std::string> key_wrap;
  std::optional<std::string> nonce_prefix;
  std::optional<std::uint32_t> chunk_size;
  std::optional<std::string> resume_of;

  // `Json` for text that is not UTF-8. The length is not checked here: the sender compares it
  // with kOfferHeaderCap.
  Result<std::string> encode() const;
  // Strict (`Json`): one object, white space around it allowed; "v" absent or null is 1; the
  // six required keys must be there; the optional ones may be absent or null; a wrong type, a
  // number with a fraction, exponent or sign or beyond its width, or a known key given twice
  // refuses the header; unknown keys are ignored whatever they hold. Over kOfferHeaderCap: `Json`.
  static Result<FileOfferHeader> parse(std::string_view text);
  bool operator==(const FileOfferHeader&) const = default;
};

// What a header says about the file, copied out of it.
struct LanOfferMeta {
  std::string name;
  std::string mime;
  std::string transfer_id;
  std::string from_name;
  std::uint64_t size = 0;
  bool operator==(const LanOfferMeta&) const = default;
};
LanOfferMeta meta_of(const FileOfferHeader& header);

// `UnsupportedVersion` unless "v" is 1 or 2.
Result<void> check_offer_version(const FileOfferHeader& header);

// Standard padded base64 only (`Base64` otherwise).
Result<std::vector<std::uint8_t>> unb64(std::string_view text);

// The associated data of each version, built from the header's fields as written.
std::vector<std::uint8_t> aad(const FileOfferHeader& header);
std::vector<std::uint8_t> aad_v2(const FileOfferHeader& header);

// A version 1 offer: the header and its body box. `TooLarge` (length, kOfferInMemoryMax) for
// a longer plaintext, before anything is drawn.
struct SealedV1Offer {
  FileOfferHeader header;
  std::vector<std::uint8_t> body;
};
// `meta.size` is ignored: the header states the plaintext's length.
Result<SealedV1Offer> seal_v1(const crypto::Key& mesh_key, const LanOfferMeta& meta,
                              std::span<const std::uint8_t> plaintext,
                              base::RandomSource& random = base::system_random());
// The body of a version 1 header: "nonce" not base64 `Base64`, not 24 bytes `MalformedKey`;
// a box that does not open `Decrypt`; a plaintext longer than "size" `TooLarge` (length, size),
// shorter `Truncated` (size, length).
Result<base::SecretBytes> open_v1_body(const crypto::Key& mesh_key, const FileOfferHeader& header,
                                       std::span<const std::uint8_t> body);

// A version 2 header with its content key wrapped under the mesh key and a fresh nonce;
// "resume_of" carries the transfer id when `resumable`. A chunk size out of range is refused
// as a receiver would refuse it (`MalformedClip`).
Result<FileOfferHeader> seal_v2_header(const crypto::Key& mesh_key, const LanOfferMeta& meta,
                                       const crypto::Key& content_key,
                                       const NoncePrefix& nonce_prefix, std::uint32_t chunk_size,
                                       bool resumable,
                                       base::RandomSource& random = base::system_random());

// What a receiver needs of an accepted version 2 header. The checks run in a fixed order,
// cheapest first, so a malformed header is refused before any key work.
struct V2Params {
  crypto::Key content_key;
  NoncePrefix nonce_prefix{};
  std::uint32_t chunk_size = 0;

  static Result<V2Params> from_header(const crypto::Key& mesh_key, const FileOfferHeader& header);
};

// Chunks of a file of `size` bytes cut at `chunk_size` (> 0): an empty file is one chunk.
std::uint64_t offer_chunk_count(std::uint64_t size, std::uint32_t chunk_size);

}  // namespace tolvarine_core::filesend
