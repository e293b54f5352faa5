/*
 * Turns a failure into the one value a command answers, and writes such values to the log and the
 * recent errors. cmd_error picks one of three paths: an I/O error without context goes to
 * classify_io, a chain without a core failure to cmd_msg, and everything else to cmd_from_core.
 * Building a value changes nothing outside it; record has the outside effects, and its non-const
 * form hands over to the const one before it marks the error.
 */
#include "command/cmd_error.hpp"

#include "base/log.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_desktop::command {
namespace {

using tolvarine_core::Case;
using tolvarine_core::error::IoKind;

bool retryable_kind(ErrorKind kind) {
  return kind == ErrorKind::Network || kind == ErrorKind::Server;
}

CmdError classify_io(std::string_view context, const Error& error) {
  CmdError out;
  out.context = std::string(context);
  out.message = error.user_message();
  out.detail = out.message;
  // Only the network group sets retryable; permission and storage keep the false that CmdError
  // starts with.
  switch (error.io_error().kind) {
    case IoKind::ConnectionRefused:
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
    case IoKind::NotConnected:
    case IoKind::AddrInUse:
    case IoKind::AddrNotAvailable:
    case IoKind::BrokenPipe:
    case IoKind::WouldBlock:
    case IoKind::TimedOut:
    case IoKind::Interrupted:
      out.kind = ErrorKind::Network;
      out.retryable = true;
      break;
    case IoKind::PermissionDenied:
      out.kind = ErrorKind::Permission;
      break;
    default:
      out.kind = ErrorKind::Storage;
      break;
  }
  return out;
}

// Our own sentences, and I/O errors that picked up our context on the way up, are no core
// failure: nothing in them says what the user could do about it.
bool holds_core_failure(const Error& error) {
  if (error.code() == Case::Message) return false;
  if (error.code() == Case::Io) return error.context().empty();
  return true;
}

}  // namespace

tolvarine_core::base::Json CmdError::to_json() const {
  tolvarine_core::base::Json j = tolvarine_core::base::Json::object();
  j["kind"] = std::string(tolvarine_core::error::kind_name(kind));
  j["message"] = message;
  j["detail"] = detail;
  j["retryable"] = retryable;
  j["context"] = context;
  return j;
}

// An I/O error without context counts as a core failure here, so it answers with its own kind()
// and does not pass through classify_io.
ErrorKind core_error_kind(const ChainedError& error) {
  return holds_core_failure(error) ? error.kind() : ErrorKind::Internal;
}

CmdError cmd_error(std::string_view context, const ChainedError& error) {
  // Must come first: holds_core_failure is also true for an I/O error without context, which would
  // otherwise reach cmd_from_core and never be classed by its I/O kind.
  if (error.code() == Case::Io && error.context().empty()) return classify_io(context, error);
  if (!holds_core_failure(error)) return cmd_msg(context, error.user_message());
  return cmd_from_core(context, error, error.user_message());
}

CmdError cmd_from_core(std::string_view context, const Error& error, std::string detail) {
  CmdError out;
  out.kind = error.kind();
  out.retryable = error.retryable();
  out.message = error.bare_message();
  out.detail = std::move(detail);
  out.context = std::string(context);
  return out;
}

CmdError cmd_typed(std::string_view context, ErrorKind kind, std::string message) {
  return CmdError{kind, std::move(message), {}, retryable_kind(kind), std::string(context), false};
}

CmdError cmd_msg(std::string_view context, std::string text) {
  // Copied before text is moved from below, so that message and detail both hold it.
  std::string detail = text;
  return CmdError{
      ErrorKind::Internal, std::move(text), std::move(detail), false, std::string(context), false};
}

CmdError cmd_text(std::string text) {
  return cmd_msg("command", std::move(text));
}

void record(diagnostics::RecentErrors& recent, CmdError& error) {
  // The cast selects the const overload; without it this function would call itself without end.
  record(recent, static_cast<const CmdError&>(error));
  error.recorded = true;
}

void record(diagnostics::RecentErrors& recent, const CmdError& error) {
  const std::string& text = error.detail.empty() ? error.message : error.detail;
  tolvarine_core::base::log::log("error: " + error.context + ": " + text);
  recent.record_error(error.context, text);
}

}  // namespace tolvarine_desktop::command
