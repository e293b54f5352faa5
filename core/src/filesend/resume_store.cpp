/*
 * Keeps the state of interrupted transfers on disk, one sealed file per transfer and direction.
 * Saving turns a record into a JSON tree, dumps it to text and passes that to seal_and_write,
 * which encrypts it and replaces the file. Loading runs the other way: read_and_open decrypts,
 * strict parsing rebuilds the tree, and record_reader checks version and transfer id before the
 * remaining fields are read. Loads report "no record" as an empty optional, apart from errors.
 * Listing and removing work from file names alone and need no key.
 */
#include "filesend/resume_store.hpp"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/secret.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "filesend/chunks.hpp"

namespace tolvarine_core::filesend {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSendSuffix = ".send.enc";
constexpr std::string_view kRecvSuffix = ".recv.enc";
// Length of the nonce at the front of each record file; what follows it is the ciphertext.
constexpr std::size_t kNonceBytes = crypto::Nonce{}.size();
// The largest record is a receive of kMaxChunkCount chunks: its sealed manifest lists every
// chunk's digest as a JSON array of 32 numbers (at most 131 bytes with its comma), in Base64;
// 64 KiB more on each side for the rest of the manifest and of the record.
constexpr std::size_t kMaxRecordBytes = (kMaxChunkCount * 131 + (64u << 10)) / 3 * 4 + (64u << 10);

// Returned as an Unexpected, so functions with different Result types can all return it directly.
Unexpected<Error> malformed(std::string_view why) {
  return fail(Case::MalformedResumeState, std::string(why));
}

// The suffix does more than name the file: the name is authenticated with the record, so a send
// record does not open as a receive one.
std::string_view suffix(ResumeKind kind) {
  return kind == ResumeKind::Send ? kSendSuffix : kRecvSuffix;
}

// The wipe has to come first: clear() alone sets the length to zero and leaves the characters in
// the buffer.
void wipe_string(std::string& s) {
  base::wipe(s.data(), s.size());
  s.clear();
}

// Overwrites a byte array's members where they lie: assigning another array instead would free
// the old nodes, key bytes and all, unwiped.
void wipe_byte_array(base::Json& value) {
  if (!value.is_array()) return;
  for (base::Json& member : value) {
    // is_number_integer() also holds for unsigned numbers, so the unsigned case is tested first.
    // The other kinds matter on load, where the array may be wiped before bytes_at has accepted
    // its members.
    if (member.is_number_unsigned()) {
      auto& n = member.get_ref<base::Json::number_unsigned_t&>();
      base::wipe(&n, sizeof n);
    } else if (member.is_number_integer()) {
      auto& n = member.get_ref<base::Json::number_integer_t&>();
      base::wipe(&n, sizeof n);
    } else if (member.is_number_float()) {
      auto& n = member.get_ref<base::Json::number_float_t&>();
      base::wipe(&n, sizeof n);
    } else if (member.is_string()) {
      wipe_string(member.get_ref<std::string&>());
    }
  }
}

// N fixes the size of the array to fill, so each caller states the field's length: 32 for the
// content key, 12 for the nonce prefix.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> bytes_at(const base::ObjectReader& r, std::string_view key) {
  TVR_TRY(const base::Json* value, r.any(key));
  std::array<std::uint8_t, N> out{};
  TVR_TRY_VOID(read_byte_array(*value, r.field_path(key), out));
  return out;
}

// The whole of a record's text, wiped once the write or the read is done with it.
struct WipedText {
  std::string text;
  // A destructor covers each way out, including the return after a failed write.
  ~WipedText() { wipe_string(text); }
};

// The version is checked before the rest, so a record of another format is reported as such and
// not as one with a missing field.
Result<base::ObjectReader> record_reader(const base::Json& value, std::string_view id) {
  TVR_TRY(const auto r, base::ObjectReader::of(value));
  TVR_TRY(const std::uint32_t v, r.u32("v"));
  if (v != 1) return malformed("unsupported resume format version");
  TVR_TRY(const std::string stored, r.string("transfer_id"));
  // Decryption proves which file name the text was sealed under, not which id the text itself
  // carries; this compares the two.
  if (stored != id) return malformed("resume state transfer id does not match its file");
  return r;
}

}  // namespace

// Declaring a destructor also removes the implicit move constructor, so std::move on a record
// copies it. Each copy is then wiped by its own destructor.
SenderResume::~SenderResume() {
  wipe_string(transfer_id);
  wipe_string(file_path);
  wipe_string(to_email);
  base::wipe(content_key);
  base::wipe(nonce_prefix);
  base::wipe(plaintext_hash);
  base::wipe(&next_seq, sizeof next_seq);
  base::wipe(&started_at_ms, sizeof started_at_ms);
}

