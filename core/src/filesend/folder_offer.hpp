// A file left for one of the user's own devices in the shared sync folder when it cannot be
// reached directly: one line of JSON saying what it is, a newline, then the file's name and
// bytes sealed under the vault key with that line as associated data. Each device has an outbox
// folder "outbox/<device id>" of such files ("<ts>-<4 hex>.tvrfile"); the recipient lists
// them, and retires one it has handled by leaving an empty "<offer file>.del" in its place.
// The folder is reached as the sync back end reaches it: from the root it opened, no link
// followed. Blocking file work on the caller's thread, no state between calls; failures are
// `Result` errors with the core's fixed texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "filesend/lan_spool.hpp"
#include "foundation/crypto.hpp"
#include "sync/watched_folder.hpp"

namespace tolvarine_core::filesend {

inline constexpr std::string_view kOutboxDir = "outbox";
inline constexpr std::string_view kFolderOfferSuffix = ".tvrfile";
inline constexpr std::string_view kFolderTombstoneSuffix = ".del";
// The framed payload (name length, name, file) a reader opens, and so the most a writer seals.
inline constexpr std::uint64_t kFolderOfferPayloadMax = 52'428'800;
inline constexpr std::uint64_t kFolderOfferSealedMax = kFolderOfferPayloadMax + crypto::kTagLen;
// Offer files above this are known by their status and never read.
inline constexpr std::uint64_t kFolderOfferFileMax = 52'432'912;
inline constexpr std::size_t kFolderOffersPerListing = 32;
inline constexpr std::uint64_t kFolderListingBytes = 209'715'200;

// The header line, keys written in this order:
//   {"v":1,"from":s,"ts":u64,"mime":s,"size":u64,"nonce":s,"transfer_id":s,"from_name":s}
struct FolderOfferHeader {
  std::uint32_t v = 1;
  std::string from;
  std::uint64_t ts = 0;
  std::string mime;
  std::uint64_t size = 0;
  std::string nonce;  // standard padded base64 of 24 bytes
  std::string transfer_id;
  std::string from_name;

  // Compact, no newline; `Json` for text that is not UTF-8.
  Result<std::string> encode() const;
  // Strict (`Json`): all eight keys once each with their types, other keys ignored, only blanks
  // after the object.
  static Result<FolderOfferHeader> parse(std::string_view line);
  bool operator==(const FolderOfferHeader&) const = default;
};

// root/outbox/<device id>, creating nothing. An id that could leave its folder (empty, ".",
// "..", a slash, a backslash, a NUL, absolute) is `MalformedClip` "invalid outbox device id".
Result<std::filesystem::path> outbox_dir(const std::filesystem::path& sync_root,
                                         std::string_view device_id);

// Creates `dest` with exactly these bytes or fails; never replaces (`AlreadyExists`).
Result<void> write_atomic(const std::filesystem::path& dest, std::span<const std::uint8_t> bytes);

// Name length (u32 little-endian), name, file.
base::SecretBytes frame_name_and_bytes(std::string_view name, std::span<const std::uint8_t> bytes);
struct NamedBytes {
  std::string name;
  base::SecretBytes bytes;
};
Result<NamedBytes> unframe_name_and_bytes(std::span<const std::uint8_t> payload);

// An offer file's bytes as the offer it holds, always in memory.
Result<LanFileOffer> decode_folder_offer(const crypto::Key& vault_key,
                                         std::span<const std::uint8_t> file);

struct FolderOfferFile {
  std::string name;
  std::string mime;
  std::span<const std::uint8_t> bytes;
};

// Seals the file into the recipient's outbox (made where missing) and returns its transfer id.
// Whatever no listing would show is refused: more than 52,428,800 file bytes is `TooLarge`
// (bytes, 52,428,800); a name and file that do not fit the reader's payload or file limits
// `TooLarge` (bytes, the most bytes that would fit); a name that is not UTF-8 `MalformedClip`.
// A name clash with an offer already there is `AlreadyExists`, nothing written.
Result<std::string> write_folder_offer(const backend::WatchedFolder& sync_folder,
                                       std::string_view recipient_id, std::string_view from_id,
                                       std::string_view from_name, const crypto::Key& vault_key,
                                       const FolderOfferFile& file,
                                       base::Clock& clock = base::system_clock(),
                                       base::RandomSource& random = base::system_random());
// The offers addressed to `self_id` that open under the key, at most 32 holding about 200 MiB,
// in the folder's order. Files that are oversized, unreadable or do not decode are skipped; only
// a bad id or an outbox that exists but cannot be read fails. No outbox: none.
Result<std::vector<LanFileOffer>> list_folder_offers(const backend::WatchedFolder& sync_folder,
                                                     std::string_view self_id,
                                                     const crypto::Key& vault_key);
// Leaves an empty tombstone for the first offer of this transfer id and removes the offer; no
// such offer (or no outbox) is success. A tombstone already there is `AlreadyExists` and the
// offer stays.
Result<void> tombstone_folder_offer(const backend::WatchedFolder& sync_folder,
                                    std::string_view self_id, std::string_view transfer_id);

// The same by the root's path, opened as the sync back end opens it: for writing as a sync
// folder in use (made where missing); for listing and tombstoning without creating anything.
Result<std::string> write_folder_offer(const std::filesystem::path& sync_root,
                                       std::string_view recipient_id, std::string_view from_id,
                                       std::string_view from_name, const crypto::Key& vault_key,
                                       const FolderOfferFile& file);
Result<std::vector<LanFileOffer>> list_folder_offers(const std::filesystem::path& sync_root,
                                                     std::string_view self_id,
                                                     const crypto::Key& vault_key);
Result<void> tombstone_folder_offer(const std::filesystem::path& sync_root,
                                    std::string_view self_id, std::string_view transfer_id);

}  // namespace tolvarine_core::filesend
