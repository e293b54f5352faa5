// Minisign signatures of update packages, verified on libsodium. A package counts as signed only
// when the signature's key id is the trusted key's, its Ed25519 signature covers the package
// (the BLAKE2b-512 digest of it for the "ED" form, the bytes themselves for the legacy "Ed"
// form), and the global signature covers the signature and its trusted comment, so the comment
// cannot be edited either. Pure functions over their inputs; any thread. Failures are `Update`
// errors of kind server (what the update host sent is wrong) or, for the trusted key, internal.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvarine_core::update {

// The trusted key, decoded from the key block's base64 text (152 characters encode the two
// lines "untrusted comment: ..." and the key line).
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
Result<PublicKey> parse_public_key(std::string_view block_base64);

// One ".minisig" file: its four lines as minisign writes them.
struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};
Result<Signature> parse_signature(std::string_view text);
// The manifest's form: base64 of the file's text, which must be UTF-8.
Result<Signature> parse_signature_base64(std::string_view base64_text);

// Checks the key id and both signatures; the trusted comment of a valid signature.
Result<std::string> verify(const PublicKey& key, const Signature& sig,
                           std::span<const std::uint8_t> message);
// As `verify`, reading the file; the prehashed form streams it, the legacy form reads it whole
// (refused above `max_bytes`).
Result<std::string> verify_file(const PublicKey& key, const Signature& sig,
                                const std::filesystem::path& file, std::uint64_t max_bytes);

// The value of the "version:" field of a trusted comment, whose fields are separated by tabs
// ("timestamp:1700000000\tfile:pkg.tar.gz\tversion:1.2.3"); empty when there is none or more
// than one.
std::string trusted_version(std::string_view trusted_comment);

}  // namespace tolvarine_core::update
