// The sealed clip file, the unit every device writes and reads in every sync method: a clear
// JSON header (who, when, which sequence number, which key epoch), a line feed, then the payload
// sealed with the header as associated data, so no header byte changes unnoticed. Stateless free
// functions, any thread; failures are `Result` errors and nothing half-built is ever returned.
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
#include "foundation/clip_name.hpp"
#include "foundation/crypto.hpp"
#include "foundation/vault_keys.hpp"

namespace tolvarine_core::format {

inline constexpr std::uint32_t kClipVersion = 2;
// HKDF info of the seal key. It binds every clip file of every device: never change it.
inline constexpr std::string_view kClipSealLabel = "tolvarine clip encryption v2";
inline constexpr std::string_view kTextContentType = "text/plain";
inline constexpr std::string_view kPngContentType = "image/png";
// A real header is a few hundred bytes (ids, times, type, nonce); 16x that leaves room for a
// long content type while a hostile first line is refused before any parsing.
inline constexpr std::size_t kMaxHeaderBytes = 4096;
inline constexpr std::string_view kHeaderTooLong = "clip header is longer than 4096 bytes";

struct ClipHeader {
  std::uint32_t v = kClipVersion;
  std::string clip_id;           // UUID v7, kept across re-seals
  std::string device_id;         // the capturing device
  std::uint64_t created_at = 0;  // capture time, Unix ms; the number in the file name
  std::uint64_t seq = 0;         // the capturing device's own sequence number
  std::string content_type;
  std::string nonce;            // standard padded base64 of 24 bytes
  std::uint64_t key_epoch = 0;  // absent in the file when 0
  bool sensitive = false;       // absent in the file when false
  bool operator==(const ClipHeader&) const = default;
};

struct ParsedHeader {
  ClipHeader header;
  std::size_t body_offset = 0;  // first sealed byte, just after the line feed
};

struct OpenedClip {
  ClipHeader header;
  base::SecretBytes plaintext;
};

enum class NameBinding { Bound, Mismatched, Unreadable };

// The file of `header` and `plaintext` sealed under `key` with `nonce`. The file always says
// "v" 2 and carries `nonce`: the header's own "v" and "nonce" are not read.
Result<std::vector<std::uint8_t>> encode_clip_full(const crypto::Key& key, const ClipHeader& header,
                                                   std::span<const std::uint8_t> plaintext,
                                                   const crypto::Nonce& nonce);

// A new clip: fresh clip id and nonce (`Random` when the source fails).
Result<std::vector<std::uint8_t>> encode_clip_with_seq_at_epoch(
    const crypto::Key& key, std::string_view device_id, std::uint64_t created_at, std::uint64_t seq,
    std::string_view content_type, std::span<const std::uint8_t> plaintext, bool sensitive,
    std::uint64_t key_epoch, base::RandomSource& random);

// Reads the header only; the sealed body is never touched. `Truncated` while fewer than 16
// bytes follow the line feed (a file still syncing), `MalformedClip` (kHeaderTooLong) when no
// line feed comes within kMaxHeaderBytes, `Json`, `UnsupportedVersion`.
Result<ParsedHeader> parse_header(std::span<const std::uint8_t> file);

// Opens the body with the associated data as stored, never a re-serialised header.
Result<base::SecretBytes> decrypt_body(const crypto::Key& key, std::string_view nonce,
                                       std::span<const std::uint8_t> file, std::size_t body_offset);

// Opens with the given key whatever epoch the header names (to test a candidate key).
Result<OpenedClip> decode_clip(const crypto::Key& key, std::span<const std::uint8_t> file);
// Opens with the key of the header's epoch; `UnknownKeyEpoch` when the set lacks it.
Result<OpenedClip> decode_clip_with_keys(const crypto::VaultKeys& keys,
                                         std::span<const std::uint8_t> file);
// The same for a file whose header the caller has already parsed, so it is not parsed again.
Result<OpenedClip> decode_parsed_with_keys(const crypto::VaultKeys& keys,
                                           std::span<const std::uint8_t> file,
                                           ParsedHeader parsed);

// The seal key of every epoch of a key set, derived once for a caller that opens many clips
// (a history search). Holds copies of the keys: it may outlive the set.
class SealKeys {
 public:
  explicit SealKeys(const crypto::VaultKeys& keys);
  const crypto::Key* key_for(std::uint64_t key_epoch) const;

 private:
  std::vector<std::pair<std::uint64_t, crypto::Key>> keys_;
};
// `decode_clip_with_keys` with the seal keys already derived; the same result for every file.
Result<OpenedClip> decode_clip_with_seal_keys(const SealKeys& keys,
                                              std::span<const std::uint8_t> file);

// None when the clip is already at the current epoch; else the same clip (id, device, time,
// seq, type, sensitivity, payload) sealed anew under the current key with a fresh nonce.
Result<std::optional<std::vector<std::uint8_t>>> reseal_clip_to_current_epoch(
    const crypto::VaultKeys& keys, std::span<const std::uint8_t> file, base::RandomSource& random);

// Whether a stored file's bare name agrees with its header in time and device. Needs no key.
NameBinding classify_stored_clip(std::string_view name, std::span<const std::uint8_t> file);

}  // namespace tolvarine_core::format
