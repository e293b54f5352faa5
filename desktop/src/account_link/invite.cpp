#include "account_link/invite.hpp"

namespace tolvarine_desktop::account_link {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string mailto_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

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
  return "mailto:" + mailto_encode(email, "@") + "?subject=" + mailto_encode(kInviteSubject) +
         "&body=" + mailto_encode(body);
}

}  // namespace tolvarine_desktop::account_link
