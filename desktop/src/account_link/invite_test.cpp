#include "account_link/invite.hpp"

#include <gtest/gtest.h>

namespace tolvarine_desktop::account_link {
namespace {

// The draft as the mail program receives it, byte for byte: the address keeps its "@" where it
// is the recipient and loses it inside the body; a "+" is encoded in both.
TEST(Invite, TheDraftIsEncodedForAMailtoAddress) {
  const std::string body =
      "Hi%2C%0A%0AI%20use%20Tolvarine%20to%20send%20files%20securely%20between%20devices%2C%0A"
      "end-to-end%20encrypted.%20I%27d%20like%20to%20be%20able%20to%20send%20files%20to%20you."
      "%0A%0AGet%20it%20here%3A%20https%3A%2F%2Ftolvarine.app%2Fdownload%0A%0ASet%20up%20an%20"
      "account%20with%20this%20email%20address%20%28ann%2Bwork%40example.org%29%20and%20I%27ll"
      "%20be%0Aable%20to%20send%20you%20files.%0A%0AThanks%21";
  EXPECT_EQ(build_invite_mailto("ann+work@example.org"),
            "mailto:ann%2Bwork@example.org?subject=Let%27s%20share%20files%20with%20Tolvarine"
            "&body=" +
                body);
}

TEST(Invite, OnlyUnreservedBytesAndTheKeptOnesStay) {
  EXPECT_EQ(mailto_encode("aZ09-._~ @&=?"), "aZ09-._~%20%40%26%3D%3F");
  EXPECT_EQ(mailto_encode("a@b", "@"), "a@b");
  EXPECT_EQ(mailto_encode("\xC3\xA9\n"), "%C3%A9%0A");
}

}  // namespace
}  // namespace tolvarine_desktop::account_link
