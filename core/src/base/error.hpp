// The one error type of the whole program, core and desktop. Every fallible operation returns
// `Result<T>` (a value or an `Error`). Each case has a fixed English message shown to users and
// logged; `kind` and `retryable` tell the caller what to do (show, retry, give up), and
// `with_context` puts the caller's words in front of the message. Plain values: any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tolvarine_core::error {

// Declaration order is part of the contract (the kinds table and tests refer to it).
enum class Case : std::uint8_t {
  Io, Json, Base64, Kdf, WeakKdfParams, Encrypt, Decrypt, WrongPassphrase, UnsupportedVersion,
  IncompatibleVaultVersion, MalformedVault, MalformedClip, MalformedJoinBundle, Truncated,
  AlreadyExists, NoVault, NotFound, Random, AuthFailed, PeerIdMismatch, LanProtocol, TooLarge, Api,
  ApiRejected, MalformedKey, MalformedSealedBlob, ChunkOutOfOrder, ChunkAuth, TransferTooLarge,
  QuotaExceeded, RelayFull, TransferNotFound, Transport, PeerNotAvailable, PeerNoDevice,
  NoOtherDevices, TargetDeviceUnavailable, PeerKeyChanged, OfferDeclined, OfferTooLarge,
  OfferDuplicate, TransferTruncated, ReceiveStalled, HashMismatch, ChunkHashMismatch,
  SignalingTimeout, Cancelled, TooManyDevices, CancelledByPeer, MalformedResumeState,
  MalformedHistory, MalformedClipStore, MalformedWatermark, NotTrustedDevice, UnknownKeyEpoch,
  VaultNotPublished, WeakPassphrase, LegacyRecoveryWouldBeLost, RecoveryWrapTampered,
  KeyHistoryFull, NoRecovery, ShortCodeMismatch, PairingCodeMismatch, PairingBurned,
  PairingExpired, PairingConfirmFailed, VaultWriteLost, StaleVaultKey,
  // Our own, for the desktop's libraries; each shows its text as it stands.
  Database,  // SQLite's message; `sqlite_code()` holds its extended result code
  Image,     // a picture that could not be decoded or encoded
  Platform,  // the display server, the clipboard or a clipboard tool
  Message,   // a desktop operation's own sentence for the user, kind internal
  Update,    // the updater's own sentence; its kind is the class of the failure
};
inline constexpr int kCaseCount = 73;

enum class ErrorKind : std::uint8_t { Validation, Network, Server, Permission, Storage, Internal };

// "validation", "network", ... as records write them.
std::string_view kind_name(ErrorKind kind);

// The standard I/O error kinds; `from_errno` maps the operating system's numbers onto them.
enum class IoKind : std::uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, ConnectionAborted, NotConnected,
  AddrInUse, AddrNotAvailable, BrokenPipe, AlreadyExists, WouldBlock, InvalidInput, InvalidData,
  TimedOut, WriteZero, Interrupted, Unsupported, UnexpectedEof, OutOfMemory, ResourceBusy,
  IsADirectory, NotADirectory, StorageFull, Other,
};

// Why an HTTP exchange with a storage server failed. The case stays `LanProtocol` ("webdav: ..."),
// but the cause decides what the user is told to do: fix the password, fix the address, retry.
struct HttpFailure {
  enum class Kind : std::uint8_t { None, Status, Network, Timeout };
  Kind kind = Kind::None;
  int status = 0;  // Status only: the HTTP status
  bool operator==(const HttpFailure&) const = default;
};

struct IoError {
  IoKind kind = IoKind::Other;
  int raw_os_error = 0;  // 0 when the error did not come from the operating system
  std::string text;

  // `context` (for example "open clips/x.tvr") is put in front of the system's text.
  static IoError from_errno(int err, std::string_view context = {});
  static IoError of(IoKind kind, std::string text) { return IoError{kind, 0, std::move(text)}; }
  bool operator==(const IoError&) const = default;
};

IoKind io_kind_of_errno(int err);

class Error {
 public:
  // A case without payload, or one whose payload is a single text (the static-text cases
  // included). Cases with numeric or two-text payloads have their own factories below.
  explicit Error(Case c, std::string text = {}) : case_(c), text_(std::move(text)) {}

