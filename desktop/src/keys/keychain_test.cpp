// The protected store and the typed key operations over an in-memory keychain that fails on cue.
#include "keys/keychain.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"

namespace tolvarine_desktop::keys {
namespace {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::crypto::Key;
using tolvarine_test::LogCapture;
using tolvarine_test::MemoryVault;
namespace base = tolvarine_core::base;

using Slots = std::map<std::string, std::string, std::less<>>;

// The expected texts are spelled out here, so a reworded message in the store fails these tests.
// Both serve as the bracketed reason, in the read error as well as in the logged warning.
const std::string kNoHardware = "this device's hardware key store is not available";
const std::string kNotBase64 = "the wrapped slot does not hold base64";

// The closing clause is part of what is tested: a wrap that cannot be opened must come back as an
// error and not be mistaken for an absent secret.
std::string wrapped_form_error(const std::string& reason) {
  return "this secret is stored in a wrapped form that cannot be opened on this device right now "
         "(" +
         reason + "), so it cannot be read -- it has NOT been established that no secret is stored";
}

std::string b64(std::vector<std::uint8_t> bytes) {
  return base::base64_encode(bytes);
}

// 32 bytes encode to 44 characters, the last one "=". Another `len` gives valid base64 of a key
// with the wrong size.
std::string key_text(std::uint8_t fill, std::size_t len = 32) {
  return b64(std::vector<std::uint8_t>(len, fill));
}

Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return Key(bytes);
}

// The ASSERT leaves this helper before `r.error()` is touched on a successful result; it does not
// end the calling test.
void expect_fails_with(const Result<ReadThrough>& r, const std::string& text) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(Case::Platform, text));
}

TEST(ProtectedStore, ReadThroughTellsEveryStateApart) {
  struct Row {
    const char* name;
    Slots slots;
    bool locked;
    ReadThroughKind kind;  // when no error
    std::string value;
    std::string error;  // Platform text, empty: none
  };
  // Account "a" keeps its plain value in slot "a" and its wrapped one in "a-hw". The single byte 7
  // still yields the hardware reason, so reading a lone wrap checks that it is base64 but does not
  // judge its bytes. "a-hwx" shows that a slot name must match whole, not just by its beginning.
  const std::vector<Row> rows = {
      {"nothing at all", {}, false, ReadThroughKind::NothingStored, "", ""},
      {"plain only", {{"a", "secret"}}, false, ReadThroughKind::Plain, "secret", ""},
      {"plain beside a wrap",
       {{"a", "secret"}, {"a-hw", b64({1, 2, 9})}},
       false,
       ReadThroughKind::PlainBesideUnopenableWrap,
       "secret",
       ""},
      {"plain beside a wrap that is no base64",
       {{"a", "secret"}, {"a-hw", "%%"}},
       false,
       ReadThroughKind::PlainBesideUnopenableWrap,
       "secret",
       ""},
      {"lone wrap", {{"a-hw", b64({1, 2, 9})}}, false, {}, "", wrapped_form_error(kNoHardware)},
      {"lone wrap of any bytes",
       {{"a-hw", b64({7})}},
       false,
       {},
       "",
       wrapped_form_error(kNoHardware)},
      {"lone wrap that is no base64",
       {{"a-hw", "not base64!"}},
       false,
       {},
       "",
       wrapped_form_error(kNotBase64)},
      {"other accounts do not count",
       {{"b", "x"}, {"a-hwx", "y"}},
       false,
       ReadThroughKind::NothingStored,
       "",
       ""},
      {"locked", {{"a", "secret"}}, true, {}, "", MemoryVault::kLockedText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryVault vault;
    for (const auto& [k, v] : row.slots) vault.put(k, v);
    vault.set_locked(row.locked);
    ProtectedStore store(vault);
    auto read = store.read_through("a");
    auto loaded = store.load("a");
    // `load` has to pass on the same error as `read_through`; an empty result here would tell the
    // caller that nothing is stored.
    if (!row.error.empty()) {
      expect_fails_with(read, row.error);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), read.error());
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->kind, row.kind);
    EXPECT_EQ(read->value.view(), row.value);
    ASSERT_TRUE(loaded) << loaded.error();
    // `load` gives less detail than `read_through`: nothing stored becomes a success holding no
    // value, and both plain kinds become just the value, whether or not a wrap lies beside it.
    if (row.kind == ReadThroughKind::NothingStored) {
      EXPECT_FALSE(*loaded);
    } else {
      ASSERT_TRUE(*loaded);
      EXPECT_EQ((*loaded)->view(), row.value);
    }
    // Reading changes nothing.
    EXPECT_EQ(vault.slots(), row.slots);
  }
}

