/*
 * Seals and opens a file's chunks with AES-256-GCM through OpenSSL, and describes the file in a
 * manifest. For sending, build_manifest reads the file once for its size and hashes, and
 * manifest_json writes the record; parse_manifest turns such text back and checks its shape, not
 * the file. A cipher takes chunks strictly in sequence: its counter moves only when a chunk
 * succeeds, and a chunk flagged last ends it. Opening needs the same key, nonce prefix, numbers
 * and flags as sealing did.
 */
#include "filesend/chunks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "base/blake3.hpp"
#include "base/files.hpp"
#include "base/secret.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace tolvarine_core::filesend {
namespace {

// All or nothing: read_byte_array may have filled part of the array when a later element fails,
// and that part is dropped with the error.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> bytes_of(const base::Json& value, std::string_view where) {
  std::array<std::uint8_t, N> out{};
  TVR_TRY_VOID(read_byte_array(value, where, out));
  return out;
}

// XORs seq, big-endian, into the last 8 bytes; the first 4 stay as the prefix has them. Under one
// prefix two different numbers cannot give the same nonce, and GCM must not see a nonce twice
// under one key. Seq 258 (0x0102) XORs byte 10 with 1 and byte 11 with 2.
std::array<std::uint8_t, 12> nonce_of(const NoncePrefix& prefix, std::uint64_t seq) {
  std::array<std::uint8_t, 12> nonce = prefix;
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  return nonce;
}

// The number's 8 bytes, big-endian, then the flag: seq 258 as the last chunk gives 0 0 0 0 0 0 1 2
// 1. Sealing and opening must build the same bytes, or the tag does not match.
std::array<std::uint8_t, 9> aad_of(std::uint64_t seq, bool last) {
  std::array<std::uint8_t, 9> aad{};
  for (int i = 0; i < 8; ++i) aad[7 - i] = static_cast<std::uint8_t>(seq >> (8 * i));
  aad[8] = last ? 1 : 0;
  return aad;
}

int int_len(std::size_t n) {
  return static_cast<int>(n);
}

}  // namespace

// One context per direction, keyed once: each chunk only sets its nonce.
struct ChunkCipher::Evp {
  // Either may be null when the allocation fails; open checks both, and freeing a null context
  // does nothing.
  EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
  ~Evp() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
};

ChunkCipher::ChunkCipher(std::unique_ptr<Evp> evp, const NoncePrefix& prefix, std::uint64_t next)
    : evp_(std::move(evp)), prefix_(prefix), next_(next) {}
ChunkCipher::~ChunkCipher() = default;
ChunkCipher::ChunkCipher(ChunkCipher&&) noexcept = default;
ChunkCipher& ChunkCipher::operator=(ChunkCipher&&) noexcept = default;

// Sets cipher and key with a null nonce, as each chunk call brings its own. Opened with next_seq
// 3, the cipher accepts only number 3 first.
Result<ChunkCipher> ChunkCipher::open(std::span<const std::uint8_t, 32> key,
                                      const NoncePrefix& prefix, std::uint64_t next_seq) {
  auto evp = std::make_unique<Evp>();
  const bool ok =
      evp->encrypt != nullptr && evp->decrypt != nullptr &&
      EVP_EncryptInit_ex(evp->encrypt, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) == 1 &&
      EVP_DecryptInit_ex(evp->decrypt, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) == 1;
  if (!ok) return fail(Case::Encrypt);
  return ChunkCipher(std::move(evp), prefix, next_seq);
}

Result<ChunkCipher> ChunkCipher::with_random_prefix(std::span<const std::uint8_t, 32> key,
                                                    base::RandomSource& random) {
  NoncePrefix prefix{};
  TVR_TRY_VOID(random.fill(prefix));
  return open(key, prefix);
}

Result<std::vector<std::uint8_t>> ChunkCipher::encrypt_chunk(std::uint64_t seq, bool last,
                                                             std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out;
  TVR_TRY_VOID(encrypt_chunk_into(seq, last, plain, out));
  return out;
}

Result<std::vector<std::uint8_t>> ChunkCipher::decrypt_chunk(std::uint64_t seq, bool last,
                                                             std::span<const std::uint8_t> sealed) {
  std::vector<std::uint8_t> plain;
  TVR_TRY_VOID(decrypt_chunk_into(seq, last, sealed, plain));
  return plain;
}

