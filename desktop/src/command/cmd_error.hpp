// The one value every failing front-end command answers: the class that decides where the page
// shows it, the sentence for the user, the technical text behind it, whether trying again can
// help and the command's name. Building one is pure. `record` writes the log line and the recent
// errors entry; the router records every error it answers that is not marked recorded yet, so
// each failure a user sees is recorded exactly once, whoever built it. A command that records its
// own (to keep a failure that repeats on every poll to one line) gets it marked by `record`, or
// marks a repeat `recorded` without recording it. Any thread.
//
// The chained form of a failure is our `Error` with context: the caller's words over one cause.
// The cause is a core failure (its kind, retry advice and fixed sentence hold), unless it is one
// of our own sentences (`Case::Message`) or an I/O error that picked up context on its way: those
// carry no core failure, so they are internal and not retryable. Only an I/O error handed over
// as the system gave it is classed by what the system said.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/expected.hpp"
#include "base/json_fwd.hpp"
#include "diagnostics/recent_errors.hpp"

namespace tolvarine_desktop::command {

using tolvarine_core::Error;
using tolvarine_core::ErrorKind;

struct CmdError {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;
  std::string detail;  // empty when there is none
  bool retryable = false;
  std::string context;    // the command's name; "command" for bare text
  bool recorded = false;  // logged and listed already; not part of the value the page gets

  // {"kind", "message", "detail", "retryable", "context"}, all always present.
  tolvarine_core::base::Json to_json() const;
  bool operator==(const CmdError& other) const {
    return kind == other.kind && message == other.message && detail == other.detail &&
           retryable == other.retryable && context == other.context;
  }
};

template <class T>
using CmdResult = tolvarine_core::base::Expected<T, CmdError>;

// A desktop operation's failure: an `Error`, with the context its callers added.
using ChainedError = Error;

// The kind of the core failure inside `error`; internal when it holds none. Builds nothing.
ErrorKind core_error_kind(const ChainedError& error);

// The general constructor. A core failure keeps its kind, retry advice and fixed sentence, with
// the whole text (context included) as detail: our contexts are short phrases, and the
// outermost one alone would tell the reader nothing. A chain without a core failure is internal,
// its whole text both message and detail. An I/O error without context is classed by its kind:
// refused, reset, aborted, not connected, address in use or not available, broken pipe, would
// block, timed out and interrupted are retryable network errors; denied permission is
// permission; every other kind (host or network unreachable included) is storage.
CmdError cmd_error(std::string_view context, const ChainedError& error);
// A core failure's kind, retry advice and sentence with the caller's detail.
CmdError cmd_from_core(std::string_view context, const Error& error, std::string detail);
// A kind and sentence chosen by the command; retryable for network and server.
CmdError cmd_typed(std::string_view context, ErrorKind kind, std::string message);
// Internal, not retryable, message and detail both `text`.
CmdError cmd_msg(std::string_view context, std::string text);
// A bare sentence: context "command".
CmdError cmd_text(std::string text);

// "error: <context>: <detail or message>" in the log and one entry in the recent errors. The
// first form also marks `error` recorded.
void record(diagnostics::RecentErrors& recent, CmdError& error);
void record(diagnostics::RecentErrors& recent, const CmdError& error);

// Failure of a `Result` as the command's answer.
template <class T>
CmdResult<T> as_command(std::string_view context, tolvarine_core::Result<T> result) {
  if (!result) return tolvarine_core::base::Unexpected(cmd_error(context, result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace tolvarine_desktop::command