// Each call below makes a new ProtectedStore over the same vault, so the record of what was
// already logged has to outlast the store object and belong to the vault.
TEST(ProtectedStore, AnUnopenableWrapIsLoggedOncePerAccount) {
  LogCapture logs;
  MemoryVault vault;
  vault.put("vault-device-key-hw", b64({1, 2, 3}));
  vault.put("vault-key-hw", "%%");
  vault.put("vault-key", "plain");
  for (int i = 0; i < 3; ++i) {
    // A lone wrap fails the load, while a plain value beside a bad wrap still loads. Both cases
    // log the wrap, so six loads must leave two warnings, one for each account.
    EXPECT_FALSE(ProtectedStore(vault).load("vault-device-key"));
    EXPECT_TRUE(ProtectedStore(vault).load("vault-key"));
  }
  EXPECT_EQ(logs.count("warn: keyguard: the wrapped copy of vault-device-key could not be opened "
                       "(this device's hardware key store is not available)"),
            1u);
  EXPECT_EQ(logs.count("warn: keyguard: the wrapped copy of vault-key could not be opened (the "
                       "wrapped slot does not hold base64)"),
            1u);
  // Another vault object is another life: it tells again.
  MemoryVault other;
  other.put("vault-device-key-hw", b64({1, 2, 3}));
  EXPECT_FALSE(ProtectedStore(other).load("vault-device-key"));
  // The same capture is still running: one warning from the first vault and one from the second
  // make two.
  EXPECT_EQ(logs.count("the wrapped copy of vault-device-key could not be opened"), 2u);
}

// The wrapped slot has to go once the new plain value is proved, or a stale secret would stay
// beside it. A value that reads back at once is written a single time, with no warning about a
// retry.
TEST(ProtectedStore, SaveProvesTheValueAndDropsTheWrappedSlot) {
  LogCapture logs;
  MemoryVault vault;
  vault.put("a", "old");
  vault.put("a-hw", b64({1, 2, 3}));
  ASSERT_TRUE(ProtectedStore(vault).save("a", "new"));
  EXPECT_EQ(vault.slots(), (Slots{{"a", "new"}}));
  EXPECT_EQ(vault.saves_of("a", "new"), 1u);
  EXPECT_EQ(logs.count("did not read back"), 0u);
}

