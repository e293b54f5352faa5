// Watermark files ("vv/{device id}.vv"): how far a device's own clips go, published in the
// shared medium and authenticated with an HMAC under a key only vault members can derive.
// Pure functions, any thread. Reading fails with `MalformedWatermark` or `AuthFailed`; nothing of
// a file is interpreted before its MAC checks out.
//
// The MAC key is `auth_key` of the vault key, which also keys the LAN handshake. The MAC here
// therefore covers a fixed leading label before the payload, and the handshake must MAC under a
// different label of its own in front of everything it authenticates, so that neither can
// ever stand in for the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_core::watermark {

// How many recent clip names a file carries.
inline constexpr std::size_t kRecentLimit = 256;

using RecentMap = std::map<std::uint64_t, std::string>;

struct WatermarkPayload {
  std::string device_id;
  std::uint64_t watermark = 0;
  RecentMap recent;  // sequence number -> clip file name
  std::uint64_t updated_ms = 0;
  std::optional<std::string> vault_pub;
  bool operator==(const WatermarkPayload&) const = default;
};

// Drops the lowest sequence numbers until at most `limit` remain.
void bound_recent_map(RecentMap& recent, std::size_t limit);

// The HMAC state keyed with `mac_key` that has absorbed the label and `payload`.
crypto::HmacSha256 watermark_mac_ctx(const crypto::Key& mac_key, crypto::ByteView payload);

// The file's bytes: compact JSON, a line feed, the 32-byte MAC. `Json` when a text is not UTF-8.
Result<std::vector<std::uint8_t>> build(const crypto::Key& mac_key, std::string_view device_id,
                                        std::uint64_t watermark, const RecentMap& recent,
                                        std::uint64_t updated_ms,
                                        const std::optional<std::string>& vault_pub);

Result<WatermarkPayload> verify_and_parse(const crypto::Key& mac_key, crypto::ByteView file);

}  // namespace tolvarine_core::watermark
