/*
 * Turns the account service's answers into sentences for the user and cuts the host out of an
 * address. A registration error is sorted by its kind first and by its text second, and some kinds
 * end in the unreachable sentence, which needs the host from the caller.
 */
#include "account_link/texts.hpp"

#include <fmt/format.h>

namespace tolvarine_desktop::account_link {

using tolvarine_core::Case;
using tolvarine_core::account::LoginStatus;

std::optional<std::string> login_outcome_message(LoginStatus status) {
  switch (status) {
    case LoginStatus::Ok:
      return std::nullopt;
    case LoginStatus::Unverified:
      return "Check your email and click the verification link, then try again.";
    case LoginStatus::BadCredentials:
      return "Check your email and password.";
    case LoginStatus::Suspended:
      return "This account has been suspended. Contact support.";
    case LoginStatus::RateLimited:
      return "Please wait a moment and try again.";
  }
  // Reached by a status value without a case above. With no default label, compilers can warn when
  // a new status is left out.
  return "Check your email and password.";
}

std::string friendly_register_error(const tolvarine_core::Error& error, std::string_view host) {
  if (error.code() == Case::ApiRejected) return error.api_message();
  // A rejection carries its own sentence and is shown as it is; what is neither that nor Api, a
  // Json error for one, is told as unreachable.
  if (error.code() != Case::Api) return unreachable(host);
  const std::string& code = error.text();
  if (code == "rate_limited") return "Please wait a moment and try again.";
  if (code == "invalid_email") return "That email looks invalid.";
  if (code == "weak_password") {
    return "Use 10 or more characters with upper and lowercase letters, a number and a symbol, "
           "and avoid common passwords.";
  }
  // A failed connection is an `Api` error too: its text is the client's, not a code.
  return "Could not create the account. Please try again.";
}

std::string unreachable(std::string_view host) {
  return fmt::format("Could not reach {}. Check your connection and try again.", host);
}

std::string host_of(std::string_view base) {
  std::string_view rest = base;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 address has colons of its own, so it must leave before the port is cut:
  // "[::1]:80" gives "[::1]".
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return std::string(close == std::string_view::npos ? rest : rest.substr(0, close + 1));
  }
  rest = rest.substr(0, rest.find(':'));
  return rest.empty() ? std::string(base) : std::string(rest);
}

}  // namespace tolvarine_desktop::account_link
