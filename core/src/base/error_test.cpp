/*
 * Pins down, mostly through tables, what an Error tells the user and how it is classed: its
 * message, its kind, and its transient and retryable flags. Rows build errors through the named
 * factories or straight from a Case, and the loops label each row with SCOPED_TRACE so that a
 * failure names the row it came from. The death test at the end turns to Result and checks that
 * misreading one aborts with the line printed by base/expected.hpp. The tests share no state, so
 * their order does not matter.
 */
#include "base/error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace tolvarine_core::error {
namespace {

// Rows with two numbers or ids use different ones, so swapped arguments show: truncated(100, 40)
// must read "expected 100" and "got 40". The expected version 3 in the first row is not an
// argument, so that text has to follow whatever Error fills in.
TEST(Error, MessagesFillTheirPlaceholdersInOrder) {
  struct Row {
    Error error;
    const char* message;
  };
  const Row rows[] = {
      {Error::incompatible_vault_version(2),
       "vault format version 2 is not supported by this app (expected version 3) -- set up a new vault"},
      {Error::truncated(100, 40),
       "clip is truncated or still syncing (expected 100 ciphertext bytes, got 40)"},
      {Error::too_large(201, 200), "payload of 201 bytes exceeds the configured cap of 200 bytes"},
      {Error::peer_id_mismatch("aaaa0001", "bbbb0002"), "dialed device aaaa0001 but bbbb0002 answered"},
      {Error::api_rejected("rate_limited", "slow down"), "rate_limited: slow down"},
      {Error::pairing_code_mismatch(2),
       "that code is not right -- 2 attempts left before this pairing restarts"},
      {Error::unknown_key_epoch(7),
       "this clip was encrypted under vault key epoch 7, which this device does not have"},
      {Error(Case::MalformedClip, "header is not json"), "malformed clip: header is not json"},
      {Error(Case::NoVault), "no vault exists at this backend yet -- create a new vault or join one"},
      {Error(Case::Decrypt), "decryption failed (wrong key or tampered data)"},
      {Error::unsupported_version(9), "unsupported protocol version 9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(case_name(row.error.code()));
    EXPECT_EQ(row.error.user_message(), row.message);
  }
}

TEST(Error, EveryCaseHasAMessageAndAName) {
  // Walks the cases by number, which relies on the enumerators running from 0 to kCaseCount - 1
  // without gaps.
  for (int i = 0; i < kCaseCount; ++i) {
    // No detail text is given, so even a case that normally carries one must still produce a
    // message.
    const Error e(static_cast<Case>(i));
    EXPECT_FALSE(e.user_message().empty()) << i;
    EXPECT_FALSE(case_name(e.code()).empty()) << i;
  }
  // The loop accepts any non-empty name; this holds one of them to its exact spelling.
  EXPECT_EQ(case_name(Case::StaleVaultKey), "StaleVaultKey");
}

// Transient and retryable are separate answers. In these rows whatever is transient is also
// retryable, but not the reverse: a truncated clip or EBUSY is worth a retry without counting as
// transient.
TEST(Error, KindsAndRetryAdvice) {
  struct Row {
    Error error;
    ErrorKind kind;
    bool transient;
    bool retryable;
  };
  // Several rows sit on either side of a limit. For IoKind::Other, 362 and 404 are transient while
  // 361 and 405 are not, which fixes both ends of the range as inclusive. "rate_limited" is
  // matched with its case, so "Rate_limited" drops to Validation. Database code 261 is 256 + 5 and
  // must be treated like 5, while 11 is not retryable.
  const Row rows[] = {
      {Error::truncated(100, 40), ErrorKind::Storage, false, true},
      {Error(Case::VaultWriteLost), ErrorKind::Storage, false, true},
      {Error::peer_id_mismatch("a", "b"), ErrorKind::Network, false, false},
      {Error(Case::TransferNotFound), ErrorKind::Server, false, false},
      {Error(Case::ReceiveStalled), ErrorKind::Network, false, false},
      {Error(Case::LanProtocol, "x"), ErrorKind::Network, false, true},
      {Error(Case::RelayFull), ErrorKind::Server, false, true},
      {Error(Case::StaleVaultKey), ErrorKind::Permission, false, false},
      {Error(Case::MalformedWatermark, "x"), ErrorKind::Internal, false, false},
      {Error::io_errno(EACCES), ErrorKind::Permission, false, false},
      {Error::io_errno(ETIMEDOUT), ErrorKind::Storage, true, true},
      {Error::io_errno(EAGAIN), ErrorKind::Storage, true, true},
      {Error::io_errno(EINTR), ErrorKind::Storage, true, true},
      {Error::io_errno(EBUSY), ErrorKind::Storage, false, true},
      {Error::io_errno(ENOENT), ErrorKind::Storage, false, false},
      {Error::io({IoKind::Other, 362, "cloud"}), ErrorKind::Storage, true, true},
      {Error::io({IoKind::Other, 404, "cloud"}), ErrorKind::Storage, true, true},
      {Error::io({IoKind::Other, 361, "x"}), ErrorKind::Storage, false, false},
      {Error::io({IoKind::Other, 405, "x"}), ErrorKind::Storage, false, false},
      {Error::api_rejected("rate_limited", "m"), ErrorKind::Server, false, true},
      {Error::api_rejected("Rate_limited", "m"), ErrorKind::Validation, false, false},
      // WebDAV: the credentials or the address need fixing; the network or the server may recover.
      {Error::webdav({HttpFailure::Kind::Status, 401}, "x"), ErrorKind::Permission, false, false},
      {Error::webdav({HttpFailure::Kind::Status, 403}, "x"), ErrorKind::Permission, false, false},
      {Error::webdav({HttpFailure::Kind::Status, 301}, "x"), ErrorKind::Validation, false, false},
      {Error::webdav({HttpFailure::Kind::Status, 404}, "x"), ErrorKind::Validation, false, false},
      {Error::webdav({HttpFailure::Kind::Status, 503}, "x"), ErrorKind::Network, false, true},
      {Error::webdav({HttpFailure::Kind::Timeout, 0}, "x"), ErrorKind::Network, false, true},
      {Error::webdav({HttpFailure::Kind::Network, 0}, "x"), ErrorKind::Network, false, true},
      {Error::database(5, "database is locked"), ErrorKind::Storage, false, true},
      {Error::database(261, "database is locked"), ErrorKind::Storage, false, true},
      {Error::database(11, "database disk image is malformed"), ErrorKind::Storage, false, false},
  };
  for (const auto& row : rows) {
    // The message serves as the label because many rows share one Case, such as the Io rows, and a
    // case name would not tell them apart.
    SCOPED_TRACE(row.error.user_message());
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_EQ(row.error.is_transient(), row.transient);
    EXPECT_EQ(row.error.retryable(), row.retryable);
  }
}

TEST(Error, ContextLeadsTheMessageAndNests) {
  // Each with_context call puts its text in front, so the outermost operation, added last, is read
  // first. The wrapping must leave the code, the size and the cap as they were, and bare_message
  // leaves the prefixes out.
  const Error e = Error::too_large(5, 4).with_context("read clip").with_context("poll");
  EXPECT_EQ(e.user_message(), "poll: read clip: payload of 5 bytes exceeds the configured cap of 4 bytes");
  EXPECT_EQ(e.bare_message(), "payload of 5 bytes exceeds the configured cap of 4 bytes");
  EXPECT_EQ(e.code(), Case::TooLarge);
  EXPECT_EQ(e.size(), 5u);
  EXPECT_EQ(e.cap(), 4u);
  // The free with_context takes a whole Result and adds the text to the error inside it.
  const Result<int> r = with_context(Result<int>(fail(Case::NoVault)), "open");
  EXPECT_EQ(r.error().context(), "open");
  EXPECT_EQ(Error::webdav({}, "timed out").user_message(), "lan protocol error: webdav: timed out");
  // Without a text the Database case falls back to a general message; with one, as in the next
  // check, the text stands alone without a prefix.
  EXPECT_EQ(Error(Case::Database).user_message(), "database error");
  EXPECT_EQ(Error::database(1, "no such table: x").user_message(), "no such table: x");
}

TEST(Error, ApiMessagesAreClassed) {
  struct Row {
    const char* text;
    ErrorKind kind;
  };
  // The text after "http " is read as a status: "+404" counts as 404, while "4x4", "+" and 70000
  // end up as Server. A URL gives Network. Other texts turn on white space: one unknown word such
  // as "something_else" is Validation, but a text with a space in it, Unicode spaces included, is
  // Server.
  const Row rows[] = {
      {"", ErrorKind::Validation},
      {"http 404", ErrorKind::Validation},
      {"http 403", ErrorKind::Permission},
      {"http 401", ErrorKind::Permission},
      {"http 503", ErrorKind::Server},
      {"http 302", ErrorKind::Server},
      {"http 4x4", ErrorKind::Server},
      {"http +404", ErrorKind::Validation},
      {"http 70000", ErrorKind::Server},
      {"http +", ErrorKind::Server},
      {"https://example.invalid/x", ErrorKind::Network},
      {"http://h", ErrorKind::Network},
      {"revoked", ErrorKind::Permission},
      {"maintenance", ErrorKind::Server},
      {"something_else", ErrorKind::Validation},
      {"no\xc2\xa0space", ErrorKind::Server},        // no-break space
      {"ideographic\xe3\x80\x80space", ErrorKind::Server},
      {"tab\there", ErrorKind::Server},
      // A byte outside a complete sequence neither hides the space after it nor passes for one.
      {"cut\xc2\tshort", ErrorKind::Server},
      {"cut\xe2\x80 short", ErrorKind::Server},
      {"stray\xa0_byte", ErrorKind::Validation},
      {"stray\x85", ErrorKind::Validation},
  };
  for (const auto& row : rows) {
    // Both routes are checked, the free function and an Error of Case::Api, so that the two cannot
    // drift apart.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(kind_of_api_message(row.text), row.kind);
    EXPECT_EQ(Error(Case::Api, row.text).kind(), row.kind);
  }
}

TEST(Error, KindNamesAreLowerCase) {
  EXPECT_EQ(kind_name(ErrorKind::Validation), "validation");
  EXPECT_EQ(kind_name(ErrorKind::Internal), "internal");
}

// Reading what a result does not hold is the caller's mistake: the process ends, saying what.
TEST(ResultDeathTest, ReadingWhatItDoesNotHoldEndsTheProcessSayingWhat) {
  // In this style gtest starts the test binary afresh for each death test instead of carrying on
  // from a bare fork, so threads running in the parent cannot leave a lock held in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Result<int> failed = fail(Case::NoVault);
  const Result<int> held = 7;
  const Result<void> failed_void = fail(Case::NoVault);
  // A default-constructed Result<void> holds no error and therefore counts as success.
  const Result<void> done;
  // These strings repeat the prefix and the constants of bad_access, and EXPECT_DEATH searches
  // stderr for them as patterns. Rewording the constants means changing them here too.
  const std::string value_of_error = "tolvarine: read the value of an Expected that holds an error";
  const std::string error_of_value = "tolvarine: read the error of an Expected that holds a value";
  EXPECT_DEATH(static_cast<void>(*failed), value_of_error);
  // Expected<void> keeps its error in an optional and has its own checks, so it is tested beside
  // the general template, which uses a variant.
  EXPECT_DEATH(failed_void.value(), value_of_error);
  EXPECT_DEATH(static_cast<void>(held.error()), error_of_value);
  EXPECT_DEATH(static_cast<void>(done.error()), error_of_value);
}

}  // namespace
}  // namespace tolvarine_core::error
