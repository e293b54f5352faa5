// A file offer tells exactly one recipient device which file is coming and which key opens its
// chunks: the content key and the manifest, sealed with HPKE to that device's X25519 key. The
// seal is in Auth mode under the sending device's own key, so an offer opens only under the
// key of the device that made it: the service that carries offers cannot pass one off as a
// trusted sender's. Pure apart from drawing randomness: any thread.
//
// Sealed blob: 0x02, the length E of the encapsulated key (u16 big-endian), the key (E = 32),
// the ciphertext of the inner JSON with its 16-byte tag. Base64 on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/records.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "filesend/chunks.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_core::filesend {

// Offers are sealed between the devices' own keys, the vault's device identity.
using vault::DeviceKeypair;
using vault::PublicBytes;

inline constexpr std::uint8_t kSealedBlobVersion = 0x02;

// A file's 32-byte content key, shared by every recipient device of one transfer. Wiped when
// dropped.
struct ContentKey {
  std::array<std::uint8_t, 32> bytes{};
  ContentKey() = default;
  explicit ContentKey(std::span<const std::uint8_t, 32> key);
  ContentKey(const ContentKey&) = default;
  ContentKey& operator=(const ContentKey&) = default;
  ~ContentKey();
};

class SealedBlob {
 public:
  // `MalformedSealedBlob` for an encapsulated key of 65,536 bytes or more.
  static Result<SealedBlob> encode(std::span<const std::uint8_t> enc,
                                   std::span<const std::uint8_t> ciphertext);
  // The bytes as decoded, not checked yet (`Base64` when the text is not canonical Base64).
  static Result<SealedBlob> from_base64(std::string_view text);
  std::string to_base64() const;
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  explicit SealedBlob(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

 private:
  std::vector<std::uint8_t> bytes_;
};

struct OpenedOffer {
  Manifest manifest;
  ContentKey key;
  std::size_t sender_index = 0;  // which of the sender keys tried opened it
};

// Seals `manifest` with a fresh content key to `recipient` (32 bytes; another length is
// `MalformedKey`), as `sender`. A low-order recipient key is `Encrypt`.
Result<std::pair<SealedBlob, ContentKey>> seal_to(std::span<const std::uint8_t> recipient,
                                                  const DeviceKeypair& sender,
                                                  const Manifest& manifest,
                                                  base::RandomSource& random);
Result<SealedBlob> seal_to_with_key(std::span<const std::uint8_t> recipient,
                                    const DeviceKeypair& sender, const Manifest& manifest,
                                    const ContentKey& key, base::RandomSource& random);

// Opens with this device's secret, trying each key the sender may have used in order; the first
// that opens is the sender's. The layout is checked first (`MalformedSealedBlob`), then the seal
// (`Decrypt` when no key opens it), then the inner record (`Json`, `MalformedSealedBlob`).
Result<OpenedOffer> open_offer(std::span<const std::uint8_t> secret,
                               std::span<const PublicBytes> sender_keys, const SealedBlob& blob);
// The manifest alone; the key is wiped at once.
Result<Manifest> peek_offer(std::span<const std::uint8_t> secret,
                            std::span<const PublicBytes> sender_keys, const SealedBlob& blob);

// A device public key in Base64: `MalformedKey` "device public key is not valid base64" or
// "device public key must be 32 bytes".
Result<PublicBytes> decode_pubkey(std::string_view text);

struct IncomingOffer {
  std::string transfer_id;
  std::string from_account;  // never empty
  std::string from_email;
  SealedBlob sealed_manifest{{}};
  std::optional<std::string> size_bucket;
};

struct IncomingControl {
  enum class Kind : std::uint8_t { OfferRevoked, TransferCancelled };
  Kind kind = Kind::TransferCancelled;
  std::string transfer_id;
  bool operator==(const IncomingControl&) const = default;
};

// Nothing unless the message is a well-formed offer ("type" "offer", string "transfer_id",
// "from_email", Base64 "sealed_manifest", a non-empty sender account from the message or,
// failing that, the body). The blob itself is not looked at here.
std::optional<IncomingOffer> parse_incoming_offer(const account::PolledMessage& message);
// "transfer_cancelled" or "offer_revoked" with a string "transfer_id"; nothing otherwise.
std::optional<IncomingControl> parse_incoming_control(const account::PolledMessage& message);

}  // namespace tolvarine_core::filesend