// With neither "." nor "/" allowed, an id cannot leave the store's directory or form a hidden
// name. The longest file name is 64 characters plus a 9-character suffix, 73 in all.
bool valid_transfer_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The store keeps a pointer to `random`, so the source must outlive it.
Result<ResumeStore> ResumeStore::open(const fs::path& dir, crypto::Key key,
                                      base::RandomSource& random, base::WriteFaults faults) {
  std::error_code ec;
  // A directory that already exists is no error here.
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io_errno(ec.value(), "create " + base::utf8_lossy(dir.native())));
  return ResumeStore(dir, std::move(key), random, std::move(faults));
}

// Saving, loading and removing all get their path here, so the id check cannot be bypassed. Id
// "aa11" with Send gives "aa11.send.enc" under the store's directory.
Result<fs::path> ResumeStore::path_for(std::string_view id, ResumeKind kind) const {
  if (!valid_transfer_id(id))
    return malformed("transfer id contains characters not allowed in a state file name");
  return dir_ / (std::string(id) + std::string(suffix(kind)));
}

Result<void> ResumeStore::seal_and_write(std::string_view id, ResumeKind kind,
                                         std::string_view plaintext) {
  TVR_TRY(const fs::path path, path_for(id, kind));
  // Only the file name is bound, not the directory: the whole store can be moved and still opens,
  // while a renamed record does not.
  const std::string name = path.filename().native();
  // Each save draws a new nonce. Saves of one transfer repeat under the same key, and a repeated
  // nonce would expose how their plaintexts differ.
  TVR_TRY(const auto nonce, crypto::random_array<kNonceBytes>(*random_));
  TVR_TRY(const auto sealed,
          crypto::encrypt(key_, nonce, crypto::as_bytes(name), crypto::as_bytes(plaintext)));
  std::string bytes(nonce.begin(), nonce.end());
  bytes.append(sealed.begin(), sealed.end());
  return base::write_file_atomic(path, bytes, 0600, faults_);
}

// Three results: the plaintext, an empty optional when there is no usable record, or an error.
// Only a record that cannot be decrypted is deleted; after other failures the file stays.
Result<std::optional<base::SecretBytes>> ResumeStore::read_and_open(std::string_view id,
                                                                    ResumeKind kind) {
  TVR_TRY(const fs::path path, path_for(id, kind));
  auto text = base::read_file_bounded(path, kMaxRecordBytes, base::Links::Refuse);
  if (!text) {
    if (text.error().is_io(error::IoKind::NotFound)) return std::optional<base::SecretBytes>();
    return fail(text.error().with_context("read " + base::utf8_lossy(path.native())));
  }
  const std::string name = path.filename().native();
  std::optional<base::SecretBytes> opened;
  // A file shorter than a nonce skips decryption and is reset below like any other unreadable one.
  if (text->size() >= kNonceBytes) {
    crypto::Nonce nonce{};
    std::copy_n(text->begin(), kNonceBytes, nonce.begin());
    auto plain = crypto::decrypt(key_, nonce, crypto::as_bytes(name),
                                 crypto::as_bytes(std::string_view(*text).substr(kNonceBytes)));
    if (plain) {
      // Case::Decrypt alone falls through to the reset. Other failures say nothing about the
      // record, so they are returned and the file is kept.
      opened = std::move(*plain);
    } else if (plain.error().code() != Case::Decrypt) {
      return fail(plain.error());
    }
  }
  if (!opened) {
    // Another key (the vault key changed), another format or damage: the transfer cannot
    // be continued, and the record must not fail every later attempt.
    std::fputs("tolvarine: resetting unreadable resume state (old cipher or corrupt)\n", stderr);
    ::unlink(path.c_str());
  }
  return opened;
}

Result<void> ResumeStore::save_sender(const SenderResume& r) {
  if (r.v != 1) return malformed("unsupported resume format version");
  base::Json doc = base::Json::object();
  doc["v"] = r.v;
  doc["transfer_id"] = r.transfer_id;
  doc["file_path"] = r.file_path;
  doc["to_email"] = r.to_email;
  doc["content_key"] = byte_array_json(r.content_key);
  doc["nonce_prefix"] = byte_array_json(r.nonce_prefix);
  doc["plaintext_hash"] = byte_array_json(r.plaintext_hash);
  doc["next_seq"] = r.next_seq;
  doc["started_at_ms"] = r.started_at_ms;
  // The result is held rather than tried at once, so that the key in the tree is wiped before a
  // failed dump returns.
  auto dumped = base::dump_json(doc);
  // The key's numbers in the tree go with it.
  wipe_byte_array(doc["content_key"]);
  if (!dumped) return fail(dumped.error());
  WipedText text{std::move(*dumped)};
  return seal_and_write(r.transfer_id, ResumeKind::Send, text.text);
}