// Whatever goes wrong, the keychain afterwards holds what was asked or what it held before,
// never a third thing, and the caller hears of the failure.
TEST(ProtectedStore, AFailedSaveLeavesTheKeychainAsItWas) {
  const std::string kMismatch = "this secret did not read back as written after two attempts";
  struct Row {
    const char* name;
    Slots before;
    bool write_fails;    // the plain write is refused
    bool reads_garbled;  // the keychain hands back something else for "new"
    Error error;
  };
  // The rows pair two kinds of failure with different starting slots. A refused write never puts
  // "new" in place; a garbled read comes after the write, so there the store has to undo what it
  // wrote.
  const std::vector<Row> rows = {
      {"write refused, nothing before",
       {},
       true,
       false,
       Error(Case::Platform, MemoryVault::kInjectedText)},
      {"write refused, old value and wrap",
       {{"a", "old"}, {"a-hw", b64({1, 1, 5})}},
       true,
       false,
       Error(Case::Platform, MemoryVault::kInjectedText)},
      {"write refused, lone wrap",
       {{"a-hw", b64({1, 1, 5})}},
       true,
       false,
       Error(Case::Platform, MemoryVault::kInjectedText)},
      {"reads back garbled, nothing before", {}, false, true, Error(Case::Platform, kMismatch)},
      {"reads back garbled, old value",
       {{"a", "old"}},
       false,
       true,
       Error(Case::Platform, kMismatch)},
      {"reads back garbled, old value and wrap",
       {{"a", "old"}, {"a-hw", b64({1, 2, 5})}},
       false,
       true,
       Error(Case::Platform, kMismatch)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture logs;
    MemoryVault vault;
    for (const auto& [k, v] : row.before) vault.put(k, v);
    if (row.write_fails) vault.fail_saves_of("a");
    if (row.reads_garbled) {
      // The filter alters reads of "new" alone. "old" still reads true, both when the store looks
      // up the current value and when it is back in place.
      vault.set_read_filter([](std::string_view, const std::string& stored) {
        return stored == "new" ? std::string("something else") : stored;
      });
    }
    auto saved = ProtectedStore(vault).save("a", "new");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), row.error);
    // With nothing before, the slot written as "new" must be gone again; with "old" before, that
    // value must be back. A wrap from before must also still be there, since the new value was
    // never proved.
    EXPECT_EQ(vault.slots(), row.before);
    if (row.reads_garbled) {
      // Two writes of "new" are the first attempt and one retry, and the one warning belongs to
      // the step between them. After the second mismatch the save gives up.
      EXPECT_EQ(vault.saves_of("a", "new"), 2u);
      EXPECT_EQ(logs.count("warn: keyguard: a saved secret did not read back as written; writing "
                           "it again"),
                1u);
    }
  }
}

// Fail each keychain call of a save in turn: every run ends done or untouched.
TEST(ProtectedStore, EveryFailingCallLeavesTheSaveDoneOrUndone) {
  // The four starting states are every mix of plain slot present or absent and wrapped slot
  // present or absent.
  for (const Slots& before :
       {Slots{}, Slots{{"a", "old"}}, Slots{{"a", "old"}, {"a-hw", b64({1, 2, 5})}},
        Slots{{"a-hw", b64({1, 2, 5})}}}) {
    // A run without failures counts the keychain calls a save makes from this state, so the loop
    // below covers them all even when the save's steps change.
    MemoryVault probe;
    for (const auto& [k, v] : before) probe.put(k, v);
    ASSERT_TRUE(ProtectedStore(probe).save("a", "new"));
    const std::size_t calls = probe.counted_calls();
    for (std::size_t k = 1; k <= calls; ++k) {
      SCOPED_TRACE(testing::Message()
                   << before.size() << " slots before, call " << k << " of " << calls);
      MemoryVault vault;
      for (const auto& [name, v] : before) vault.put(name, v);
      vault.fail_call(k);
      auto saved = ProtectedStore(vault).save("a", "new");
      // The test does not fix which calls are fatal, only that result and slots agree. Success
      // means the new value alone, with the wrap gone; an error means exactly the earlier slots.
      if (saved) {
        EXPECT_EQ(vault.slots(), (Slots{{"a", "new"}}));
      } else {
        EXPECT_EQ(vault.slots(), before);
      }
    }
  }
}

// The first keychain call of a save reads the current value. If that fails, there would be nothing
// known to put back after a bad write, so the save must stop before it writes.
TEST(ProtectedStore, ReadBeforeWritingFailsTheSaveWithNothingWritten) {
  MemoryVault vault;
  vault.put("a", "old");
  vault.fail_call(1);
  auto saved = ProtectedStore(vault).save("a", "new");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().context(), "read the current value before replacing it");
  EXPECT_EQ(vault.saves_of("a", "new"), 0u);
  EXPECT_EQ(vault.stored("a"), "old");
}

