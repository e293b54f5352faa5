/*
 * Checks the address rule and the storing of WebDAV settings purely in memory, with a MemoryVault
 * in place of the keychain. One table ties addresses to the exact sentence the user sees, and a
 * second one shows how the sentences differ when the address goes through check and store. The
 * remaining tests cover the order of work: nothing is touched before the check passes, and the
 * settings change only after the keychain has accepted the password.
 */
#include "sync_control/webdav_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/medium.hpp"
#include "support/memory_vault.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

using tolvarine_core::Case;
using tolvarine_test::MemoryVault;

// An empty `problem` means the address is accepted.
struct AddressRow {
  const char* address;
  std::optional<std::string_view> problem;
};

TEST(WebdavSettings, AddressRule) {
  const std::vector<AddressRow> rows = {
      {"https://dav.example.org/remote.php/dav", std::nullopt},
      {"  https://dav.example.org  ", std::nullopt},
      {"https://x", std::nullopt},
      {"https://[2001:db8::1]:8443/dav", std::nullopt},
      {"http://127.0.0.1:8080/dav", std::nullopt},
      {"http://127.0.0.2/", std::nullopt},
      {"http://127.255.255.255", std::nullopt},
      {"http://[::1]:8080/dav", std::nullopt},
      {"http://[0:0:0:0:0:0:0:1]/", std::nullopt},
      {"http://LOCALHOST/dav", std::nullopt},
      {"http://localhost:8080", std::nullopt},
      {"", kEnterAddress},
      {" \t\n", kEnterAddress},
      {"dav.example.org/remote.php", kNoScheme},
      {"https:/dav.example.org", kNoScheme},
      {"https://", kNoHost},
      {"https://user@", kNoHost},
      {"http://ann:secret@/dav", kNoHost},
      {"https://:8443/dav", kNoHost},
      {"https:///dav", kNoHost},
      {"https://[]:443", kNoHost},
      {"http://192.168.1.5/dav", kClearText},
      {"http://nas.local:5005", kClearText},
      {"http://128.0.0.1", kClearText},
      {"http://127.1", kClearText},
      {"http://localhost.example.org", kClearText},
      {"http://[::ffff:127.0.0.1]/", kClearText},
      {"http://[::2]/", kClearText},
      {"ftp://dav.example.org", kOtherScheme},
      {"HTTPS://dav.example.org", kOtherScheme},
      {"Http://localhost", kOtherScheme},
      {"webdav://dav.example.org", kOtherScheme},
      // Addresses are joined with request paths, so these would reach somewhere else.
      {"https://ann@dav.example.org/dav", kAddressExtras},
      {"https://ann:pw@dav.example.org", kAddressExtras},
      {"http://ann@localhost/", kAddressExtras},
      {"https://dav.example.org/dav?x=1", kAddressExtras},
      {"https://dav.example.org/dav#top", kAddressExtras},
      {"https://dav.example.org/files/a@b", kAddressExtras},
      {"https://dav.example.org?", kAddressExtras},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    const auto problem = webdav_url_problem(row.address);
    // The expected view is turned into a string so that both sides have the same type; an accepted
    // address must give nothing at all, not an empty sentence.
    EXPECT_EQ(problem, row.problem ? std::optional<std::string>(*row.problem) : std::nullopt);
  }
}

TEST(WebdavSettings, StoreChecksBeforeItWritesAnything) {
  struct Row {
    const char* url;
    std::string_view message;
  };
  const std::vector<Row> rows = {
      {"", kUrlRequired},
      {"   ", kUrlRequired},
      {"dav.example.org", kUrlPrefix},
      {"HTTPS://dav.example.org", kUrlPrefix},
      {"ftp://dav.example.org", kUrlPrefix},
      {"https:/dav.example.org", kUrlPrefix},
      {"http://192.168.1.5/dav", kClearText},
      {"https://", kNoHost},
      {"https://ann@dav.example.org", kAddressExtras},
      {"https://dav.example.org/?a", kAddressExtras},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // Each row gets its own vault, so the list of calls checked at the end belongs to this address
    // alone.
    MemoryVault vault;
    settings::AppConfig config;
    config.webdav_url = "https://old.example.org";
    config.webdav_user = "old";
    const settings::AppConfig before = config;

    auto checked = check_webdav_credentials(row.url);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), Case::Message);
    EXPECT_EQ(checked.error().user_message(), row.message);

    auto stored = store_webdav_credentials(config, row.url, "ann", "pw", vault);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().user_message(), row.message);
    EXPECT_EQ(config, before);
    // No call at all may have reached the vault, not even one that left its contents unchanged.
    EXPECT_TRUE(vault.calls().empty());
  }
}

// Spaces can be part of a password, so it has to come back exactly as entered, while the address
// and user name lose theirs.
TEST(WebdavSettings, StoreTrimsTheFieldsButNotThePassword) {
  MemoryVault vault;
  settings::AppConfig config;
  ASSERT_TRUE(check_webdav_credentials("  https://dav.example.org/dav \n"));
  auto stored = store_webdav_credentials(config, "  https://dav.example.org/dav \n", "\t ann ",
                                         "  two spaces each side  ", vault);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(config.webdav_url, "https://dav.example.org/dav");
  EXPECT_EQ(config.webdav_user, "ann");
  EXPECT_EQ(vault.stored(keys::kWebdavPasswordAccount), "  two spaces each side  ");
}

// The password goes to the keychain before the fields are changed. The other order would leave the
// new address in `config` with no matching password when the keychain refuses.
TEST(WebdavSettings, AKeychainFailureLeavesTheSettingsAlone) {
  MemoryVault vault;
  vault.set_locked(true);
  settings::AppConfig config;
  config.webdav_url = "https://old.example.org";
  const settings::AppConfig before = config;
  auto stored = store_webdav_credentials(config, "https://new.example.org", "ann", "pw", vault);
  ASSERT_FALSE(stored);
  // Only part of the message is compared, so the keychain's text may have other words around it.
  EXPECT_NE(stored.error().user_message().find(MemoryVault::kLockedText), std::string::npos);
  EXPECT_EQ(config, before);
}

}  // namespace
}  // namespace tolvarine_desktop::sync_control
