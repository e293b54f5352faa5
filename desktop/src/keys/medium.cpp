/*
 * Turns the saved settings into an open storage back end behind the one AnyBackend type, so
 * callers need not know whether a server or a folder lies underneath. Both public openers go
 * through open_with and differ only in the flag they pass. medium_opener wraps the writable one
 * for code that opens the medium again on each run.
 */
#include "keys/medium.hpp"

#include <optional>
#include <utility>

#include "sync/watched_folder.hpp"
#include "sync/webdav.hpp"

namespace tolvarine_desktop::keys {
namespace {

using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::error::IoError;
using tolvarine_core::error::IoKind;

Result<std::unique_ptr<AnyBackend>> open_with(const settings::AppConfig& config,
                                              SecretVault& keychain,
                                              tolvarine_core::base::Clock& clock, bool read_only) {
  // The method is settled before sync_root is looked at, so a WebDAV setup without a folder does
  // not fail for lack of one.
  if (settings::effective_sync_method(config) == settings::SyncMethod::Webdav) {
    auto stored = keychain.load(kWebdavPasswordAccount);
    if (!stored) return fail(std::move(stored).error().with_context("open webdav keychain entry"));
    // A keychain that failed and a keychain without the entry are separate cases: the first keeps
    // its own error, the second becomes NotFound naming the account.
    if (!*stored) {
      return fail(Error(tolvarine_core::Case::NotFound, std::string(kWebdavPasswordAccount))
                      .with_context("webdav password missing from keychain"));
    }
    using tolvarine_core::webdav::WebDav;
    if (read_only) {
      return std::make_unique<AnyBackend>(
          WebDav::connect_read_only(config.webdav_url, config.webdav_user, (*stored)->view()),
          clock);
    }
    // Unlike the read-only connect, this open can fail, so its error is passed on before a back
    // end is built.
    TVR_TRY(auto dav, WebDav::open(config.webdav_url, config.webdav_user, (*stored)->view()));
    return std::make_unique<AnyBackend>(std::move(dav), clock);
  }
  if (!config.sync_root) {
    return fail(Error::io(IoError::of(IoKind::NotFound, "no sync folder configured")));
  }
  using tolvarine_core::backend::WatchedFolder;
  if (read_only) {
    return std::make_unique<AnyBackend>(WatchedFolder::open_read_only(*config.sync_root), clock);
  }
  TVR_TRY(auto folder, WatchedFolder::open(*config.sync_root));
  return std::make_unique<AnyBackend>(std::move(folder), clock);
}

}  // namespace

Result<std::unique_ptr<AnyBackend>> open_backend(const settings::AppConfig& config,
                                                 SecretVault& keychain,
                                                 tolvarine_core::base::Clock& clock) {
  return open_with(config, keychain, clock, false);
}

Result<std::unique_ptr<AnyBackend>> open_backend_read_only(const settings::AppConfig& config,
                                                           SecretVault& keychain,
                                                           tolvarine_core::base::Clock& clock) {
  return open_with(config, keychain, clock, true);
}

OpenMedium medium_opener(SecretVault& keychain, tolvarine_core::base::Clock& clock) {
  // The settings come in as an argument on each call, so a changed method or folder takes effect
  // at the next run.
  return [&keychain, &clock](const settings::AppConfig& config) {
    return open_backend(config, keychain, clock);
  };
}

}  // namespace tolvarine_desktop::keys