  static Error io(IoError io);
  static Error io_errno(int err, std::string_view context = {}) {
    return io(IoError::from_errno(err, context));
  }
  static Error json(std::string text) { return Error(Case::Json, std::move(text)); }
  static Error base64(std::string text) { return Error(Case::Base64, std::move(text)); }
  static Error unsupported_version(std::uint32_t version);
  static Error incompatible_vault_version(std::uint32_t found);
  static Error truncated(std::uint64_t expected, std::uint64_t actual);
  static Error peer_id_mismatch(std::string dialed, std::string answered);
  static Error too_large(std::uint64_t size, std::uint64_t cap);
  static Error api_rejected(std::string code, std::string message);
  static Error offer_too_large(std::uint64_t cap);
  static Error chunk_hash_mismatch(std::uint64_t seq);
  static Error too_many_devices(std::uint64_t count);
  static Error unknown_key_epoch(std::uint64_t epoch);
  static Error pairing_code_mismatch(std::uint32_t attempts_left);
  static Error database(int sqlite_code, std::string message);
  // A sentence of our own that names no core failure.
  static Error message(std::string text) { return Error(Case::Message, std::move(text)); }
  // The updater's failure: `text` as it stands, of kind `cls` (server, network, storage or
  // internal), which decides the word its telemetry event carries.
  static Error update(ErrorKind cls, std::string text);
  // `LanProtocol` with "webdav: " + `description`, remembering why.
  static Error webdav(HttpFailure cause, std::string_view description);

  // The same error, its message led by "<context>: " (contexts nest, the outermost first).
  [[nodiscard]] Error with_context(std::string_view context) const&;
  [[nodiscard]] Error with_context(std::string_view context) &&;

  // The same error as the user's input at fault (kind "validation", so never retried): a
  // protocol case can carry a sentence about a form the user filled in.
  [[nodiscard]] Error as_validation() && {
    validation_ = true;
    return std::move(*this);
  }

  Case code() const { return case_; }
  ErrorKind kind() const;
  bool is_transient() const;
  bool retryable() const;
  std::string user_message() const;

  // The message without any context.
  std::string bare_message() const;
  const std::string& context() const { return context_; }

  // Payload access. text: the single text, or the first of two (the dialed device, the code).
  const std::string& text() const { return text_; }
  const std::string& answered() const { return text2_; }      // PeerIdMismatch
  const std::string& api_message() const { return text2_; }   // ApiRejected
  std::uint64_t size() const { return n1_; }                  // TooLarge
  std::uint64_t cap() const { return case_ == Case::OfferTooLarge ? n1_ : n2_; }  // TooLarge, OfferTooLarge
  std::uint64_t expected_bytes() const { return n1_; }        // Truncated
  std::uint64_t actual_bytes() const { return n2_; }          // Truncated
  std::uint32_t version() const { return static_cast<std::uint32_t>(n1_); }  // *Version cases
  std::uint64_t chunk_seq() const { return n1_; }             // ChunkHashMismatch
  std::uint64_t device_count() const { return n1_; }          // TooManyDevices
  std::uint64_t epoch() const { return n1_; }                 // UnknownKeyEpoch
  std::uint32_t attempts_left() const { return static_cast<std::uint32_t>(n1_); }  // PairingCodeMismatch
  int sqlite_code() const { return static_cast<int>(n1_); }   // Database
  // The wrapped I/O error (meaningful for `Io` only).
  const IoError& io_error() const { return io_; }
  bool is_io(IoKind k) const { return case_ == Case::Io && io_.kind == k; }
  // Why a WebDAV exchange failed (`LanProtocol` from the WebDAV client only).
  const HttpFailure& http_failure() const { return http_; }

  bool operator==(const Error&) const = default;

 private:
  Case case_;
  std::string text_;
  std::string text2_;
  std::uint64_t n1_ = 0;
  std::uint64_t n2_ = 0;
  IoError io_;
  HttpFailure http_;
  std::string context_;
  bool validation_ = false;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

ErrorKind kind_of_api_code(std::string_view code);
ErrorKind kind_of_api_message(std::string_view text);

// The name of a case as declared ("TooLarge"), for logs and test output.
std::string_view case_name(Case c);

}  // namespace tolvarine_core::error

namespace tolvarine_core {
using error::Case;
using error::Error;
using error::ErrorKind;
template <class T>
using Result = base::Expected<T, Error>;
using base::Unexpected;
// `return fail(Case::NoVault);` reads better than spelling out Unexpected(Error(...)).
inline Unexpected<Error> fail(Error e) { return Unexpected<Error>(std::move(e)); }
inline Unexpected<Error> fail(Case c, std::string text = {}) {
  return Unexpected<Error>(Error(c, std::move(text)));
}
// Adds the caller's words to the error of `r`, if any: `TVR_TRY(x, with_context(f(), "load"))`.
template <class T>
Result<T> with_context(Result<T> r, std::string_view context) {
  if (r) return r;
  return Unexpected<Error>(std::move(r).error().with_context(context));
}
}  // namespace tolvarine_core