Result<void> ChunkCipher::encrypt_chunk_into(std::uint64_t seq, bool last,
                                             std::span<const std::uint8_t> plain,
                                             std::vector<std::uint8_t>& out) {
  // The highest number is refused because seq + 1 would wrap to 0 and let numbers, and with them
  // nonces, be used again.
  if (finished_ || seq != next_ || seq == std::numeric_limits<std::uint64_t>::max())
    return fail(Case::ChunkOutOfOrder);
  const auto nonce = nonce_of(prefix_, seq);
  const auto aad = aad_of(seq, last);
  // Room for the ciphertext, as long as the plaintext, and the tag behind it: a full chunk of
  // 4,194,288 bytes becomes 4,194,304, which is 4 MiB.
  out.resize(plain.size() + kChunkTagBytes);
  EVP_CIPHER_CTX* c = evp_->encrypt;
  int len = 0;
  // Null cipher and key keep those set by open; only the nonce is new. The associated data goes in
  // with a null output and has to come before the text.
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &len, aad.data(), int_len(aad.size())) == 1;
  // An empty chunk has no text step and comes out as its 16-byte tag alone.
  if (ok && !plain.empty())
    ok = EVP_EncryptUpdate(c, out.data(), &len, plain.data(), int_len(plain.size())) == 1;
  std::uint8_t none[16];  // GCM writes nothing at the end
  ok = ok && EVP_EncryptFinal_ex(c, none, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, int_len(kChunkTagBytes),
                           out.data() + plain.size()) == 1;
  if (!ok) {
    out.clear();
    return fail(Case::Encrypt);
  }
  next_ = seq + 1;
  finished_ = last;
  return {};
}

Result<void> ChunkCipher::decrypt_chunk_into(std::uint64_t seq, bool last,
                                             std::span<const std::uint8_t> sealed,
                                             std::vector<std::uint8_t>& out) {
  if (finished_ || seq != next_ || seq == std::numeric_limits<std::uint64_t>::max())
    return fail(Case::ChunkOutOfOrder);
  if (sealed.size() < kChunkTagBytes) return fail(Case::ChunkAuth);
  const std::size_t n = sealed.size() - kChunkTagBytes;
  const auto nonce = nonce_of(prefix_, seq);
  const auto aad = aad_of(seq, last);
  out.resize(n);
  // OpenSSL takes the tag through a non-const pointer, so it is copied out of the read-only input.
  std::array<std::uint8_t, kChunkTagBytes> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag.begin());
  EVP_CIPHER_CTX* c = evp_->decrypt;
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, aad.data(), int_len(aad.size())) == 1;
  // This writes plaintext that is not yet authenticated; the final call below compares the tag,
  // which must be set before it.
  if (ok && n > 0) ok = EVP_DecryptUpdate(c, out.data(), &len, sealed.data(), int_len(n)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int_len(tag.size()), tag.data()) == 1;
  std::uint8_t none[16];
  if (!ok || EVP_DecryptFinal_ex(c, none, &len) != 1) {
    // Nothing of a chunk that failed to authenticate is handed on.
    base::wipe(out);
    out.clear();
    return fail(Case::ChunkAuth);
  }
  next_ = seq + 1;
  finished_ = last;
  return {};
}

Result<OpenedChunk> decrypt_with_inferred_last(ChunkCipher& opener, std::uint64_t seq,
                                               std::span<const std::uint8_t> sealed) {
  OpenedChunk out;
  TVR_TRY(out.last, decrypt_with_inferred_last_into(opener, seq, sealed, out.plain));
  return out;
}

Result<bool> decrypt_with_inferred_last_into(ChunkCipher& opener, std::uint64_t seq,
                                             std::span<const std::uint8_t> sealed,
                                             std::vector<std::uint8_t>& out) {
  // A last chunk fails this first try, because it was sealed with flag 1 and is opened here with
  // 0. The failure leaves the counter where it was, so the second try can use the same number.
  // Only ChunkAuth leads there, since an order error would just repeat; a damaged chunk fails both
  // tries.
  auto middle = opener.decrypt_chunk_into(seq, false, sealed, out);
  if (middle) return false;
  if (middle.error().code() != Case::ChunkAuth) return fail(middle.error());
  TVR_TRY_VOID(opener.decrypt_chunk_into(seq, true, sealed, out));
  return true;
}

