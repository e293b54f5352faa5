// The keychain layer against a real Secret Service: gnome-keyring in the private session that
// with_keyring.sh gives this binary, with Debian's secret-tool as the other program that reads
// and plants items. Keyrings that are locked or missing are met through the probe, a process
// of its own on a session bus of that kind.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "keys/device_identity.hpp"
#include "keys/keychain.hpp"
#include "support/keyring.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::keys {
namespace {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::crypto::Key;
using tolvarine_test::secret_tool_count;
using tolvarine_test::secret_tool_lookup;
using tolvarine_test::secret_tool_store;
namespace base = tolvarine_core::base;

// Hides the string_view of the same name in this namespace but holds the same text, so secret-tool
// and a default KeyringVault address the same items.
const std::string kService(keys::kService);

// Makes a well-formed stored key of any length. 31 and 32 bytes both encode to 44 characters, so a
// wrong key length shows only after decoding.
std::string b64_of(std::size_t len, std::uint8_t fill) {
  return base::base64_encode(std::vector<std::uint8_t>(len, fill));
}

// Gives each test a vault under the default service, inside the private keyring of the base
// fixture.
class Keyring : public tolvarine_test::PrivateKeyring {
 protected:
  KeyringVault vault_;
};

// Goes both ways between the vault and secret-tool, so the item attributes have to match what
// another program uses, not merely what this code reads back itself.
TEST_F(Keyring, ItemsRoundTripAndAreSharedWithSecretTool) {
  // A missing entry is a success holding no value. Callers depend on this to tell "nothing stored"
  // from a keychain that failed.
  auto missing = vault_.load("never-written");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);

  // Holds a two-byte UTF-8 character and spaces, to show that the value passes through byte for
  // byte.
  const std::string value = "p\xC3\xA4ss phrase with spaces";
  ASSERT_TRUE(vault_.save("vault-passphrase", value));
  auto back = vault_.load("vault-passphrase");
  ASSERT_TRUE(back && *back) << (back ? "absent" : back.error().user_message());
  EXPECT_EQ((*back)->view(), value);
  EXPECT_EQ(secret_tool_lookup(kService, "vault-passphrase"), value);

  ASSERT_TRUE(secret_tool_store(kService, "webdav-password", "from another program"));
  auto planted = vault_.load("webdav-password");
  ASSERT_TRUE(planted && *planted);
  EXPECT_EQ((*planted)->view(), "from another program");

  // A save over an item another program wrote replaces it; it does not add a second one.
  ASSERT_TRUE(vault_.save("webdav-password", "ours now"));
  // A lookup alone could not reveal a duplicate, so the items are counted as well.
  EXPECT_EQ(secret_tool_count(kService, "webdav-password"), 1u);
  EXPECT_EQ(secret_tool_lookup(kService, "webdav-password"), "ours now");

  vault_.remove("vault-passphrase");
  vault_.remove("vault-passphrase");  // a missing entry is no failure
  auto gone = vault_.load("vault-passphrase");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);
  EXPECT_EQ(secret_tool_lookup(kService, "vault-passphrase"), std::nullopt);

  // Another service is another set of items.
  KeyringVault other("tolvarine-other");
  auto elsewhere = other.load("webdav-password");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);
}

TEST_F(Keyring, TheVaultKeyIsStoredAsPaddedBase64AndReadBack) {
  std::array<std::uint8_t, 32> bytes{};
  // Gives 32 different bytes, from 3 up to 31 * 7 + 3 = 220, so a swapped, shifted or cut key
  // cannot compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  HealGate gate;
  // Any non-zero value would do: it lets the check below prove that store_key reset the hold-off.
  gate.next_attempt_ms = 99;
  ASSERT_TRUE(store_key(vault_, Key(bytes), gate));
  EXPECT_EQ(gate.next_attempt_ms.load(), 0u);
  // Reads the raw item through secret-tool, which pins the stored format; a matching encode and
  // decode in the same code could hide a change of format.
  EXPECT_EQ(secret_tool_lookup(kService, "vault-key"), base::base64_encode(bytes));
  auto key = load_key(vault_);
  ASSERT_TRUE(key && *key);
  EXPECT_TRUE(**key == Key(bytes));

  // Valid base64 of 31 bytes passes the decoding step and is stopped by the length check, so the
  // error is MalformedKey and not Base64.
  ASSERT_TRUE(secret_tool_store(kService, "vault-key", b64_of(31, 4)));
  auto short_key = load_key(vault_);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error(), Error(Case::MalformedKey, "stored key has wrong length"));
}