// The wrapped slot holds "y", which is no base64: removal drops the slot without needing to open
// it. The neighbouring account "b" must survive.
TEST(ProtectedStore, RemoveDropsBothSlotsAndIgnoresALockedKeychain) {
  MemoryVault vault;
  vault.put("a", "x");
  vault.put("a-hw", "y");
  vault.put("b", "z");
  ProtectedStore(vault).remove("a");
  EXPECT_EQ(vault.slots(), (Slots{{"b", "z"}}));
  vault.set_locked(true);
  ProtectedStore(vault).remove("b");  // never fails
}

TEST(KeychainKeys, LoadKeyReadsOnlyAWellFormedKey) {
  // The damaged rows below are cut from this 44-character text; its first 43 characters lack
  // nothing but the padding.
  const std::string valid = key_text(0x5A);
  struct Row {
    const char* name;
    Slots slots;
    bool locked;
    std::optional<Error> error;
    std::string context;
  };
  // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the length has to be checked after
  // decoding. Empty text decodes to zero bytes and is a malformed key, not an absent one. The
  // context names the step that failed; a wrong length carries none.
  const std::vector<Row> rows = {
      {"absent", {}, false, std::nullopt, ""},
      {"well formed", {{"vault-key", valid}}, false, std::nullopt, ""},
      {"31 bytes",
       {{"vault-key", key_text(1, 31)}},
       false,
       Error(Case::MalformedKey, "stored key has wrong length"),
       ""},
      {"33 bytes",
       {{"vault-key", key_text(1, 33)}},
       false,
       Error(Case::MalformedKey, "stored key has wrong length"),
       ""},
      {"empty text",
       {{"vault-key", ""}},
       false,
       Error(Case::MalformedKey, "stored key has wrong length"),
       ""},
      // The decoder's own reason names the bad character and where it is: none of it may
      // reach the message.
      {"character outside the alphabet",
       {{"vault-key", valid.substr(0, 20) + "!" + valid.substr(21)}},
       false,
       Error(Case::Base64, "not standard base64 with padding"),
       "decode stored key"},
      {"url-safe alphabet",
       {{"vault-key", "-_" + valid.substr(2)}},
       false,
       Error(Case::Base64, "not standard base64 with padding"),
       "decode stored key"},
      {"padding missing",
       {{"vault-key", valid.substr(0, 43)}},
       false,
       Error(Case::Base64, "not standard base64 with padding"),
       "decode stored key"},
      {"lone wrapped slot",
       {{"vault-key-hw", b64({1, 2, 3})}},
       false,
       Error(Case::Platform, wrapped_form_error(kNoHardware)),
       "read key from OS keychain"},
      {"locked",
       {{"vault-key", valid}},
       true,
       Error(Case::Platform, MemoryVault::kLockedText),
       "read key from OS keychain"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryVault vault;
    for (const auto& [k, v] : row.slots) vault.put(k, v);
    vault.set_locked(row.locked);
    auto key = load_key(vault);
    if (row.error) {
      ASSERT_FALSE(key);
      // Message, code and context are compared apart. The exact match on the bare message is what
      // keeps the decoder's details about the stored text out of it.
      EXPECT_EQ(key.error().bare_message(), row.error->bare_message());
      EXPECT_EQ(key.error().code(), row.error->code());
      EXPECT_EQ(key.error().context(), row.context);
      continue;
    }
    ASSERT_TRUE(key) << key.error();
    // An absent key is a success holding nothing, so the caller can tell "no key yet" from "a key
    // that cannot be read".
    if (row.slots.empty()) {
      EXPECT_FALSE(*key);
    } else {
      ASSERT_TRUE(*key);
      EXPECT_TRUE(**key == key_of(0x5A));
    }
  }
}

// A stored key replaces any wrap and sets the hold-off to 0, so 12345 must vanish. When the write
// is refused, 777 must stay and the earlier key must remain in the slot.
TEST(KeychainKeys, StoreKeyRoundTripsAndClearsTheHealHoldOffOnlyOnSuccess) {
  MemoryVault vault;
  vault.put("vault-key-hw", b64({1, 2, 3}));
  HealGate gate;
  gate.next_attempt_ms = 12345;
  ASSERT_TRUE(store_key(vault, key_of(0x33), gate));
  EXPECT_EQ(gate.next_attempt_ms.load(), 0u);
  EXPECT_EQ(vault.slots(), (Slots{{"vault-key", key_text(0x33)}}));
  auto back = load_key(vault);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(**back == key_of(0x33));

  gate.next_attempt_ms = 777;
  vault.fail_saves_of("vault-key");
  auto failed = store_key(vault, key_of(0x44), gate);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().context(), "store key in OS keychain");
  EXPECT_EQ(gate.next_attempt_ms.load(), 777u);
  EXPECT_EQ(vault.stored("vault-key"), key_text(0x33));
}

