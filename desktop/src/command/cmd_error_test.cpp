/*
 * Checks how failures become command errors and how those are recorded. Two tables drive
 * cmd_error: one feeds it I/O errors without context, which are classed by errno, the other chains
 * with context, which are judged by the core failure inside them. The remaining tests cover the
 * builders that take a ready kind or detail, the JSON the page gets, and record against a captured
 * log and a list of recent errors. Each test builds its own errors, so their order does not
 * matter.
 */
#include "command/cmd_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/strict_json.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace tolvarine_desktop::command {
namespace {

using tolvarine_core::Case;
using tolvarine_core::error::IoError;
using tolvarine_core::error::IoKind;

// The part of a CmdError that the classification decides; both tables state it as the expected
// outcome.
struct Classed {
  ErrorKind kind;
  bool retryable;
};

TEST(CmdError, AnIoErrorHandedOverAsTheSystemGaveItIsClassedByItsKind) {
  struct Row {
    int err;
    Classed want;
  };
  // On Linux EAGAIN and EWOULDBLOCK are the same number, so those two rows check one case there.
  const Row rows[] = {
      {ECONNREFUSED, {ErrorKind::Network, true}},
      {ECONNRESET, {ErrorKind::Network, true}},
      {ECONNABORTED, {ErrorKind::Network, true}},
      {ENOTCONN, {ErrorKind::Network, true}},
      {EADDRINUSE, {ErrorKind::Network, true}},
      {EADDRNOTAVAIL, {ErrorKind::Network, true}},
      {EPIPE, {ErrorKind::Network, true}},
      {EAGAIN, {ErrorKind::Network, true}},
      {EWOULDBLOCK, {ErrorKind::Network, true}},
      {ETIMEDOUT, {ErrorKind::Network, true}},
      {EINTR, {ErrorKind::Network, true}},
      {EACCES, {ErrorKind::Permission, false}},
      {EPERM, {ErrorKind::Permission, false}},
      {ENOENT, {ErrorKind::Storage, false}},
      // Unlike the refused or reset connections, these are not worth a Retry button.
      {EHOSTUNREACH, {ErrorKind::Storage, false}},
      {ENETUNREACH, {ErrorKind::Storage, false}},
      {ENETDOWN, {ErrorKind::Storage, false}},
      {ENOSPC, {ErrorKind::Storage, false}},
      {EBUSY, {ErrorKind::Storage, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.err);
    // The text passed to io_errno is not context in the sense of with_context: the error still
    // takes the classify_io path, as the expected network and permission kinds show.
    const Error io = Error::io_errno(row.err, "open clips/a.tvr");
    const CmdError e = cmd_error("sync_poll_now", io);
    EXPECT_EQ(e.kind, row.want.kind);
    EXPECT_EQ(e.retryable, row.want.retryable);
    EXPECT_EQ(e.message, io.user_message());
    EXPECT_EQ(e.detail, e.message);
    EXPECT_EQ(e.context, "sync_poll_now");
  }
  // Built from the kind directly instead of an errno. None of the three has a case of its own in
  // classify_io, so they take its default branch.
  for (const IoKind kind : {IoKind::UnexpectedEof, IoKind::InvalidData, IoKind::Other}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const CmdError e = cmd_error("x", Error::io(IoError::of(kind, "short read")));
    EXPECT_EQ(e.kind, ErrorKind::Storage);
    EXPECT_FALSE(e.retryable);
  }
}

// Adding context changes the verdict for I/O errors only. ETIMEDOUT alone is a retryable network
// error, but under "read vault.json" it becomes internal and not retryable, while NoVault under
// "open storage" stays a storage error.
TEST(CmdError, AChainIsJudgedByTheCoreFailureItHoldsAndIsInternalWithoutOne) {
  struct Row {
    const char* name;
    Error error;
    Classed want;
    std::string message;  // empty: the whole text
  };
  // Being const, it is left unchanged by with_context, so user_message() on it still gives the
  // sentence without "open storage", which is what the row expects as message.
  const Error no_vault(Case::NoVault);
  const Row rows[] = {
      {"core failure under context",
       no_vault.with_context("open storage"),
       {ErrorKind::Storage, false},
       no_vault.user_message()},
      {"retryable core failure",
       Error(Case::VaultWriteLost).with_context("add device"),
       {ErrorKind::Storage, true},
       Error(Case::VaultWriteLost).user_message()},
      {"core failure as it is",
       Error(Case::WrongPassphrase),
       {ErrorKind::Permission, false},
       "wrong passphrase"},
      // A time-out that picked up our words on the way is no longer the system's verdict.
      {"io error under context",
       Error::io_errno(ETIMEDOUT).with_context("read vault.json"),
       {ErrorKind::Internal, false},
       ""},
      {"io error under two contexts",
       Error::io_errno(EACCES).with_context("read vault.json").with_context("start sync"),
       {ErrorKind::Internal, false},
       ""},
      {"our own sentence",
       Error::message("Sync is not running."),
       {ErrorKind::Internal, false},
       ""},
      {"our own sentence under context",
       Error::message("port taken").with_context("start mesh"),
       {ErrorKind::Internal, false},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CmdError e = cmd_error("retry_start_engine", row.error);
    EXPECT_EQ(e.kind, row.want.kind);
    EXPECT_EQ(e.retryable, row.want.retryable);
    // An empty expectation marks the rows that end in cmd_msg, where message and detail are the
    // same full text.
    EXPECT_EQ(e.message, row.message.empty() ? row.error.user_message() : row.message);
    // The technical text keeps every context, outermost first.
    EXPECT_EQ(e.detail, row.error.user_message());
    // Holds for every row because none is an I/O error without context; such a row would be
    // classed by classify_io in cmd_error but not in core_error_kind.
    EXPECT_EQ(core_error_kind(row.error), row.want.kind);
  }
}

// The detail is "folder /x" alone: cmd_from_core takes it as given and does not add the error's
// own text.
TEST(CmdError, FromCoreKeepsTheCoreVerdictWithTheCallersDetail) {
  const CmdError e = cmd_from_core("join_vault", Error(Case::NoVault), "folder /x");
  EXPECT_EQ(e, (CmdError{ErrorKind::Storage, Error(Case::NoVault).user_message(), "folder /x",
                         false, "join_vault"}));
}

TEST(CmdError, TypedErrorsAreRetryableExactlyForNetworkAndServer) {
  const std::pair<ErrorKind, bool> rows[] = {
      {ErrorKind::Validation, false}, {ErrorKind::Network, true},  {ErrorKind::Server, true},
      {ErrorKind::Permission, false}, {ErrorKind::Storage, false}, {ErrorKind::Internal, false},
  };
  for (const auto& [kind, retryable] : rows) {
    SCOPED_TRACE(tolvarine_core::error::kind_name(kind));
    const CmdError e = cmd_typed("set_hotkey", kind, "Could not set it.");
    EXPECT_EQ(e.retryable, retryable);
    // cmd_typed leaves the detail empty instead of copying the message, unlike cmd_msg.
    EXPECT_EQ(e.detail, "");
    EXPECT_EQ(e.message, "Could not set it.");
  }
}

TEST(CmdError, JsonHasTheFiveKeysInOrderAndNothingElse) {
  CmdError e = cmd_text("Delete cancelled.");
  // Set before to_json so that the size check below would catch a sixth key.
  e.recorded = true;
  const auto j = e.to_json();
  ASSERT_EQ(j.size(), 5u);
  // Collected in iteration order, so comparing the vectors checks the order of the keys as well as
  // their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "message", "detail", "retryable", "context"}));
  EXPECT_EQ(j["kind"], "internal");
  EXPECT_EQ(j["context"], "command");
  EXPECT_EQ(j["detail"], "Delete cancelled.");
  // An empty detail is still written as an empty string; the key is not dropped.
  EXPECT_EQ(cmd_typed("x", ErrorKind::Validation, "m").to_json()["detail"], "");
  // Whether it was recorded is ours, not part of the value.
  EXPECT_EQ(e, cmd_text("Delete cancelled."));
}

// Three errors cover the choice of text: message and detail equal, detail empty, and the two
// different. Only the last shows that the detail wins.
TEST(CmdError, RecordingLogsAndListsTheDetailOrElseTheMessageAndMarksWhatItRecorded) {
  tolvarine_test::LogCapture log;
  tolvarine_test::FakeClock clock;
  diagnostics::RecentErrors recent(clock);

  CmdError bare = cmd_text("Choose a sync folder first.");
  // bare is not const, so this picks the overload that sets recorded.
  record(recent, bare);
  EXPECT_TRUE(bare.recorded);
  const CmdError typed = cmd_typed("set_hotkey", ErrorKind::Validation, "Already in use.");
  record(recent, typed);  // a const error is recorded all the same, just not marked

  // The newline in the pattern ties the match to the end of the line, so extra text after the
  // sentence would fail the count.
  EXPECT_EQ(log.count("error: command: Choose a sync folder first.\n"), 1u);
  EXPECT_EQ(log.count("error: set_hotkey: Already in use.\n"), 1u);
  const auto entries = recent.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].context, "command");
  EXPECT_EQ(entries[0].message, "Choose a sync folder first.");
  EXPECT_EQ(entries[1].message, "Already in use.");

  CmdError with_detail = cmd_error("open_url", Error::io_errno(ENOENT, "start xdg-open"));
  // Changed after building, because cmd_error gives an I/O error the same text in both fields and
  // the check could not tell which one was listed.
  with_detail.message = "Could not open the link.";
  record(recent, with_detail);
  EXPECT_EQ(recent.entries().back().message,
            Error::io_errno(ENOENT, "start xdg-open").user_message());
}

}  // namespace
}  // namespace tolvarine_desktop::command