base::Json byte_array_json(std::span<const std::uint8_t> bytes) {
  base::Json out = base::Json::array();
  for (const std::uint8_t b : bytes) out.push_back(b);
  return out;
}

Result<void> read_byte_array(const base::Json& value, std::string_view where,
                             std::span<std::uint8_t> out) {
  if (!value.is_array() || value.size() != out.size()) {
    return fail(Case::Json, fmt::format("{}: expected an array of {} bytes", where, out.size()));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The type is tested before the value is taken: get would cut 1.5 down to 1 and throw on text.
    // 255 passes, 256 and -1 do not. Bytes ahead of a bad one are already in out.
    if (!value[i].is_number_unsigned() || value[i].get<std::uint64_t>() > 255) {
      return fail(Case::Json, fmt::format("{}: byte {} is not a number from 0 to 255", where, i));
    }
    out[i] = static_cast<std::uint8_t>(value[i].get<std::uint64_t>());
  }
  return {};
}

std::string manifest_json(const Manifest& m) {
  base::Json doc = base::Json::object();
  doc["filename"] = m.filename;
  doc["mime"] = m.mime;
  doc["size"] = m.size;
  doc["plaintext_hash"] = byte_array_json(m.plaintext_hash);
  doc["nonce_prefix"] = byte_array_json(m.nonce_prefix);
  if (m.chunk_hashes) {
    base::Json list = base::Json::array();
    for (const Hash32& h : *m.chunk_hashes) list.push_back(byte_array_json(h));
    doc["chunk_hashes"] = std::move(list);
  }
  // The name is lossy UTF-8 already when built here; one that is not falls back the same way.
  auto text = base::dump_json(doc);
  if (text) return std::move(*text);
  doc["filename"] = base::utf8_lossy(m.filename);
  doc["mime"] = base::utf8_lossy(m.mime);
  return doc.dump();
}

Result<Manifest> parse_manifest(std::string_view text) {
  base::StrictJsonOptions options;
  options.defer_number_faults = true;
  TVR_TRY(const base::Json value, base::parse_strict(text, options));
  return manifest_from_json(value, "$");
}

Result<Manifest> manifest_from_json(const base::Json& value, std::string path) {
  TVR_TRY(const auto reader, base::ObjectReader::of(value, path));
  Manifest m;
  TVR_TRY(m.filename, reader.string("filename"));
  TVR_TRY(m.mime, reader.string("mime"));
  TVR_TRY(m.size, reader.u64("size"));
  TVR_TRY(const base::Json* hash, reader.any("plaintext_hash"));
  TVR_TRY(m.plaintext_hash, bytes_of<32>(*hash, reader.field_path("plaintext_hash")));
  TVR_TRY(const base::Json* prefix, reader.any("nonce_prefix"));
  TVR_TRY(m.nonce_prefix, bytes_of<12>(*prefix, reader.field_path("nonce_prefix")));
  if (reader.has("chunk_hashes")) {
    TVR_TRY(const base::Json* list, reader.any("chunk_hashes"));
    // Null and a missing key both leave chunk_hashes unset, while [] gives a list that is present
    // but empty.
    if (!list->is_null()) {
      if (!list->is_array()) return fail(reader.field_error("chunk_hashes", "expected an array"));
      std::vector<Hash32> hashes;
      // The cap limits only the memory set aside up front, to 65,537 hashes of 32 bytes or about 2
      // MiB; a longer list still grows as it is read.
      hashes.reserve(std::min(list->size(), kMaxChunkCount + 1));
      for (std::size_t i = 0; i < list->size(); ++i) {
        TVR_TRY(
            const Hash32 h,
            bytes_of<32>((*list)[i], base::json_path_index(reader.field_path("chunk_hashes"), i)));
        hashes.push_back(h);
      }
      m.chunk_hashes = std::move(hashes);
    }
  }
  return m;
}

Result<std::size_t> read_full(int fd, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  // One read may return less than asked before the end is reached, hence the loop. A count below
  // the buffer's size therefore means the file has ended, which build_manifest relies on.
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) return fail(Error::io_errno(errno, "read"));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

