// Wrapped slot value (written only by builds for platforms with a hardware key store):
//   standard base64 of  [0] format, 1  [1] hardware, 1 Secure Enclave / 2 TPM  [2..] wrapped secret
// This build reads the two header bytes to report them and never opens the rest.
#include "keys/keychain.hpp"

#include <fmt/format.h>

#include <array>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "keys/internal/key_text.hpp"
#include "platform/secret_service.hpp"

namespace tolvarine_desktop::keys {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::with_context;
using tolvarine_core::crypto::Key;
namespace base = tolvarine_core::base;
namespace log = tolvarine_core::base::log;

namespace {

constexpr std::string_view kProbeValue = "tolvarine-diagnostics-ok";
constexpr std::string_view kHardwareNote =
    "no hardware key store this app can reach on this platform";
constexpr std::string_view kNotBase64 = "the wrapped slot does not hold base64";
constexpr std::string_view kNoHardware = "this device's hardware key store is not available";

std::string wrapped(std::string_view account) {
  return std::string(account) + std::string(kWrappedSuffix);
}

std::string item_label(std::string_view service, std::string_view account) {
  return fmt::format("{} ({})", service, account);
}

bool same(const SecretBytes& a, std::string_view b) {
  return base::equal_ct(a.span(), std::span<const std::uint8_t>(
                                      reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace

bool SecretVault::note_unreadable(std::string_view account) {
  std::lock_guard lock(noted_lock_);
  return noted_.emplace(account).second;
}

// --- KeyringVault -------------------------------------------------------------------------------

Result<std::optional<SecretBytes>> KeyringVault::load(std::string_view account) {
  auto client = platform::SecretServiceClient::connect();
  if (!client) return fail(std::move(client).error().with_context("open keychain entry"));
  return with_context(client->lookup(service_, account), "read from OS keychain");
}

Result<void> KeyringVault::save(std::string_view account, std::string_view value) {
  auto client = platform::SecretServiceClient::connect();
  if (!client) return fail(std::move(client).error().with_context("open keychain entry"));
  return with_context(client->store(service_, account, item_label(service_, account), value),
                      "write to OS keychain");
}

void KeyringVault::remove(std::string_view account) {
  auto client = platform::SecretServiceClient::connect();
  if (!client) return;
  // Removing never fails its caller (a missing item is what it wanted), but a keychain that
  // refused is told in the log: the secret may still be there.
  if (auto cleared = client->clear(service_, account); !cleared) {
    log::log(fmt::format("warn: keychain: could not delete {}: {}", account,
                         cleared.error().user_message()));
  }
}

// --- KeyProtection -----------------------------------------------------------------------------

std::string KeyProtection::text() const {
  switch (level) {
    case KeyProtectionLevel::NotSaved:
      return "not saved on this device";
    case KeyProtectionLevel::SoftwareOnly:
      return "software only (OS keychain)";
    case KeyProtectionLevel::HardwareBound:
      return kind == HardwareKind::SecureEnclave ? "Secure Enclave bound"
                                                 : "TPM bound (Platform Crypto Provider)";
    case KeyProtectionLevel::HardwareUnavailable:
      return "hardware bound, but this device's hardware key store is unavailable right now";
    case KeyProtectionLevel::Unrecognised:
      return "saved in an unrecognised form";
    case KeyProtectionLevel::Unknown:
      return "unknown (the OS keychain would not answer)";
  }
  return "unknown (the OS keychain would not answer)";
}

// --- ProtectedStore ----------------------------------------------------------------------------

Result<ReadThrough> ProtectedStore::read_through(std::string_view account) {
  TVR_TRY(auto wrap, vault_->load(wrapped(account)));
  if (!wrap) {
    TVR_TRY(auto plain, vault_->load(account));
    if (!plain) return ReadThrough{};
    return ReadThrough{ReadThroughKind::Plain, std::move(*plain)};
  }

  // No hardware key store is reachable here, so a wrapped copy is never opened; it is only
  // told apart from rubbish for the log.
  const std::string_view reason =
      base::base64_decode_secret(wrap->view()) ? kNoHardware : kNotBase64;
  if (vault_->note_unreadable(account)) {
    log::log(fmt::format("warn: keyguard: the wrapped copy of {} could not be opened ({})", account,
                         reason));
  }
  TVR_TRY(auto plain, vault_->load(account));
  if (plain) return ReadThrough{ReadThroughKind::PlainBesideUnopenableWrap, std::move(*plain)};
  // Never "nothing stored": a caller would mint a fresh secret over one that may well exist.
  return fail(Case::Platform,
              fmt::format("this secret is stored in a wrapped form that cannot be opened on this "
                          "device right now ({}), so it cannot be read -- it has NOT been "
                          "established that no secret is stored",
                          reason));
}

Result<std::optional<SecretBytes>> ProtectedStore::load(std::string_view account) {
  TVR_TRY(auto read, read_through(account));
  if (read.kind == ReadThroughKind::NothingStored) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(std::move(read.value));
}

// The keychain is left holding what was asked, or what it held before, never something else:
// the plain slot is read before anything is written and put back (or, when it was empty,
// cleared) if the new value cannot be proven; the wrapped slot comes back too.
Result<void> ProtectedStore::save(std::string_view account, std::string_view value) {
  const std::string wrap_account = wrapped(account);
  auto before = vault_->load(account);
  if (!before) {
    return fail(
        std::move(before).error().with_context("read the current value before replacing it"));
  }
  std::optional<SecretBytes> kept_wrap;
  auto undo = [&] {
    // A refused write usually changed nothing; only a slot that now holds something else is
    // put back, and cleared when even that fails.
    auto now = vault_->load(account);
    const bool unchanged = now && (*now ? *before && same(**now, (*before)->view()) : !*before);
    if (!unchanged) {
      if (!*before || !vault_->save(account, (*before)->view())) vault_->remove(account);
    }
    if (kept_wrap) {
      if (auto restored = vault_->save(wrap_account, kept_wrap->view()); !restored) {
        log::log(fmt::format("warn: keyguard: could not put back the wrapped copy of {}: {}",
                             account, restored.error().user_message()));
      }
    }
  };

  for (int pass = 1; pass <= 2; ++pass) {
    // Only the first pass can find the wrapped slot: the first pass deletes it.
    auto wrap = vault_->load(wrap_account);
    if (pass == 1 && wrap && *wrap) kept_wrap = std::move(*wrap);
    vault_->remove(wrap_account);

    if (auto saved = vault_->save(account, value); !saved) {
      undo();
      return saved;
    }
    auto back = read_through(account);
    if (!back) {
      undo();
      return fail(std::move(back).error().with_context("verify a secret that was just saved"));
    }
    if (back->kind != ReadThroughKind::NothingStored && same(back->value, value)) return {};
    if (pass == 1)
      log::log("warn: keyguard: a saved secret did not read back as written; writing it again");
  }
  undo();
  return fail(Case::Platform, "this secret did not read back as written after two attempts");
}

void ProtectedStore::remove(std::string_view account) {
  vault_->remove(wrapped(account));
  vault_->remove(account);
}

KeyProtection ProtectedStore::protection(std::string_view account) {
  auto plain = vault_->load(account);
  // A plain slot that answers with an error still holds, at best, a software-only secret.
  if (!plain || *plain) return {KeyProtectionLevel::SoftwareOnly, std::nullopt};
  auto wrap = vault_->load(wrapped(account));
  if (!wrap) return {KeyProtectionLevel::Unknown, std::nullopt};
  if (!*wrap) return {KeyProtectionLevel::NotSaved, std::nullopt};
  auto bytes = base::base64_decode_secret((*wrap)->view());
  if (bytes && bytes->size() >= 3 && (*bytes)[0] == 1 && ((*bytes)[1] == 1 || (*bytes)[1] == 2)) {
    return {KeyProtectionLevel::HardwareUnavailable, static_cast<HardwareKind>((*bytes)[1])};
  }
  return {KeyProtectionLevel::Unrecognised, std::nullopt};
}

// --- typed operations --------------------------------------------------------------------------

Result<void> store_key(SecretVault& vault, const Key& key, HealGate& gate) {
  const SecretBytes text = internal::encode_key_text(key.bytes());
  TVR_TRY_VOID(with_context(ProtectedStore(vault).save(kVaultKeyAccount, text.view()),
                            "store key in OS keychain"));
  // A heal held off under the old key may run at once under the new one.
  gate.next_attempt_ms.store(0);
  return {};
}

Result<std::optional<Key>> load_key(SecretVault& vault) {
  TVR_TRY(auto stored,
          with_context(ProtectedStore(vault).load(kVaultKeyAccount), "read key from OS keychain"));
  if (!stored) return std::optional<Key>();
  TVR_TRY(auto bytes, with_context(internal::decode_key_text(stored->view()), "decode stored key"));
  if (bytes.size() != Key::size()) return fail(Case::MalformedKey, "stored key has wrong length");
  std::array<std::uint8_t, Key::size()> raw{};
  std::copy(bytes.span().begin(), bytes.span().end(), raw.begin());
  std::optional<Key> key(std::in_place, raw);
  base::wipe(raw);
  return key;
}

Result<std::optional<std::string>> load_passphrase(SecretVault& vault) {
  TVR_TRY(auto stored, with_context(ProtectedStore(vault).load(kPassphraseAccount),
                                    "read passphrase from OS keychain"));
  if (!stored) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stored->view()));
}

KeychainHealth keychain_health(const std::string& service) {
  // One probe at a time: probes share the one item, and one's delete would fail another's
  // read-back (the diagnostics and the health summary are often asked for together).
  static std::mutex probe_lock;
  std::lock_guard lock(probe_lock);
  auto client = platform::SecretServiceClient::connect();
  if (!client) return {false, fmt::format("open failed: {}", client.error().user_message())};
  if (auto stored =
          client->store(service, kProbeAccount, item_label(service, kProbeAccount), kProbeValue);
      !stored) {
    return {false, fmt::format("write failed: {}", stored.error().user_message())};
  }
  auto back = client->lookup(service, kProbeAccount);
  const bool pass = back && *back && (*back)->view() == kProbeValue;
  if (auto cleared = client->clear(service, kProbeAccount); !cleared) {
    log::log("warn: keychain self-test: could not delete its probe item: " +
             cleared.error().user_message());
  }
  return {pass, pass ? "read/write OK" : "readback mismatch"};
}

// --- protection report -------------------------------------------------------------------------

namespace {
// Weakest first: the overall level is the first of these that any row has.
int weakness(KeyProtectionLevel level) {
  switch (level) {
    case KeyProtectionLevel::SoftwareOnly:
      return 0;
    case KeyProtectionLevel::Unknown:
      return 1;
    case KeyProtectionLevel::Unrecognised:
      return 2;
    case KeyProtectionLevel::HardwareUnavailable:
      return 3;
    case KeyProtectionLevel::HardwareBound:
      return 4;
    case KeyProtectionLevel::NotSaved:
      return 5;
  }
  return 5;
}
}  // namespace

KeyProtectionStatus KeyProtectionStatus::gather(
    SecretVault& vault, const std::vector<std::pair<std::string, std::string>>& rows) {
  KeyProtectionStatus status;
  status.hardware_note = std::string(kHardwareNote);
  ProtectedStore store(vault);
  for (const auto& [label, account] : rows) {
    status.rows.push_back({label, store.protection(account)});
  }
  for (const auto& row : status.rows) {
    // Strictly weaker only, so the earlier of two equal rows wins.
    if (&row == &status.rows.front() ||
        weakness(row.protection.level) < weakness(status.overall.level)) {
      status.overall = row.protection;
    }
  }
  return status;
}

std::vector<std::string> key_protection_rows(const KeyProtectionStatus& status) {
  std::vector<std::string> out;
  for (const auto& row : status.rows)
    out.push_back(fmt::format("{}: {}", row.label, row.protection.text()));
  return out;
}

}  // namespace tolvarine_desktop::keys
