/*
 * Moves the device's token and key between the keychain and a cache in memory. The loaders check
 * what the keychain holds before they build a pair, and `CredentialsSlot` keeps one pair under its
 * mutex and hands out clones. The slot does not touch the keychain itself, so storing or deleting
 * entries changes nothing in the cache until `set` is called.
 */
#include "transfers/credentials.hpp"

#include <utility>

#include "base/base64.hpp"

namespace tolvarine_desktop::transfers {
namespace {

using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::base::SecretBytes;
using tolvarine_core::crypto::Key;

}  // namespace

Result<std::optional<Key>> load_filesend_secret(keys::SecretVault& vault) {
  auto stored = vault.load(kFilesendKeyAccount);
  if (!stored) return fail(std::move(stored).error().with_context("read file-send key"));
  // A missing entry is a success with no key, unlike a failed read above.
  if (!*stored) return std::optional<Key>();
  auto decoded = tolvarine_core::base::base64_decode((*stored)->view());
  if (!decoded) return fail(Error::message("decode file-send key"));
  SecretBytes bytes{std::span<const std::uint8_t>(*decoded)};
  // Wiped as soon as `bytes` has its copy and before the length check, so the error returns below
  // leave no plain key in this buffer.
  tolvarine_core::base::wipe(*decoded);
  if (bytes.size() != tolvarine_core::crypto::kKeyLen) {
    return fail(Error::message("file-send key wrong length"));
  }
  auto key = Key::from_bytes(bytes.span());
  if (!key) return fail(Error::message("file-send key wrong length"));
  return std::optional<Key>(std::move(*key));
}

std::optional<FilesendCreds> load_filesend_creds(keys::SecretVault& vault) {
  auto key = load_filesend_secret(vault);
  // A read error, a bad key and a missing entry all end as none here; a caller that needs the
  // reason uses `load_filesend_secret`.
  if (!key || !*key) return std::nullopt;
  auto token = vault.load(kFilesendTokenAccount);
  if (!token || !*token || (*token)->empty()) return std::nullopt;
  return FilesendCreds{std::move(**token), std::move(**key)};
}

Result<void> store_filesend_creds(keys::SecretVault& vault, std::string_view token,
                                  const Key& key) {
  std::string text = tolvarine_core::base::base64_encode(key.bytes());
  auto saved = vault.save(kFilesendKeyAccount, text);
  // Wiped before the result is checked, so a failed save does not leave the encoded key behind.
  // The token is written only once the key went in.
  tolvarine_core::base::wipe(text.data(), text.size());
  TVR_TRY_VOID(saved);
  return vault.save(kFilesendTokenAccount, token);
}

void delete_filesend_credentials(keys::SecretVault& vault) {
  vault.remove(kFilesendKeyAccount);
  vault.remove(kFilesendTokenAccount);
}

void CredentialsSlot::set(std::optional<FilesendCreds> creds) {
  // Locals are destroyed in reverse order, so being declared before the lock is what lets `old`
  // outlive it.
  std::optional<FilesendCreds> old;  // wiped outside the lock
  std::lock_guard lock(mu_);
  old.swap(creds_);
  creds_ = std::move(creds);
}

Result<CredentialsSlot::Service> CredentialsSlot::filesend_creds(
    settings::SettingsStore& settings) const {
  const auto config = settings.snapshot();
  if (!config->account) return fail(Error::message(std::string(kNoAccountLinked)));
  // Copied from the snapshot before the mutex is taken, which keeps the settings' lock and this
  // one apart.
  std::string base = config->account->api_base;
  std::lock_guard lock(mu_);
  if (!creds_) return fail(Error::message(std::string(kNoDeviceToken)));
  return Service{std::move(base), creds_->token.clone()};
}

Result<Key> CredentialsSlot::filesend_secret() const {
  std::lock_guard lock(mu_);
  if (!creds_) return fail(Error::message(std::string(kNoDeviceKey)));
  // The clone is made while the lock is held, so a `set` on another thread cannot replace the key
  // halfway through the copy.
  return creds_->key.clone();
}

std::optional<SecretBytes> CredentialsSlot::token() const {
  std::lock_guard lock(mu_);
  if (!creds_) return std::nullopt;
  return creds_->token.clone();
}

}  // namespace tolvarine_desktop::transfers