// When only the wrapped slot exists, load returns an error and not an empty value. An empty value
// would let the identity create a new key beside one that may still exist.
TEST_F(Keyring, ALoneWrappedSlotIsNeverTakenForNoIdentity) {
  tolvarine_test::TempHome home;
  struct Row {
    const char* name;
    std::string wrapped;
    std::string reason;
  };
  // "AQIDBA==" decodes to the bytes 1, 2, 3, 4, while "#" is outside the base64 alphabet. The read
  // looks only at whether decoding works, and that alone selects the reason in the message.
  const std::vector<Row> rows = {
      {"valid base64", "AQIDBA==", "this device's hardware key store is not available"},
      {"not base64", "#wrapped#", "the wrapped slot does not hold base64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(secret_tool_store(kService, "vault-device-key-hw", row.wrapped));
    diagnostics::RecentErrors recent{tolvarine_core::base::system_clock()};
    // Built anew for each row, so the second row's error comes from its own read of the slot.
    DeviceIdentity identity(IdentityContext{vault_,
                                            recent,
                                            {},
                                            tolvarine_core::base::system_clock(),
                                            tolvarine_core::base::system_random()});
    auto pair = identity.vault_device_keypair();
    ASSERT_FALSE(pair);
    EXPECT_EQ(
        pair.error().user_message(),
        "read vault device key from OS keychain: this secret is stored in a wrapped form "
        "that cannot be opened on this device right now (" +
            row.reason +
            "), so it cannot be read -- it has NOT been established that no secret is stored");
    // The failed read must leave both slots alone: no new plain key, and the wrapped text
    // unchanged.
    EXPECT_EQ(secret_tool_lookup(kService, "vault-device-key"), std::nullopt);
    EXPECT_EQ(secret_tool_lookup(kService, "vault-device-key-hw"), row.wrapped);
  }
  // Saving the plain slot retires the wrapped one.
  ASSERT_TRUE(ProtectedStore(vault_).save("vault-device-key", b64_of(32, 8)));
  // save keeps a copy of the wrapped value, deletes that slot, writes the plain one and reads it
  // back. The copy is put back only on failure, so after a success the wrapped slot stays empty.
  EXPECT_EQ(secret_tool_lookup(kService, "vault-device-key-hw"), std::nullopt);
  EXPECT_EQ(secret_tool_lookup(kService, "vault-device-key"), b64_of(32, 8));
}

// Four threads ask for a key that does not exist yet. If two of them each created one, a caller
// could keep a public key whose secret was overwritten.
TEST_F(Keyring, ThreadsOnAFreshKeyringShareOneStoredIdentity) {
  tolvarine_test::TempHome home;
  diagnostics::RecentErrors recent{tolvarine_core::base::system_clock()};
  DeviceIdentity identity(IdentityContext{vault_,
                                          recent,
                                          {},
                                          tolvarine_core::base::system_clock(),
                                          tolvarine_core::base::system_random()});
  // Sized before the threads start: each thread writes only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&, t] {
      auto pair = identity.vault_device_keypair();
      // Four identical error texts would also form a set of one; the item count and the stored
      // length below rule that out.
      seen[t] = pair ? pair->public_base64() : "error: " + pair.error().user_message();
    });
  }
  // The joins must come before seen is read, as they make each thread's write visible here.
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u) << seen[0];
  EXPECT_EQ(secret_tool_count(kService, "vault-device-key"), 1u);
  const auto stored = secret_tool_lookup(kService, "vault-device-key");
  ASSERT_TRUE(stored);
  // 32 bytes in padded base64 make 44 characters.
  EXPECT_EQ(stored->size(), 44u);
}

TEST_F(Keyring, HealthCheckPassesAndLeavesNoProbeBehind) {
  const auto health = keychain_health();
  EXPECT_TRUE(health.pass);
  EXPECT_EQ(health.detail, "read/write OK");
  // The probe deletes its item after reading it back, so a passing check leaves nothing in the
  // user's keyring.
  EXPECT_EQ(secret_tool_count(kService, "diagnostics-probe"), 0u);
}

