// The two minisign formats read here. Key block (base64 of this text, 113 bytes):
//   "untrusted comment: <any>\n"
//   base64 of 42 bytes: "Ed" | key id (8) | Ed25519 public key (32)  "\n"
// Signature file:
//   "untrusted comment: <any>\n"
//   base64 of 74 bytes: "ED" or "Ed" | key id (8) | Ed25519 signature (64)  "\n"
//   "trusted comment: <text>\n"
//   base64 of 64 bytes: Ed25519 signature of (signature (64) | text)  ["\n"]
// "ED" signs BLAKE2b-512 of the file (minisign's default), "Ed" the file itself (its -l form).
#include "update/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/sodium.hpp"
#include "base/utf8.hpp"

namespace tolvarine_core::update {
namespace {

// The space at the end is part of each prefix, so what follows a match is exactly the comment's
// text.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Ten lines of comment is far beyond what any signer writes; the cap keeps a hostile file from
// costing more than a glance.
constexpr std::size_t kMaxSignatureText = 4096;

Unexpected<Error> bad_signature(std::string_view why) {
  return fail(
      Error::update(ErrorKind::Server, "the update's signature is not valid: " + std::string(why)));
}
Unexpected<Error> bad_key(std::string_view why) {
  return fail(
      Error::update(ErrorKind::Internal,
                    "the update signing key of this build is not valid: " + std::string(why)));
}

// The text cut into lines at "\n"; a final line break ends the last line rather than starting an
// empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The callers compare exact line counts, so "a\nb\n" gives two lines, while one more "\n" adds
  // an empty third and is refused there. The views point into `text` and must not outlive it.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// `N` comes from the array passed in, so each caller states the decoded size by its type: 42 for
// the key line, 74 for the signature line, 64 for the global signature. Any other length is
// refused, which keeps the fixed offsets used afterwards within bounds. On failure `out` is left
// as it was.
template <std::size_t N>
bool decode_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
  auto bytes = base::base64_decode(text);
  if (!bytes || bytes->size() != N) return false;
  std::memcpy(out.data(), bytes->data(), N);
  return true;
}

bool ed25519_ok(const std::array<std::uint8_t, 64>& sig, std::span<const std::uint8_t> message,
                const std::array<std::uint8_t, 32>& key) {
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

// Everything but the signature over the package itself.
Result<void> check_key_and_comment(const PublicKey& key, const Signature& sig) {
  // Neither signature covers the key id, so it needs a check of its own: a signature that is right
  // in all else is still refused under another id.
  if (sodium_memcmp(sig.key_id.data(), key.key_id.data(), key.key_id.size()) != 0) {
    return bad_signature("it was made with another key");
  }
  // The signed message is the 64 raw signature bytes followed by the comment without its prefix or
  // line break; a comment of 20 bytes makes 84. This ties the comment to one signature, so it
  // cannot be moved to another.
  std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(),
                        sig.trusted_comment.end());
  if (!ed25519_ok(sig.global_signature, signed_comment, key.key)) {
    return bad_signature("its trusted comment was changed after signing");
  }
  return {};
}

Unexpected<Error> package_mismatch() {
  return bad_signature("the package does not match it");
}

// Takes the errno by value, so that building the text cannot change it first.
Unexpected<Error> read_failure(const std::filesystem::path& file, int err) {
  return fail(Error::io_errno(err, "read " + file.filename().string()));
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view block_base64) {
  TVR_TRY_VOID(base::ensure_sodium());
  auto block = base::base64_decode(block_base64);
  if (!block) return bad_key("not base64");
  // The lines below are views into `block`, which has to stay alive until the key is copied out.
  const std::string_view text(reinterpret_cast<const char*>(block->data()), block->size());
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return bad_key("not a minisign public key");
  }
  std::array<std::uint8_t, 42> raw{};
  if (!decode_exact(lines[1], raw) || raw[0] != 'E' || raw[1] != 'd') {
    return bad_key("not an Ed25519 minisign key");
  }
  PublicKey key;
  // The id follows the two algorithm letters, at bytes 2 to 9, and the key fills bytes 10 to 41.
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  // The length is checked first, so the scan and the decoding below work on bounded input.
  if (text.size() > kMaxSignatureText) return bad_signature("it is too long");
  if (!base::is_valid_utf8(text)) return bad_signature("it is not UTF-8 text");
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return bad_signature("it is not a minisign signature");
  }
  std::array<std::uint8_t, 74> raw{};
  // A line that is good base64 of some other length than 74 bytes ends here too.
  if (!decode_exact(lines[1], raw)) return bad_signature("its signature line is not base64");
  Signature sig;
  // "Ed" needs no branch of its own: `prehashed` is false from the start, and the second test only
  // turns away other letters.
  if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else if (!(raw[0] == 'E' && raw[1] == 'd')) {
    return bad_signature("it uses an algorithm other than Ed25519");
  }
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  // Kept byte for byte, since the global signature covers it; trimming even a space would make
  // that check fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (!decode_exact(lines[3], sig.global_signature)) {
    return bad_signature("its global signature is not base64");
  }
  return sig;
}

