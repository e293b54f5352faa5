/*
 * Writes the invitation as plain text and then encodes it into a mailto address.
 */
#include "account_link/invite.hpp"

namespace tolvarine_desktop::account_link {

std::string build_invite_mailto(std::string_view email) {
  std::string body;
  body += "Hi,\n";
  body += "\n";
  body += "I use Tolvarine to send files securely between devices,\n";
  body += "end-to-end encrypted. I'd like to be able to send files to you.\n";
  body += "\n";
  body += "Get it here: " + std::string(kDownloadPage) + "\n";
  body += "\n";
  body += "Set up an account with this email address (" + std::string(email) + ") and I'll be\n";
  body += "able to send you files.\n";
  body += "\n";
  body += "Thanks!";
  // Encoded after assembly, so line breaks become %0A. The "@" is kept for the recipient alone;
  // inside the body it becomes %40.
  return "mailto:" + mailto_encode(email, "@") + "?subject=" + mailto_encode(kInviteSubject) +
         "&body=" + mailto_encode(body);
}

}  // namespace tolvarine_desktop::account_link