// Unlike a key, the passphrase is kept as plain text with no base64 around it, so the multi-byte
// UTF-8 character at its end must come back byte for byte. The user message joins context and
// reason with a colon.
TEST(KeychainKeys, LoadPassphraseGivesTheTextAsTyped) {
  MemoryVault vault;
  auto none = load_passphrase(vault);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  vault.put("vault-passphrase", "correct horse \xE2\x9C\x93");
  auto some = load_passphrase(vault);
  ASSERT_TRUE(some && *some);
  EXPECT_EQ(**some, "correct horse \xE2\x9C\x93");
  vault.set_locked(true);
  auto failed = load_passphrase(vault);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().user_message(),
            std::string("read passphrase from OS keychain: ") + MemoryVault::kLockedText);
}

TEST(KeyProtection, EachSecretIsReportedByWhatItsSlotsHold) {
  using L = KeyProtectionLevel;
  struct Row {
    const char* name;
    Slots slots;
    // Call 1 reads the plain slot and call 2 the wrapped one, so the number picks which of them
    // fails.
    std::size_t fail_call;  // 0: none
    KeyProtection want;
    const char* text;
  };
  // A wrap starts with a format byte, 1, and a hardware byte, 1 for Secure Enclave or 2 for TPM,
  // and needs at least one byte more: {1, 2} alone is unrecognised. A plain slot decides the level
  // whatever lies beside it, and so does one that will not answer, which counts as software only.
  // Unknown is left for a wrapped slot that will not answer when no plain one exists.
  const std::vector<Row> rows = {
      {"nothing", {}, 0, {L::NotSaved, std::nullopt}, "not saved on this device"},
      {"plain", {{"a", "x"}}, 0, {L::SoftwareOnly, std::nullopt}, "software only (OS keychain)"},
      {"plain beside a wrap",
       {{"a", "x"}, {"a-hw", b64({1, 2, 3})}},
       0,
       {L::SoftwareOnly, std::nullopt},
       "software only (OS keychain)"},
      {"plain slot will not answer",
       {{"a-hw", b64({1, 2, 3})}},
       1,
       {L::SoftwareOnly, std::nullopt},
       "software only (OS keychain)"},
      {"wrapped slot will not answer",
       {},
       2,
       {L::Unknown, std::nullopt},
       "unknown (the OS keychain would not answer)"},
      {"TPM wrap",
       {{"a-hw", b64({1, 2, 0xAA, 0xBB})}},
       0,
       {L::HardwareUnavailable, HardwareKind::Tpm},
       "hardware bound, but this device's hardware key store is unavailable right now"},
      {"Secure Enclave wrap",
       {{"a-hw", b64({1, 1, 0})}},
       0,
       {L::HardwareUnavailable, HardwareKind::SecureEnclave},
       "hardware bound, but this device's hardware key store is unavailable right now"},
      {"unknown hardware",
       {{"a-hw", b64({1, 3, 0})}},
       0,
       {L::Unrecognised, std::nullopt},
       "saved in an unrecognised form"},
      {"unknown format",
       {{"a-hw", b64({2, 1, 0})}},
       0,
       {L::Unrecognised, std::nullopt},
       "saved in an unrecognised form"},
      {"header only",
       {{"a-hw", b64({1, 2})}},
       0,
       {L::Unrecognised, std::nullopt},
       "saved in an unrecognised form"},
      {"not base64",
       {{"a-hw", "%%%"}},
       0,
       {L::Unrecognised, std::nullopt},
       "saved in an unrecognised form"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryVault vault;
    for (const auto& [k, v] : row.slots) vault.put(k, v);
    vault.fail_call(row.fail_call);
    const auto got = ProtectedStore(vault).protection("a");
    EXPECT_EQ(got, row.want);
    EXPECT_EQ(got.text(), row.text);
  }
  // No row above reaches the hardware-bound level, so its two texts are checked on values built by
  // hand.
  EXPECT_EQ((KeyProtection{L::HardwareBound, HardwareKind::SecureEnclave}).text(),
            "Secure Enclave bound");
  EXPECT_EQ((KeyProtection{L::HardwareBound, HardwareKind::Tpm}).text(),
            "TPM bound (Platform Crypto Provider)");
}

TEST(KeyProtection, StatusIsTheWeakestRowAndTheEarlierOfEqualRows) {
  using L = KeyProtectionLevel;
  // All rows share this vault. No slot exists for "none", so it stands for an account that was
  // never saved.
  MemoryVault vault;
  vault.put("soft", "x");
  vault.put("enclave-hw", b64({1, 1, 0}));
  vault.put("tpm-hw", b64({1, 2, 0}));
  vault.put("odd-hw", "%%");
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t fail_call;  // the keychain call that fails, 0: none
    KeyProtection overall;
  };
  // Each account without a plain slot costs two calls (plain, then wrapped).
  const std::vector<Row> rows = {
      {"no rows", {}, 0, {L::NotSaved, std::nullopt}},
      {"not saved, software, unknown",
       {{"A", "none"}, {"B", "soft"}, {"C", "none"}},
       5,
       {L::SoftwareOnly, std::nullopt}},
      {"unknown beats unrecognised", {{"A", "odd"}, {"B", "none"}}, 4, {L::Unknown, std::nullopt}},
      {"unrecognised beats hardware",
       {{"A", "tpm"}, {"B", "odd"}},
       0,
       {L::Unrecognised, std::nullopt}},
      {"earlier of two hardware rows",
       {{"A", "enclave"}, {"B", "tpm"}},
       0,
       {L::HardwareUnavailable, HardwareKind::SecureEnclave}},
      {"earlier of two hardware rows, reversed",
       {{"A", "tpm"}, {"B", "enclave"}},
       0,
       {L::HardwareUnavailable, HardwareKind::Tpm}},
      {"hardware beats not saved",
       {{"A", "none"}, {"B", "tpm"}},
       0,
       {L::HardwareUnavailable, HardwareKind::Tpm}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Arming again for each row starts the count afresh and, with 0, clears the failure of the row
    // before.
    vault.fail_call(row.fail_call);
    const auto status = KeyProtectionStatus::gather(vault, row.rows);
    // Proves that the planned call really hit the last account; if the number of calls per account
    // changed, the row would otherwise test something else.
    if (row.fail_call != 0) {
      ASSERT_FALSE(status.rows.empty());
      EXPECT_EQ(status.rows.back().protection.level, L::Unknown);
    }
    EXPECT_EQ(status.overall, row.overall);
    EXPECT_EQ(status.rows.size(), row.rows.size());
    EXPECT_EQ(status.hardware_note, "no hardware key store this app can reach on this platform");
  }

  // Each pair is a label to show and the account to look up. The text lines keep the order of the
  // request.
  const auto status = KeyProtectionStatus::gather(
      vault, {{"Vault key", "soft"}, {"Sync passphrase", "none"}, {"Device identity", "tpm"}});
  EXPECT_EQ(
      key_protection_rows(status),
      (std::vector<std::string>{
          "Vault key: software only (OS keychain)", "Sync passphrase: not saved on this device",
          "Device identity: hardware bound, but this device's hardware key store is "
          "unavailable right now"}));
}

}  // namespace
}  // namespace tolvarine_desktop::keys