Result<std::optional<SenderResume>> ResumeStore::load_sender(std::string_view id) {
  TVR_TRY(auto plain, read_and_open(id, ResumeKind::Send));
  if (!plain) return std::optional<SenderResume>();
  TVR_TRY(base::Json value, base::parse_strict(plain->view()));
  // Declared after `value`, so it is destroyed first, while the tree it refers to still exists. It
  // also runs when a later field fails to read.
  struct Wipe {
    base::Json& v;
    ~Wipe() {
      // Both checks are needed: operator[] throws on a value such as a number, and on an object it
      // would insert a missing key.
      if (v.is_object() && v.contains("content_key")) wipe_byte_array(v["content_key"]);
    }
  } wipe{value};
  TVR_TRY(const auto reader, record_reader(value, id));
  SenderResume r;
  // record_reader has found the stored id equal to `id`, and the version to be 1, which is the
  // default `r.v` keeps.
  r.transfer_id = std::string(id);
  TVR_TRY(r.file_path, reader.string("file_path"));
  TVR_TRY(r.to_email, reader.string("to_email"));
  TVR_TRY(r.content_key, bytes_at<32>(reader, "content_key"));
  TVR_TRY(r.nonce_prefix, bytes_at<12>(reader, "nonce_prefix"));
  TVR_TRY(r.plaintext_hash, bytes_at<32>(reader, "plaintext_hash"));
  TVR_TRY(r.next_seq, reader.u64("next_seq"));
  TVR_TRY(r.started_at_ms, reader.u64("started_at_ms"));
  return std::optional<SenderResume>(std::move(r));
}

Result<void> ResumeStore::save_receiver(const ReceiverResume& r) {
  if (r.v != 1) return malformed("unsupported resume format version");
  base::Json doc = base::Json::object();
  doc["v"] = r.v;
  doc["transfer_id"] = r.transfer_id;
  doc["sealed_manifest_b64"] = r.sealed_manifest_b64;
  doc["from_email"] = r.from_email;
  doc["next_seq"] = r.next_seq;
  doc["temp_path"] = r.temp_path;
  doc["bytes_done"] = r.bytes_done;
  doc["started_at_ms"] = r.started_at_ms;
  // Unlike the sender's, this tree holds no content key, and the manifest in it is still sealed,
  // so only the text is wiped.
  TVR_TRY(std::string text, base::dump_json(doc));
  WipedText wiped{std::move(text)};
  return seal_and_write(r.transfer_id, ResumeKind::Receive, wiped.text);
}

Result<std::optional<ReceiverResume>> ResumeStore::load_receiver(std::string_view id) {
  TVR_TRY(auto plain, read_and_open(id, ResumeKind::Receive));
  if (!plain) return std::optional<ReceiverResume>();
  TVR_TRY(const base::Json value, base::parse_strict(plain->view()));
  TVR_TRY(const auto reader, record_reader(value, id));
  ReceiverResume r;
  r.transfer_id = std::string(id);
  TVR_TRY(r.sealed_manifest_b64, reader.string("sealed_manifest_b64"));
  TVR_TRY(r.from_email, reader.string("from_email"));
  TVR_TRY(r.next_seq, reader.u64("next_seq"));
  TVR_TRY(r.temp_path, reader.string("temp_path"));
  TVR_TRY(r.bytes_done, reader.u64("bytes_done"));
  TVR_TRY(r.started_at_ms, reader.u64("started_at_ms"));
  return std::optional<ReceiverResume>(std::move(r));
}

// No record is opened, so one that can no longer be decrypted is listed too.
Result<std::vector<ResumeEntry>> ResumeStore::list() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return fail(Error::io_errno(errno, "list " + base::utf8_lossy(dir_.native())));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::vector<ResumeEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0)
        return fail(Error::io_errno(errno, "list " + base::utf8_lossy(dir_.native())));
      break;
    }
    const std::string_view name(e->d_name);
    if (!base::is_valid_utf8(name)) continue;
    for (const ResumeKind kind : {ResumeKind::Send, ResumeKind::Receive}) {
      const std::string_view tail = suffix(kind);
      if (!name.ends_with(tail)) continue;
      const std::string_view id = name.substr(0, name.size() - tail.size());
      // Drops names such as "bad id.send.enc", and a bare ".send.enc", whose id would be empty.
      if (valid_transfer_id(id)) out.push_back({std::string(id), kind});
    }
  }
  // A transfer with both a send and a receive record keeps the two in directory order.
  std::stable_sort(out.begin(), out.end(), [](const ResumeEntry& a, const ResumeEntry& b) {
    return a.transfer_id < b.transfer_id;
  });
  return out;
}

Result<void> ResumeStore::remove(std::string_view id, ResumeKind kind) {
  TVR_TRY(const fs::path path, path_for(id, kind));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(Error::io_errno(errno, "remove " + base::utf8_lossy(path.native())));
  return {};
}

}  // namespace tolvarine_core::filesend
