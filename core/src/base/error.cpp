/*
 * Builds Error values and answers what callers ask of them: the kind of failure, whether to retry,
 * and the text to show. Factories store payloads in shared slots (two texts, two numbers, an I/O
 * error, an HTTP cause), and the case decides which slots have meaning. A table gives each case
 * its name, message pattern and default kind; kind() refines that kind from the payload,
 * retryable() falls back on kind(), and user_message() fills the pattern and puts the context in
 * front. A new case needs an enum entry, a table row and, unless its payload is a single text, a
 * branch in bare_message().
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

#include <array>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tolvarine_core::error {
namespace {

// Only fills the "expected version" field of the IncompatibleVaultVersion message; nothing in this
// code compares a vault against it.
constexpr std::uint32_t kCurrentVaultVersion = 3;

struct CaseInfo {
  std::string_view name;
  // A fixed message, or a fmt pattern whose fields the case's payload fills.
  std::string_view message;
  // The default kind. kind() overrides it from the payload for Io, Api, ApiRejected, Update and
  // LanProtocol, and as_validation() overrides it for any case.
  ErrorKind kind;
};

using K = ErrorKind;
// Indexed by the numeric value of Case, so the rows must stand in the enum's order: TooLarge is
// value 21 and must be the 22nd row. Two swapped rows still compile and give both cases the wrong
// name, text and kind. A row too many does not compile, while a missing one leaves an empty entry
// at the end. The number of {} fields must suit the branch of bare_message() that formats the
// case.
constexpr std::array<CaseInfo, kCaseCount> kCases{{
    {"Io", "io error: {}", K::Storage},
    {"Json", "json error: {}", K::Internal},
    {"Base64", "base64 error: {}", K::Internal},
    {"Kdf", "key derivation failed: {}", K::Internal},
    {"WeakKdfParams", "kdf parameters below allowed minimum (possible downgrade attack)", K::Internal},
    {"Encrypt", "encryption failed", K::Internal},
    {"Decrypt", "decryption failed (wrong key or tampered data)", K::Internal},
    {"WrongPassphrase", "wrong passphrase", K::Permission},
    {"UnsupportedVersion", "unsupported protocol version {}", K::Storage},
    {"IncompatibleVaultVersion",
     "vault format version {} is not supported by this app (expected version {}) -- set up a new vault",
     K::Storage},
    {"MalformedVault", "vault metadata is corrupt: {}", K::Storage},
    {"MalformedClip", "malformed clip: {}", K::Internal},
    {"MalformedJoinBundle", "malformed join bundle: {}", K::Validation},
    {"Truncated", "clip is truncated or still syncing (expected {} ciphertext bytes, got {})", K::Storage},
    {"AlreadyExists", "entry already exists: {}", K::Validation},
    {"NoVault", "no vault exists at this backend yet -- create a new vault or join one", K::Storage},
    {"NotFound", "entry not found: {}", K::Storage},
    {"Random", "could not get randomness: {}", K::Internal},
    {"AuthFailed", "peer authentication failed", K::Permission},
    {"PeerIdMismatch", "dialed device {} but {} answered", K::Network},
    {"LanProtocol", "lan protocol error: {}", K::Network},
    {"TooLarge", "payload of {} bytes exceeds the configured cap of {} bytes", K::Validation},
    {"Api", "api: {}", K::Validation},
    {"ApiRejected", "{}: {}", K::Validation},
    {"MalformedKey", "malformed key: {}", K::Validation},
    {"MalformedSealedBlob", "malformed sealed blob: {}", K::Internal},
    {"ChunkOutOfOrder", "file transfer chunk out of order", K::Internal},
    {"ChunkAuth", "file transfer chunk authentication failed (wrong key or tampered data)", K::Internal},
    {"TransferTooLarge", "file transfer chunk exceeds the relay's size limit", K::Validation},
    {"QuotaExceeded", "file transfer quota or rate limit exceeded", K::Server},
    {"RelayFull", "relay storage is full", K::Server},
    {"TransferNotFound", "file transfer not found on relay", K::Server},
    {"Transport", "file transfer transport error: {}", K::Network},
    {"PeerNotAvailable", "recipient is not available to receive files", K::Validation},
    {"PeerNoDevice", "recipient has not linked a device yet", K::Validation},
    {"NoOtherDevices", "no other devices on your account", K::Validation},
    {"TargetDeviceUnavailable", "that device is no longer available on your account", K::Validation},
    {"PeerKeyChanged", "peer device key changed since it was first trusted -- transfer blocked",
     K::Permission},
    {"OfferDeclined", "recipient declined the file offer", K::Permission},
    {"OfferTooLarge", "file exceeds the relay's transfer size cap of {} bytes", K::Validation},
    {"OfferDuplicate", "a transfer with this id already exists", K::Validation},
    {"TransferTruncated", "file transfer ended before an authenticated final chunk was received",
     K::Network},
    {"ReceiveStalled", "sender did not upload -- transfer timed out", K::Network},
    {"HashMismatch", "received file content does not match the sender's manifest hash", K::Internal},
    {"ChunkHashMismatch", "file transfer chunk {} failed its manifest fingerprint check", K::Internal},
    {"SignalingTimeout", "timed out waiting for a response", K::Network},
    {"Cancelled", "transfer canceled", K::Validation},
    {"TooManyDevices", "recipient has too many linked devices ({}) to send to in one offer",
     K::Validation},
    {"CancelledByPeer", "transfer canceled by the other device", K::Validation},
    {"MalformedResumeState", "malformed resume state: {}", K::Internal},
    {"MalformedHistory", "malformed history store: {}", K::Internal},
    {"MalformedClipStore", "malformed clip store: {}", K::Internal},
    {"MalformedWatermark", "malformed watermark file: {}", K::Internal},
    {"NotTrustedDevice", "this device is not a trusted member of the vault yet", K::Permission},
    {"UnknownKeyEpoch",
     "this clip was encrypted under vault key epoch {}, which this device does not have",
     K::Permission},
    {"VaultNotPublished",
     "the rekeyed vault has not been published yet -- re-sealing clips now could make them "
     "unreadable everywhere",
     K::Internal},
    {"WeakPassphrase", "recovery passphrase is too short", K::Validation},
    {"LegacyRecoveryWouldBeLost",
     "this vault's recovery passphrase cannot survive a key rotation until it is upgraded",
     K::Permission},
    {"RecoveryWrapTampered",
     "this vault's recovery public key does not authenticate -- vault.json may have been tampered "
     "with",
     K::Internal},
    {"KeyHistoryFull", "this vault's key history is full -- a scheduled rotation would drop old keys",
     K::Storage},
    {"NoRecovery", "this vault has no recovery passphrase configured", K::Permission},
    {"ShortCodeMismatch", "pairing code does not match the device's public key", K::Validation},
    {"PairingCodeMismatch", "that code is not right -- {} attempts left before this pairing restarts",
     K::Validation},
    {"PairingBurned", "too many wrong codes -- start pairing again on both devices", K::Validation},
    {"PairingExpired", "this pairing code has expired -- start pairing again on both devices",
     K::Validation},
    {"PairingConfirmFailed", "pairing failed: the code did not match on the other device",
     K::Validation},
    {"VaultWriteLost",
     "this device's vault entry was overwritten by another device before the write could be "
     "confirmed",
     K::Storage},
    {"StaleVaultKey",
     "this device cannot prove it holds the vault's current key -- pair this device again",
     K::Permission},
    // Shown as their text stands; the fixed words only when there is none.
    {"Database", "database error", K::Storage},
    {"Image", "image error", K::Validation},
    {"Platform", "clipboard error", K::Internal},
    {"Message", "something went wrong", K::Internal},
    {"Update", "the update failed", K::Internal},
}};

// No bounds check: a value cast to Case from kCaseCount or above would read past the table.
const CaseInfo& info(Case c) { return kCases[static_cast<std::size_t>(c)]; }

// Unicode White_Space (Unicode 15): the set that splits a bare code from free text.
bool is_unicode_space(char32_t c) {
  // These are code points, not bytes: the no-break space U+00A0 arrives as the two bytes C2 A0 and
  // must be decoded first. The zero-width space U+200B lies just outside the range below and does
  // not count.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// A byte that is not part of a well-formed sequence is never a space.
bool contains_unicode_space(std::string_view s) {
  // The loop has no increment of its own; next_code_point moves `i` past what it decoded.
  for (std::size_t i = 0; i < s.size();) {
    if (is_unicode_space(base::next_code_point(s, i))) return true;
  }
  return false;
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Validation: return "validation";
    case ErrorKind::Network: return "network";
    case ErrorKind::Server: return "server";
    case ErrorKind::Permission: return "permission";
    case ErrorKind::Storage: return "storage";
    case ErrorKind::Internal: return "internal";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new kind lacks its word.
  return "internal";
}

std::string_view case_name(Case c) { return info(c).name; }

// The result steers later decisions: PermissionDenied turns an Io error's kind into Permission,
// while WouldBlock, TimedOut, Interrupted and ResourceBusy make it retryable. Numbers not listed
// become Other, which by itself does neither; the raw number is kept beside it in IoError.
// InvalidData, WriteZero and UnexpectedEof have no errno here and come only from code that names
// them.
IoKind io_kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES: case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS: case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    case EBUSY: return IoKind::ResourceBusy;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTDIR: return IoKind::NotADirectory;
    case ENOSPC: return IoKind::StorageFull;
    default: return IoKind::Other;
  }
}

IoError IoError::from_errno(int err, std::string_view context) {
  // On Linux, ENOENT with the context "open a" gives "open a: No such file or directory (os error
  // 2)".
  std::string text = fmt::format("{} (os error {})", std::strerror(err), err);
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return IoError{io_kind_of_errno(err), err, std::move(text)};
}

Error Error::io(IoError io) {
  // The text is copied before `io` is moved from. bare_message() reads this copy, while kind() and
  // retryable() look at the IoError itself.
  Error e(Case::Io, io.text);
  e.io_ = std::move(io);
  return e;
}

// Defines a factory for a case whose payload is one number. The value widens into n1_, where the
// matching accessor (version(), epoch() and so on) reads it back, narrowed again for the 32-bit
// ones. A case made here also needs its label in the one-number branch of bare_message(), or its
// pattern would be filled with the empty text.
#define TVR_NUMERIC_FACTORY(fn, c, type)     \
  Error Error::fn(type v) {                  \
    Error e(Case::c);                        \
    e.n1_ = v;                               \
    return e;                                \
  }
TVR_NUMERIC_FACTORY(unsupported_version, UnsupportedVersion, std::uint32_t)
TVR_NUMERIC_FACTORY(incompatible_vault_version, IncompatibleVaultVersion, std::uint32_t)
TVR_NUMERIC_FACTORY(offer_too_large, OfferTooLarge, std::uint64_t)
TVR_NUMERIC_FACTORY(chunk_hash_mismatch, ChunkHashMismatch, std::uint64_t)
TVR_NUMERIC_FACTORY(too_many_devices, TooManyDevices, std::uint64_t)
TVR_NUMERIC_FACTORY(unknown_key_epoch, UnknownKeyEpoch, std::uint64_t)
TVR_NUMERIC_FACTORY(pairing_code_mismatch, PairingCodeMismatch, std::uint32_t)
#undef TVR_NUMERIC_FACTORY

Error Error::truncated(std::uint64_t expected, std::uint64_t actual) {
  // The order matters: the pattern prints n1_ as the expected count and n2_ as the received one.
  Error e(Case::Truncated);
  e.n1_ = expected;
  e.n2_ = actual;
  return e;
}

Error Error::too_large(std::uint64_t size, std::uint64_t cap) {
  Error e(Case::TooLarge);
  e.n1_ = size;
  e.n2_ = cap;
  return e;
}

Error Error::peer_id_mismatch(std::string dialed, std::string answered) {
  Error e(Case::PeerIdMismatch, std::move(dialed));
  e.text2_ = std::move(answered);
  return e;
}

Error Error::database(int sqlite_code, std::string message) {
  Error e(Case::Database, std::move(message));
  // Going through 32 bits first avoids sign extension: -1 is stored as 4294967295, and
  // sqlite_code() narrows it back to -1.
  e.n1_ = static_cast<std::uint64_t>(static_cast<std::uint32_t>(sqlite_code));
  return e;
}

Error Error::webdav(HttpFailure cause, std::string_view description) {
  // The cause does not appear in the message by itself; it only steers kind(), and through it
  // retryable().
  Error e(Case::LanProtocol, fmt::format("webdav: {}", description));
  e.http_ = cause;
  return e;
}

Error Error::with_context(std::string_view context) const& {
  // Works on a copy and hands it to the rvalue overload, so the original keeps its context.
  return Error(*this).with_context(context);
}

Error Error::with_context(std::string_view context) && {
  if (!context.empty()) {
    // The newest context goes in front: adding "load" and then "start" gives "start: load:
    // <message>". An empty context changes nothing, so no stray colon appears.
    context_ = context_.empty() ? std::string(context) : fmt::format("{}: {}", context, context_);
  }
  return std::move(*this);
}

namespace {
// 401 and 403 ask for other credentials; a redirect (never followed) or another 4xx for another
// address or request. None gets better by asking again.
bool is_client_status(const HttpFailure& f) {
  return f.kind == HttpFailure::Kind::Status && f.status >= 300 && f.status < 500;
}
// Both statuses also satisfy is_client_status, so kind() must ask this one first.
bool is_auth_status(const HttpFailure& f) {
  return f.kind == HttpFailure::Kind::Status && (f.status == 401 || f.status == 403);
}
}  // namespace

Error Error::update(ErrorKind cls, std::string text) {
  Error e(Case::Update, std::move(text));
  // For example Server, value 2, is stored as 3, and kind() subtracts the 1 again.
  e.n1_ = static_cast<std::uint64_t>(cls) + 1;  // 0: made without a class
  return e;
}

Error Error::api_rejected(std::string code, std::string message) {
  Error e(Case::ApiRejected, std::move(code));
  e.text2_ = std::move(message);
  return e;
}

ErrorKind Error::kind() const {
  // Comes first so that as_validation() wins over the case and its payload.
  if (validation_) return ErrorKind::Validation;
  switch (case_) {
    case Case::Io:
      return io_.kind == IoKind::PermissionDenied ? ErrorKind::Permission : ErrorKind::Storage;
    case Case::Api: return kind_of_api_message(text_);
    case Case::ApiRejected: return kind_of_api_code(text_);
    case Case::Update: return n1_ == 0 ? ErrorKind::Internal : static_cast<ErrorKind>(n1_ - 1);
    case Case::LanProtocol:
      // A 401 gives Permission, a 301 or 404 Validation. A 503, a timeout, a network failure or an
      // error without an HTTP cause keeps the table's Network, which retryable() accepts.
      if (is_auth_status(http_)) return ErrorKind::Permission;
      if (is_client_status(http_)) return ErrorKind::Validation;
      return info(case_).kind;
    default: return info(case_).kind;
  }
}

bool Error::is_transient() const {
  // Other cases hold a default IoError, which says nothing about them.
  if (case_ != Case::Io) return false;
  if (io_.kind == IoKind::WouldBlock || io_.kind == IoKind::TimedOut ||
      io_.kind == IoKind::Interrupted)
    return true;
  return io_.raw_os_error >= 362 && io_.raw_os_error <= 404;
}

bool Error::retryable() const {
  // Cases named here are decided without asking kind(), because their kind would give the wrong
  // answer or is too coarse. The rest are retried when their kind is Network or Server.
  switch (case_) {
    case Case::Io: return is_transient() || io_.kind == IoKind::ResourceBusy;
    // Both are of kind Storage, which the default branch would not retry.
    case Case::Truncated:
    case Case::VaultWriteLost: return true;
    case Case::Database: {
      // The low byte of an extended SQLite code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) &
      // 0xFF is 5, so it is retried like a plain SQLITE_BUSY.
      const auto primary = n1_ & 0xFF;  // SQLITE_BUSY, SQLITE_LOCKED
      return primary == 5 || primary == 6;
    }
    // Their table kinds are Network or Server, so the default branch would retry them.
    case Case::PeerIdMismatch:
    case Case::TransferNotFound:
    case Case::ReceiveStalled: return false;
    default: {
      const ErrorKind k = kind();
      return k == ErrorKind::Network || k == ErrorKind::Server;
    }
  }
}

std::string Error::user_message() const {
  if (context_.empty()) return bare_message();
  return fmt::format("{}: {}", context_, bare_message());
}

std::string Error::bare_message() const {
  // The pattern is chosen at run time, so fmt cannot check it during compilation; one with more
  // fields than arguments throws fmt::format_error when the message is built.
  const std::string_view pattern = info(case_).message;
  switch (case_) {
    case Case::IncompatibleVaultVersion:
      return fmt::format(fmt::runtime(pattern), n1_, kCurrentVaultVersion);
    case Case::UnsupportedVersion:
    case Case::OfferTooLarge:
    case Case::ChunkHashMismatch:
    case Case::TooManyDevices:
    case Case::UnknownKeyEpoch:
    case Case::PairingCodeMismatch:
      return fmt::format(fmt::runtime(pattern), n1_);
    case Case::Truncated:
    case Case::TooLarge:
      return fmt::format(fmt::runtime(pattern), n1_, n2_);
    case Case::PeerIdMismatch:
    case Case::ApiRejected:
      return fmt::format(fmt::runtime(pattern), text_, text2_);
    case Case::Database:
    case Case::Image:
    case Case::Platform:
    case Case::Message:
    case Case::Update:
      // The text is returned as it stands, never used as a pattern, so braces in it do no harm.
      return text_.empty() ? std::string(pattern) : text_;
    default:
      // Covers single-text cases and fixed messages. A text given to a case whose message has no
      // field is not shown, though text() still returns it.
      if (pattern.find("{}") != std::string_view::npos) return fmt::format(fmt::runtime(pattern), text_);
      return std::string(pattern);
  }
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.user_message(); }

ErrorKind kind_of_api_code(std::string_view code) {
  if (code == "revoked" || code == "forbidden" || code == "unauthorized" || code == "not_verified")
    return ErrorKind::Permission;
  if (code == "maintenance" || code == "rate_limited" || code == "server_error")
    return ErrorKind::Server;
  // Unknown codes and the empty one land here, so they are not retried.
  return ErrorKind::Validation;
}

ErrorKind kind_of_api_message(std::string_view text) {
  // Sorts free-form text by its shape, in this order: a URL, "http <status>", a sentence, a bare
  // code. An empty text counts as an unknown code and gives Validation.
  if (text.empty()) return kind_of_api_code(text);
  if (text.starts_with("http://") || text.starts_with("https://")) return ErrorKind::Network;
  if (text.starts_with("http ")) {
    std::string_view rest = text.substr(5);
    // One leading plus sign is accepted, so "http +503" reads as 503.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    bool ok = !rest.empty();
    std::uint32_t status = 0;
    for (const char ch : rest) {
      if (ch < '0' || ch > '9') {
        ok = false;
        break;
      }
      status = status * 10 + static_cast<std::uint32_t>(ch - '0');
      // Stopping above 65535 keeps the next step, at most 655359, within 32 bits. "http 70000"
      // therefore is no status; it falls through to the space test and ends as Server.
      if (status > 0xFFFF) {
        ok = false;
        break;
      }
    }
    if (ok) {
      switch (status) {
        case 400: case 404: case 409: case 413: case 422: return ErrorKind::Validation;
        case 401: case 403: return ErrorKind::Permission;
        // Any other number counts as the server's fault, not just 5xx: "http 429" and "http 503"
        // are both Server and so retryable.
        default: return ErrorKind::Server;
      }
    }
  }
  // Codes hold no white space, so text with a space is taken as a sentence: "try later" gives
  // Server, while "forbidden" goes on to the code lookup and gives Permission.
  if (contains_unicode_space(text)) return ErrorKind::Server;
  return kind_of_api_code(text);
}

}  // namespace tolvarine_core::error
