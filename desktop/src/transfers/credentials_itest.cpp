/*
 * Checks how the file-send token and device key are stored and handed out, at two levels. The
 * first test goes through the vault functions: a stored text is read back as a key, refused with a
 * message, or reported as absent. The second goes through the in-memory slot, which is joined with
 * the account link in the settings and names the first thing that is missing.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_home.hpp"
#include "transfers/credentials.hpp"

namespace tolvarine_desktop::transfers {
namespace {

using tolvarine_core::crypto::Key;

// Fills all 32 bytes with one value, so keys made from different values compare unequal, as
// key_of(5) and key_of(2) do.
Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return Key(bytes);
}

// Well-formed base64 of n bytes, so with 31 or 33 the decoding succeeds and only the length can be
// refused.
std::string b64(std::size_t n) {
  const std::vector<std::uint8_t> bytes(n, 9);
  return tolvarine_core::base::base64_encode(bytes);
}

TEST(FilesendSecret, TheKeyIsReadAsBase64Of32BytesOrRefusedWithWhatIsWrong) {
  tolvarine_test::MemoryVault vault;
  EXPECT_EQ(*load_filesend_secret(vault), std::nullopt) << "no entry is no error";
  const std::pair<std::string, std::string> bad[] = {{b64(31), "file-send key wrong length"},
                                                     {b64(33), "file-send key wrong length"},
                                                     {"not base64!", "decode file-send key"}};
  for (const auto& [stored, why] : bad) {
    SCOPED_TRACE(stored);
    // Each round overwrites the same account entry, so the load sees this round's text alone.
    vault.put(kFilesendKeyAccount, stored);
    const auto got = load_filesend_secret(vault);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().user_message(), why);
  }
  ASSERT_TRUE(store_filesend_creds(vault, "tok-1", key_of(5)));
  EXPECT_EQ(*load_filesend_secret(vault), key_of(5));
  const auto creds = load_filesend_creds(vault);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->token.view(), "tok-1");
  delete_filesend_credentials(vault);
  EXPECT_EQ(load_filesend_creds(vault), std::nullopt);
}

TEST(FilesendSecret, TheCacheSaysWhatIsMissingBeforeAnythingIsAsked) {
  tolvarine_test::TempHome home;
  settings::SettingsStore settings(settings::AppPaths::below_home(home.home()),
                                   settings::AppConfig{});
  CredentialsSlot slot;
  EXPECT_EQ(slot.filesend_creds(settings).error().user_message(), kNoAccountLinked);
  EXPECT_EQ(slot.filesend_secret().error().user_message(), kNoDeviceKey);
  ASSERT_TRUE(settings.commit([](settings::AppConfig& c) -> tolvarine_core::Result<void> {
    c.account = settings::AccountLink{"me@example.org", "dev-1", "https://api.example.org"};
    return {};
  }));
  // With an account linked, the same call now gets one step further and reports the token as
  // missing.
  EXPECT_EQ(slot.filesend_creds(settings).error().user_message(), kNoDeviceToken);
  slot.set(FilesendCreds{tolvarine_core::base::SecretBytes(std::string_view("tok")), key_of(2)});
  const auto service = slot.filesend_creds(settings);
  ASSERT_TRUE(service);
  // The base address comes from the settings and the token from the slot; the call needs both.
  EXPECT_EQ(service->base, "https://api.example.org");
  EXPECT_EQ(service->token.view(), "tok");
  EXPECT_EQ(*slot.filesend_secret(), key_of(2));
  slot.set(std::nullopt);
  EXPECT_FALSE(slot.filesend_secret());
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
