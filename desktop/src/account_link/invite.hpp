// The e-mail draft that invites a person to install the application and make an account, as a
// "mailto:" address for the system's mail program. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "report/mailto.hpp"

namespace tolvarine_desktop::account_link {

inline constexpr std::string_view kInviteSubject = "Let's share files with Tolvarine";
// Where the application can be downloaded, named in the invitation.
inline constexpr std::string_view kDownloadPage = "https://tolvarine.app/download";

// Percent-encoding for mailto addresses, shared with the support e-mail draft.
using tolvarine_core::report::mailto_encode;

// "mailto:<address>?subject=<subject>&body=<body>"; the address keeps its "@".
std::string build_invite_mailto(std::string_view email);

}  // namespace tolvarine_desktop::account_link