// The diagnostics and the health summary probe at once when a page asks for both: they share the
// one probe item, so neither may find it gone or changed by the other.
TEST_F(Keyring, ProbesAtTheSameTimeAllPass) {
  // One result slot per thread. Each lambda holds a reference to its slot, which stays valid
  // because the vector is never resized and the threads are joined within the round.
  std::vector<KeychainHealth> got(6);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    // keychain_health holds a process-wide lock from the write to the delete. Without it, one
    // probe could delete the item before another's lookup, which would report "readback mismatch".
    for (auto& health : got) threads.emplace_back([&health] { health = keychain_health(); });
    for (auto& t : threads) t.join();
    for (const auto& health : got) EXPECT_EQ(health.detail, "read/write OK");
  }
  EXPECT_EQ(secret_tool_count(kService, "diagnostics-probe"), 0u);
}

// A keyring that is locked or not there at all must give a clear error: no crash, no hang, no
// secret invented or written anywhere else.
TEST(KeyringUnavailable, EveryOperationSaysWhy) {
  if (!tolvarine_test::have_program("dbus-run-session") ||
      !tolvarine_test::have_program("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus or gnome-keyring not installed (scripts/deps.sh installs them)";
  }
  const std::string probe = TVR_KEYCHAIN_PROBE;
  const std::string script = tolvarine_test::with_keyring_script();
  // The message bus's own wording, which the commands must pass on unchanged behind their context.
  const std::string no_service =
      "The name org.freedesktop.secrets was not provided by any .service files";
  const std::string locked = "the keychain is locked and was not unlocked";
  // Locks the login collection after planting an item, so the item exists but cannot be read.
  const std::string lock_after_planting =
      "printf abc | secret-tool store --label=x service tolvarine account vault-device-key && "
      "printf abc | secret-tool store --label=x service tolvarine account vault-key && "
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock "
      "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null && ";
  // One probe run: the command with its arguments, and the single line it must print.
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    std::string out;
  };
  // Contexts read from the outermost inwards. Without a service, save already fails on reading the
  // current value, before any write. In a locked but empty keyring that read finds nothing, so the
  // failure comes from the write; with a planted item the read itself fails. The planting commands
  // are chained with &&, so the probe runs only once the items exist and the keyring is locked.
  const std::vector<Row> rows = {
      {"no session bus at all",
       {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY",
        "XDG_RUNTIME_DIR=/nonexistent/tvr", probe, "identity"},
       "error: read vault device key from OS keychain: open keychain entry: Cannot autolaunch "
       "D-Bus "
       "without X11 $DISPLAY"},
      {"no service: load",
       {script, "--no-service", probe, "load", "vault-key"},
       "error: open keychain entry: " + no_service},
      {"no service: identity",
       {script, "--no-service", probe, "identity"},
       "error: read vault device key from OS keychain: open keychain entry: " + no_service},
      {"no service: save",
       {script, "--no-service", probe, "save", "vault-key", "x"},
       "error: read the current value before replacing it: open keychain entry: " + no_service},
      {"no service: health",
       {script, "--no-service", probe, "health"},
       "fail: open failed: " + no_service},
      {"locked, empty: identity cannot be stored",
       {script, "--locked", probe, "identity"},
       "error: store vault device key: write to OS keychain: Cannot create an item in a locked "
       "collection"},
      {"locked, empty: health",
       {script, "--locked", probe, "health"},
       "fail: write failed: Cannot create an item in a locked collection"},
      {"locked with an identity: never replaced",
       {script, "bash", "-c", lock_after_planting + probe + " identity"},
       "error: read vault device key from OS keychain: read from OS keychain: " + locked},
      {"locked with a key: not taken for absent",
       {script, "bash", "-c", lock_after_planting + probe + " load-key"},
       "error: read key from OS keychain: read from OS keychain: " + locked},
      {"locked with an identity: no save over it",
       {script, "bash", "-c", lock_after_planting + probe + " save vault-device-key new"},
       "error: read the current value before replacing it: read from OS keychain: " + locked},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The time limit turns a hang, such as waiting for an unlock prompt nobody will answer, into a
    // failed row.
    const auto r = tolvarine_test::run_program(row.argv, {}, std::chrono::seconds(60));
    // Every row expects exit code 1, the probe's orderly failure, so a crash does not pass as an
    // error.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Compares the complete output, so no second line and no key text can appear beside the error.
    EXPECT_EQ(r.out, row.out + "\n") << r.err;
  }
}

}  // namespace
}  // namespace tolvarine_desktop::keys
