#include "vault/legacy_vault.hpp"

#include <gtest/gtest.h>

#include "vault/join.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_core::vault {
namespace {

// A format-2 vault at the lowest costs the floors allow, so that each unlock stays quick.
VaultFile legacy_vault(std::string_view passphrase) {
  VaultFile v;
  v.vault_id = "legacy";
  v.salt.fill(0x42);
  v.m_cost = crypto::kMinMCost;
  v.t_cost = crypto::kMinTCost;
  v.parallelism = 1;
  auto key = crypto::derive_key(passphrase, v.salt, {v.m_cost, v.t_cost, v.parallelism});
  EXPECT_TRUE(key);
  v.check_value = crypto::check_value(*key);
  return v;
}

TEST(LegacyVault, UnlocksWithTheRightPassphraseOnly) {
  const VaultFile v = legacy_vault("shared secret");
  auto key = unlock(v, "shared secret");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(crypto::check_value(*key), v.check_value);

  // Another device rebuilding the file from its join code gets the same key.
  const VaultFile rebuilt = join::from_vault_file(v).to_vault_file();
  auto again = unlock(rebuilt, "shared secret");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *key);

  for (const char* wrong : {"", "shared secret ", "Shared secret"}) {
    SCOPED_TRACE(wrong);
    auto r = unlock(v, wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(Case::WrongPassphrase));
  }
}

TEST(LegacyVault, RefusesBeforeDerivingAKey) {
  VaultFile other = legacy_vault("shared secret");
  other.v = 3;
  EXPECT_EQ(unlock(other, "shared secret").error(), Error::unsupported_version(3));

  VaultFile weak = legacy_vault("shared secret");
  weak.m_cost = crypto::kMinMCost - 1;
  EXPECT_EQ(unlock(weak, "shared secret").error().code(), Case::WeakKdfParams);
  weak = legacy_vault("shared secret");
  weak.parallelism = 0;
  EXPECT_EQ(unlock(weak, "shared secret").error().code(), Case::WeakKdfParams);
}

// vault.json and join codes are written by whoever reaches the medium or sends the code: costs
// over the ceilings must be refused by name before any hashing (4 TiB could not be allocated).
TEST(LegacyVault, CostsAboveTheCeilingsAreRefusedFromFileAndJoinCode) {
  struct Row {
    const char* name;
    void (*edit)(VaultFile&);
    const char* detail;
  };
  const Row rows[] = {
      {"memory", [](VaultFile& v) { v.m_cost = 0xFFFFFFFFu; },
       "kdf parameters above the allowed maximum (m_cost 4294967295 KiB > 1048576)"},
      {"lanes", [](VaultFile& v) { v.parallelism = 65; },
       "kdf parameters above the allowed maximum (parallelism 65 > 64)"},
  };
  const VaultFile good = legacy_vault("shared secret");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VaultFile hostile = good;
    row.edit(hostile);
    const Error want(Case::Kdf, row.detail);

    auto read = read_vault_v2(write_vault(hostile));
    ASSERT_TRUE(read) << read.error();
    auto from_file = unlock(*read, "shared secret");
    ASSERT_FALSE(from_file);
    EXPECT_EQ(from_file.error(), want);

    auto bundle = join::decode(join::from_vault_file(hostile).encode());
    ASSERT_TRUE(bundle) << bundle.error();
    auto from_code = unlock(bundle->to_vault_file(), "shared secret");
    ASSERT_FALSE(from_code);
    EXPECT_EQ(from_code.error(), want);
  }
}

}  // namespace
}  // namespace tolvarine_core::vault
