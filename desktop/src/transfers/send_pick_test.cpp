// A chosen entry given as an address becomes a local path only when it names this computer.
#include "transfers/send_pick.hpp"

#include <gtest/gtest.h>

namespace tolvarine_desktop::transfers {
namespace {

// A case without a path is one that must be refused. Scheme and host are compared without regard
// to case, but the path keeps its own.
TEST(FileUrl, OnlyFileUrlsOfThisComputerGiveAPath) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  // Decoding works on bytes: "%C3%A9" becomes the two bytes of one letter, and "%FF" stays as it
  // is, since making the text valid is left to pick_files_for_send().
  const Case cases[] = {
      {"file:///home/u/a.txt", "/home/u/a.txt"},
      {"file://localhost/home/u/a.txt", "/home/u/a.txt"},
      {"FILE://LocalHost/x", "/x"},
      {"file:///home/u/with%20space%25.txt", "/home/u/with space%.txt"},
      {"file:///caf%C3%A9", "/caf\xC3\xA9"},
      {"file:///raw%FF", std::string("/raw\xFF")},
      {"file://nas/share/a.txt", std::nullopt},
      {"sftp://host/a.txt", std::nullopt},
      {"smb:///a.txt", std::nullopt},
      {"file://", std::nullopt},
      {"file:///a%2", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file:///a?b", std::nullopt},
      {"file:///a#b", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = local_path_of_file_url(c.url);
    // Checked before the value is read; on a mismatch it prints the unexpected path or the error's
    // text.
    ASSERT_EQ(got.has_value(), c.path.has_value()) << (got ? *got : got.error().user_message());
    if (got) {
      EXPECT_EQ(*got, *c.path);
    }
  }
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
