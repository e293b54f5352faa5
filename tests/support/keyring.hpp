// For tests that meet the real keychain. They run inside tests/support/with_keyring.sh (CTest
// does that for them): a private session bus and gnome-keyring, so nothing here ever reaches
// the user's own keyring. `secret-tool` plays the other program that reads and plants items.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tolvarine_test {

// The mode with_keyring.sh gave this process ("unlocked", "locked", "absent"), or nothing when
// it runs outside it.
std::optional<std::string> private_keyring_mode();

// The wrapper itself, to run a program against a keychain of another mode.
std::string with_keyring_script();

// What `secret-tool lookup service S account A` prints; nothing when it finds no item.
std::optional<std::string> secret_tool_lookup(const std::string& service,
                                              const std::string& account);
// `secret-tool store` of an item with just these two attributes; true on success.
bool secret_tool_store(const std::string& service, const std::string& account,
                       const std::string& value);
// How many items `secret-tool search --all` lists for these attributes.
std::size_t secret_tool_count(const std::string& service, const std::string& account);
// Deletes every item of `service`.
void secret_tool_clear_service(const std::string& service);

// Skips the test outside an unlocked private keyring, and starts and ends it with no items of
// the "tolvarine" service, so the tests of one binary run in one keyring do not meet.
class PrivateKeyring : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace tolvarine_test
