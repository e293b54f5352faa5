// The sentences the account screens show for what the account service answered: a login's
// outcome, a refused registration, and the service named by its host. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/records.hpp"
#include "base/error.hpp"

namespace tolvarine_desktop::account_link {

inline constexpr std::string_view kEmailInvalid = "That email looks invalid.";
inline constexpr std::string_view kNoSignupWaiting = "No sign-up is waiting for a code.";
inline constexpr std::string_view kVerified = "Verified. Linking this device...";
inline constexpr std::string_view kWrongCode =
    "That code is not right, or it has expired. Check the newest email or request a new code.";
inline constexpr std::string_view kTooManyTries =
    "Too many tries. Wait 15 minutes, then use the newest code.";
inline constexpr std::string_view kResendTooSoon =
    "A code was sent less than a minute ago. Check your inbox and spam folder.";
inline constexpr std::string_view kServerUnreachable =
    "Could not reach the server. Check your connection and try again.";

// None for a login token.
std::optional<std::string> login_outcome_message(tolvarine_core::account::LoginStatus status);
// What a failed registration tells the user; `host` names the service.
std::string friendly_register_error(const tolvarine_core::Error& error, std::string_view host);
// "Could not reach <host>. Check your connection and try again."
std::string unreachable(std::string_view host);
// The host of an address ("https://api.example.org:8443/v1" -> "api.example.org"); the
// address itself when it has none.
std::string host_of(std::string_view base);

}  // namespace tolvarine_desktop::account_link