Result<Signature> parse_signature_base64(std::string_view base64_text) {
  // Base64 turns 3 bytes into 4 characters, so the longest text allowed, 4096 bytes, takes 5464,
  // and the bound works out at 5465. A text slightly over the cap can still pass here;
  // `parse_signature` then applies the exact limit.
  if (base64_text.size() > kMaxSignatureText * 4 / 3 + 4) return bad_signature("it is too long");
  auto bytes = base::base64_decode(base64_text);
  if (!bytes) return bad_signature("it is not base64");
  return parse_signature(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// The trusted comment is returned only once both signatures hold, so a caller that reads the
// version from the result works on signed text.
Result<std::string> verify(const PublicKey& key, const Signature& sig,
                           std::span<const std::uint8_t> message) {
  TVR_TRY_VOID(base::ensure_sodium());
  TVR_TRY_VOID(check_key_and_comment(key, sig));
  if (sig.prehashed) {
    // The digest must have the full 64 bytes: BLAKE2b mixes the output length into the hash, so a
    // shorter digest is not a prefix of this one and would match no signature.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    if (!ed25519_ok(sig.signature, digest, key.key)) return package_mismatch();
  } else if (!ed25519_ok(sig.signature, message, key.key)) {
    return package_mismatch();
  }
  return sig.trusted_comment;
}

Result<std::string> verify_file(const PublicKey& key, const Signature& sig,
                                const std::filesystem::path& file, std::uint64_t max_bytes) {
  TVR_TRY_VOID(base::ensure_sodium());
  // Done before the file is opened, so a wrong key or an edited comment costs no reading.
  TVR_TRY_VOID(check_key_and_comment(key, sig));
  const base::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return read_failure(file, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return read_failure(file, errno);
  // Applies to both forms and refuses an oversized file before any of it is read.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return fail(Error::too_large(static_cast<std::uint64_t>(st.st_size), max_bytes));
  }
  crypto_generichash_state hash;
  crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> whole;  // the legacy form signs the bytes themselves
  std::vector<std::uint8_t> buf(1u << 16);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A signal may interrupt the read before any data came; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_failure(file, errno);
    if (n == 0) break;
    const auto got = std::span(buf).first(static_cast<std::size_t>(n));
    if (sig.prehashed) {
      crypto_generichash_update(&hash, got.data(), got.size());
    } else {
      // Counted again because here memory grows with what is read, and the file may have grown
      // since its size was taken. The hashed form keeps only one buffer.
      if (whole.size() + got.size() > max_bytes)
        return fail(Error::too_large(whole.size(), max_bytes));
      whole.insert(whole.end(), got.begin(), got.end());
    }
  }
  if (sig.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&hash, digest.data(), digest.size());
    if (!ed25519_ok(sig.signature, digest, key.key)) return package_mismatch();
  } else if (!ed25519_ok(sig.signature, whole, key.key)) {
    return package_mismatch();
  }
  return sig.trusted_comment;
}

// Does not check any signature itself; it expects the comment that `verify` or `verify_file`
// returned. An empty result can also mean that the field is there with no value.
std::string trusted_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::string found;
  int seen = 0;
  std::string_view rest = trusted_comment;
  for (;;) {
    const auto tab = rest.find('\t');
    // The last field has no tab after it: `substr` then takes all that is left, and the loop ends
    // only after that field was looked at.
    const std::string_view field = rest.substr(0, tab);
    // The name must open the field, so "file:version:1.2.3" does not count as a version.
    if (field.starts_with(kField)) {
      ++seen;
      found = std::string(field.substr(kField.size()));
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  return seen == 1 ? found : std::string();
}

}  // namespace tolvarine_core::update
