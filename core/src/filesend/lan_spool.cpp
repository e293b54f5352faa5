/*
 * Creates sealed spool files, reads them back as plaintext and clears away leftovers. `create`
 * returns the spool, the open file and the sealer together; whoever holds them fills the file, and
 * the spool keeps the key and prefix needed to open the chunks later. A `SealedSpool` owns its
 * file on disk, so exactly one object may carry the path, and its destruction removes the file.
 * The sweep covers files whose owner never got that far.
 */
#include "filesend/lan_spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/saturating.hpp"
#include "base/uuid.hpp"
#include "filesend/internal/wiped_buffer.hpp"

namespace tolvarine_core::filesend {
namespace {

namespace fs = std::filesystem;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks the shape only: upper and lower case both pass, and the version and variant digits are
// not looked at.
bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Each missing directory is made 0700; what exists is left as it is.
Result<void> make_dirs_private(const fs::path& dir) {
  fs::path at;
  for (const fs::path& part : dir) {
    at /= part;
    // Trying first and examining the failure afterwards means a directory made by someone else in
    // the meantime is simply accepted.
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    // Saved at once because the `stat` below may overwrite it.
    const int err = errno;
    struct stat st {};
    // `stat` follows links, so a link to a directory counts as one.
    if (err == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // An existing path that is no directory is reported as ENOTDIR, which says more than EEXIST.
    return fail(Error::io_errno(err == EEXIST ? ENOTDIR : err, "create spool directory"));
  }
  return {};
}

using internal::WipedBuffer;

Result<void> write_spool_plaintext(const SealedSpool& spool, PlaintextWriter& out) {
  base::Fd fd(::open(spool.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(Error::io_errno(errno, "open spool"));
  TVR_TRY(ChunkCipher opener, ChunkCipher::open(spool.key().bytes(), spool.nonce_prefix()));
  const std::uint64_t size = spool.size();
  const std::uint64_t count = offer_chunk_count(size, spool.chunk_size());
  std::vector<std::uint8_t> sealed;
  WipedBuffer plain;
  std::uint64_t written = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Every chunk is full except perhaps the last: 5,000,000 bytes in chunks of 65,536 leave
    // 19,264 after 76 full ones. On disk each is longer by its tag.
    const std::uint64_t expected = std::min<std::uint64_t>(spool.chunk_size(), size - written);
    sealed.resize(static_cast<std::size_t>(expected) + kChunkTagBytes);
    TVR_TRY(const std::size_t got, read_full(fd.get(), sealed));
    if (got < sealed.size())
      return fail(
          Error::io(error::IoError::of(error::IoKind::UnexpectedEof, "spool ends inside a chunk")));
    TVR_TRY_VOID(opener.decrypt_chunk_into(i, i + 1 == count, sealed, plain.bytes));
    // `written` advances by `expected`, so a chunk of another length must stop here or the offsets
    // would drift.
    if (plain.bytes.size() > expected) return fail(Error::too_large(plain.bytes.size(), expected));
    if (plain.bytes.size() < expected) return fail(Error::truncated(expected, plain.bytes.size()));
    TVR_TRY_VOID(out.write(plain.bytes));
    // Wiped as soon as it is handed on, before the next chunk is read.
    base::wipe(plain.bytes);
    written += expected;
  }
  if (written != size || !opener.finished()) return fail(Error::truncated(size, written));
  // Tries for one byte past the last chunk: end of file is the good outcome, and a byte means the
  // file is longer than its size allows.
  std::uint8_t extra = 0;
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), &extra, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(Error::io_errno(errno, "read spool"));
  if (n > 0) return fail(Error::too_large(size + 1, size));
  // Reached only after every check has passed, so a flush tells the writer that the plaintext is
  // complete.
  return out.flush();
}

}  // namespace

bool is_spool_file_name(std::string_view name) {
  // 16 is the 10 characters of the prefix plus the 6 of the suffix, which keeps the subtraction
  // below from wrapping; it must change if either does. A full name has 52.
  if (name.size() < 16 || !name.starts_with(kSpoolPrefix) || !name.ends_with(kSpoolSuffix))
    return false;
  return is_hyphenated_uuid(
      name.substr(kSpoolPrefix.size(), name.size() - kSpoolPrefix.size() - kSpoolSuffix.size()));
}

// Takes over a file that already exists, as the destructor will unlink the path; `create`
// therefore calls it only once the open has succeeded.
SealedSpool::SealedSpool(fs::path path, crypto::Key key, const NoncePrefix& prefix,
                         std::uint32_t chunk_size, std::uint64_t size)
    : path_(std::move(path)),
      key_(std::move(key)),
      prefix_(prefix),
      chunk_size_(chunk_size),
      size_(size) {}

// Saturates, so a huge size gives the largest value and never a small wrapped one.
std::uint64_t SealedSpool::file_length() const {
  return base::saturating_add(
      size_, base::saturating_mul(offer_chunk_count(size_, chunk_size_), kChunkTagBytes));
}

SealedSpool::~SealedSpool() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// The exchange leaves the source's path empty for certain; a plain move would not promise that,
// and the source's destructor could then delete the file.
SealedSpool::SealedSpool(SealedSpool&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      key_(std::move(other.key_)),
      prefix_(other.prefix_),
      chunk_size_(other.chunk_size_),
      size_(other.size_) {}

SealedSpool& SealedSpool::operator=(SealedSpool&& other) noexcept {
  // Without this test, assigning a spool to itself would delete its own file.
  if (this != &other) {
    // The file held so far goes first, since its path is about to be overwritten.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
    key_ = std::move(other.key_);
    prefix_ = other.prefix_;
    chunk_size_ = other.chunk_size_;
    size_ = other.size_;
  }
  return *this;
}

Result<CreatedSpool> SealedSpool::create(const fs::path& dir, std::uint32_t chunk_size,
                                         std::uint64_t size, base::RandomSource& random) {
  if (chunk_size < kOfferChunkMin || chunk_size > kOfferChunkMax)
    return fail(Case::MalformedClip, "spooled offer has an out-of-range chunk size");
  TVR_TRY_VOID(make_dirs_private(dir));
  // The key, sealer and name all come before the open, so a failure in any of them leaves no file
  // behind.
  TVR_TRY(crypto::Key key, crypto::random_key(random));
  TVR_TRY(ChunkCipher sealer, ChunkCipher::with_random_prefix(key.bytes(), random));
  TVR_TRY(const std::string id, base::uuid_v4(random));
  fs::path path = dir / (std::string(kSpoolPrefix) + id + std::string(kSpoolSuffix));
  base::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return fail(Error::io_errno(errno, "create spool file"));
  // Copied out before the sealer is moved away; the spool needs the same prefix to open its
  // chunks.
  const NoncePrefix prefix = sealer.prefix();
  return CreatedSpool{SealedSpool(std::move(path), std::move(key), prefix, chunk_size, size),
                      std::move(file), std::move(sealer)};
}

Result<void> LanFileOffer::write_plaintext_to(PlaintextWriter& out) const {
  if (const auto* bytes = std::get_if<base::SecretBytes>(&data)) {
    TVR_TRY_VOID(out.write(bytes->span()));
    return out.flush();
  }
  return write_spool_plaintext(std::get<SealedSpool>(data), out);
}

// Cannot tell a leftover from a spool in use, so run it only while no spool in `dir` is wanted.
SpoolSweep sweep_spool_files(const fs::path& dir) {
  SpoolSweep swept;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return swept;
  // Borrowed from the listing and closed with it, so it needs no close of its own.
  const int dir_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!is_spool_file_name(name)) continue;
    // The type comes from lstat when the listing does not say: a link is never followed.
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) != 0) continue;
    // Counted only after the unlink succeeded, so the totals cover just what was removed.
    ++swept.files;
    swept.bytes = base::saturating_add(swept.bytes, static_cast<std::uint64_t>(st.st_size));
  }
  ::closedir(listing);
  return swept;
}

LanFileOffer offer_of(const FileOfferHeader& header, OfferData body) {
  // Follows the member order of `LanFileOffer`; four of these are strings, so a swap would still
  // compile.
  return {header.name,      header.mime, header.transfer_id,
          header.from_name, header.size, std::move(body)};
}

}  // namespace tolvarine_core::filesend