struct Sha256Stream::Ctx {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

namespace {
Error sha256_unavailable() {
  return Error::io(error::IoError::of(error::IoKind::Other, "SHA-256 unavailable"));
}
}  // namespace

Result<Sha256Stream> Sha256Stream::create() {
  auto ctx = std::make_unique<Ctx>();
  if (!ctx->md || EVP_DigestInit_ex(ctx->md.get(), EVP_sha256(), nullptr) != 1) {
    return fail(sha256_unavailable());
  }
  return Sha256Stream(std::move(ctx));
}
Sha256Stream::Sha256Stream(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) != 1) failed_ = true;
}

Result<Hash32> Sha256Stream::final() {
  Hash32 out{};
  unsigned int len = 0;
  // Finishing closes the digest: no update or second final may follow on this stream.
  if (failed_ || EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len) != 1) {
    return fail(sha256_unavailable());
  }
  return out;
}

Result<Manifest> build_manifest(const std::filesystem::path& path, const NoncePrefix& prefix) {
  Manifest m;
  // Only the last component goes into the manifest, not the folders above it; a path ending in a
  // slash has none and gets the name "file".
  const std::string last = path.filename().native();
  m.filename = last.empty() ? "file" : base::utf8_lossy(last);
  m.mime = guess_mime(m.filename);
  m.nonce_prefix = prefix;
  // Without O_NONBLOCK, opening a FIFO with no writer would wait for ever; and a FIFO or a
  // device has no size to promise the other side, so only a regular file is sent. The flag
  // changes nothing in a regular file's reads, so it stays.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(Error::io_errno(errno, "open " + base::utf8_lossy(path.native())));
  struct stat st {};
  // Asked of the open descriptor, not the path, so the check and the reads concern the same file
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return fail(Error::io_errno(errno, "stat " + base::utf8_lossy(path.native())));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(Error::message(base::utf8_lossy(path.native()) +
                               " is not a regular file, so it cannot be sent"));
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  TVR_TRY(Sha256Stream sha, Sha256Stream::create());
  std::vector<std::uint8_t> buffer(kChunkSize);
  std::vector<Hash32> hashes;
  for (;;) {
    // A file of 4,194,289 bytes reads as a full chunk and one of 1 byte, which ends the loop. One
    // of exactly 4,194,288 fills the buffer once and ends on a read of 0, so it has one hash and
    // no empty chunk behind it.
    TVR_TRY(const std::size_t n, read_full(fd.get(), buffer));
    if (n == 0) break;
    sha.update(std::span<const std::uint8_t>(buffer.data(), n));
    hashes.push_back(base::blake3(std::span<const std::uint8_t>(buffer.data(), n)));
    // Counted from the bytes read, not taken from fstat, so size and hashes describe the same data
    // if the file grows meanwhile.
    m.size += n;
    if (n < kChunkSize) break;
  }
  if (hashes.empty()) hashes.push_back(base::blake3(std::string_view()));
  TVR_TRY(m.plaintext_hash, sha.final());
  m.chunk_hashes = std::move(hashes);
  return m;
}

bool ProgressThrottle::should_emit(std::uint64_t done, std::uint64_t total) {
  const base::MonoTime now = clock_.monotonic();
  // The first call has no last_ and passes, as does a call with done at total, 0 of 0 included.
  // With 250 ms, after an event at 0 a call at 249 is refused and one at 250 passes.
  if (last_ && done < total) {
    // A clock that went back counts as no time passed.
    const auto passed = now > *last_ ? now - *last_ : base::MonoTime::duration::zero();
    if (passed < interval_) return false;
  }
  // Moved only by a call that passes; if refused calls moved it too, frequent ones would hold
  // progress back until the end.
  last_ = now;
  return true;
}

std::string guess_mime(std::string_view name) {
  // Without a dot the whole name counts as the ending, so a file called pdf is application/pdf.
  // Photo.JPG gives jpg once folded; a.tar.gz gives gz, which is not listed, and falls through to
  // the general type.
  const auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"txt", "text/plain"},        {"pdf", "application/pdf"}, {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
      {"zip", "application/zip"},   {"mp4", "video/mp4"},       {"mp3", "audio/mpeg"},
      {"json", "application/json"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace tolvarine_core::filesend
