// The one value every failing front-end command answers: the class that decides where the page
// shows it, the sentence for the user, the technical text behind it, whether trying again can
// help and the command's name. Building one is pure; `record` writes the log line and the recent
// errors entry, once, where the command answers. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/expected.hpp"
#include "base/strict_json.hpp"
#include "diagnostics/recent_errors.hpp"

namespace tolvarine_desktop::app {

using tolvarine_core::Error;
using tolvarine_core::ErrorKind;

struct CmdError {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;
  std::string detail;  // empty when there is none
  bool retryable = false;
  std::string context;  // the command's name; "command" for bare text

  // {"kind", "message", "detail", "retryable", "context"}, all always present.
  tolvarine_core::base::Json to_json() const;
  bool operator==(const CmdError&) const = default;
};

template <class T>
using CmdResult = tolvarine_core::base::Expected<T, CmdError>;

// The general constructor. A core failure keeps its kind, retry advice and fixed sentence, with
// the whole text (context included) as detail; one of our own sentences (`Case::Message`) is
// internal. An I/O error that carries no context of ours is classed by what the system said.
CmdError cmd_error(std::string_view context, const Error& error);
// A kind and sentence chosen by the command; retryable for network and server.
CmdError cmd_typed(std::string_view context, ErrorKind kind, std::string message);
// Internal, not retryable, message and detail both `text`.
CmdError cmd_msg(std::string_view context, std::string text);
// A bare sentence: context "command".
CmdError cmd_text(std::string text);

// "error: <context>: <detail or message>" in the log and one entry in the recent errors.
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

}  // namespace tolvarine_desktop::app
