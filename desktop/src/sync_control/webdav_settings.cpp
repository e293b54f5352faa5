/*
 * Checks, stores and tries out the WebDAV address, user name and password. The address and user
 * live in the settings while the password lives in the keychain, so set_webdav changes two stores
 * that cannot be saved in one step: it takes the mode-switch lock, saves the password, commits the
 * settings, and undoes the password if that commit fails. The address rules are shared by saving
 * and by webdav_test, which contacts the server with the values it is given and stores none of
 * them.
 */
#include "sync_control/webdav_settings.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "keys/medium.hpp"
#include "settings/device_name.hpp"

namespace tolvarine_desktop::sync_control {
namespace {

using command::cmd_error;
using command::cmd_text;
using command::cmd_typed;
using tolvarine_core::Error;
using tolvarine_core::ErrorKind;
using tolvarine_core::fail;
using tolvarine_core::base::Unexpected;
namespace log = tolvarine_core::base::log;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The form of std::equal with both ends also compares lengths, so a mere prefix does not match.
  // The casts are needed because tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool is_loopback_host(std::string host) {
  if (!host.empty() && host.front() == '[') host.erase(0, 1);
  if (!host.empty() && host.back() == ']') host.pop_back();
  if (host == "::1" || equals_ignoring_case(host, "localhost")) return true;
  std::array<unsigned char, 16> addr{};
  if (inet_pton(AF_INET, host.c_str(), addr.data()) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), addr.data()) == 1) {
    static constexpr std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 1};
    // Comparing the parsed bytes also accepts longer spellings, such as 0:0:0:0:0:0:0:1.
    return addr == kLoopback6;
  }
  return false;
}

std::optional<std::string> scheme_and_host_problem(std::string_view address) {
  const auto sep = address.find("://");
  if (sep == std::string_view::npos) return std::string(kNoScheme);
  const std::string_view scheme = address.substr(0, sep);
  std::string_view authority = address.substr(sep + 3);
  // The path is cut off before the search for @, so an @ further along the address cannot shift
  // where the host begins.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  // An IPv6 host contains colons itself, so it ends at the closing bracket and not at the first
  // colon.
  if (!authority.empty() && authority.front() == '[') {
    host = authority.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::string(kNoHost);
  if (scheme == "https") return std::nullopt;
  if (scheme == "http") {
    if (is_loopback_host(std::string(host))) return std::nullopt;
    return std::string(kClearText);
  }
  return std::string(kOtherScheme);
}

Error sentence(std::string_view text) {
  return Error::message(std::string(text));
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> webdav_url_problem(std::string_view address) {
  const std::string trimmed = settings::trim_white_space(address);
  if (trimmed.empty()) return std::string(kEnterAddress);
  if (auto problem = scheme_and_host_problem(trimmed)) return problem;
  // Comes after the scheme and host checks, so an address with several problems reports those
  // first. These characters are refused anywhere, even an @ in the path.
  if (trimmed.find_first_of("@?#") != std::string::npos) return std::string(kAddressExtras);
  return std::nullopt;
}

Result<void> check_webdav_credentials(std::string_view url) {
  const std::string trimmed = settings::trim_white_space(url);
  if (trimmed.empty()) return fail(sentence(kUrlRequired));
  if (!starts_with(trimmed, "https://") && !starts_with(trimmed, "http://")) {
    return fail(sentence(kUrlPrefix));
  }
  if (auto problem = webdav_url_problem(trimmed)) return fail(Error::message(std::move(*problem)));
  return {};
}

void apply_webdav_fields(settings::AppConfig& config, std::string_view url, std::string_view user) {
  config.webdav_url = settings::trim_white_space(url);
  config.webdav_user = settings::trim_white_space(user);
}

// Keeps three cases apart for restore_webdav_password: an error, no stored password, or the
// password itself.
PasswordBefore read_webdav_password(keys::SecretVault& keychain) {
  return keychain.load(keys::kWebdavPasswordAccount);
}

void restore_webdav_password(keys::SecretVault& keychain, const PasswordBefore& before) {
  if (!before) {
    log::log("warn: webdav: the previous password could not be read, so the new one is cleared: " +
             before.error().user_message());
  } else if (*before) {
    auto back = keychain.save(keys::kWebdavPasswordAccount, (*before)->view());
    if (back) return;
    log::log("warn: webdav: could not put the previous password back, so the new one is cleared: " +
             back.error().user_message());
  }
  // Reached when there was no earlier password, when it could not be read, or when it could not be
  // put back. Having no password is preferred to leaving the new one beside the old address.
  keychain.remove(keys::kWebdavPasswordAccount);
}

Result<void> save_webdav_password(keys::SecretVault& keychain, std::string_view pass) {
  return keychain.save(keys::kWebdavPasswordAccount, pass);
}

Result<void> write_webdav_credentials(settings::AppConfig& config, std::string_view url,
                                      std::string_view user, std::string_view pass,
                                      keys::SecretVault& keychain) {
  // The keychain goes first because it can fail; the config is touched only after the password is
  // stored.
  TVR_TRY_VOID(save_webdav_password(keychain, pass));
  apply_webdav_fields(config, url, user);
  return {};
}

Result<void> store_webdav_credentials(settings::AppConfig& config, std::string_view url,
                                      std::string_view user, std::string_view pass,
                                      keys::SecretVault& keychain) {
  // A refused address leaves both the config and the keychain as they were.
  TVR_TRY_VOID(check_webdav_credentials(url));
  return write_webdav_credentials(config, url, user, pass, keychain);
}

CmdResult<void> set_webdav(settings::SettingsStore& settings, keys::KeysService& keys,
                           app::SyncService& sync, std::string_view url, std::string_view user,
                           std::string_view pass) {
  // Every writer of the address and password is serialised, so a keychain value never pairs
  // with another writer's address. The settings lock is held for the save alone.
  const auto serial = sync.lock_mode_switch();
  keys::SecretVault& keychain = keys.keychain();
  // A blank address means clear, whatever the user and password arguments hold.
  if (settings::trim_white_space(url).empty()) {
    auto saved = settings.commit([](settings::AppConfig& config) -> Result<void> {
      config.webdav_url.clear();
      config.webdav_user.clear();
      return {};
    });
    // The password is removed only after the cleared settings are saved, so a failed save keeps
    // the old address and password together.
    if (!saved) return Unexpected(cmd_error("set_webdav", saved.error()));
    keychain.remove(keys::kWebdavPasswordAccount);
    log::log("webdav backend cleared");
    return {};
  }

  if (auto checked = check_webdav_credentials(url); !checked) {
    return Unexpected(cmd_text(checked.error().user_message()));
  }
  // Must be read before the save below overwrites it, as this is the copy a failed commit goes
  // back to.
  const PasswordBefore before = read_webdav_password(keychain);
  if (auto wrote = save_webdav_password(keychain, pass); !wrote) {
    return Unexpected(cmd_text(wrote.error().user_message()));
  }
  auto saved = settings.commit([&](settings::AppConfig& config) -> Result<void> {
    apply_webdav_fields(config, url, user);
    return {};
  });
  if (!saved) {
    restore_webdav_password(keychain, before);
    return Unexpected(cmd_error("set_webdav", saved.error()));
  }
  log::log("webdav backend configured");
  return {};
}

// Returns a sentence for the user, both for a folder with clips and for an existing one without a
// clips collection yet.
CmdResult<std::string> webdav_test(std::string_view url, std::string_view user,
                                   std::string_view pass, tolvarine_core::webdav::Options options) {
  const std::string address = settings::trim_white_space(url);
  if (auto problem = webdav_url_problem(address)) {
    return Unexpected(cmd_typed("webdav_test", ErrorKind::Validation, std::move(*problem)));
  }
  const std::string name = settings::trim_white_space(user);
  if (name.empty()) {
    return Unexpected(cmd_typed("webdav_test", ErrorKind::Validation, std::string(kEnterUser)));
  }
  auto dav =
      tolvarine_core::webdav::WebDav::connect_read_only(address, name, pass, std::move(options));
  auto names = dav.list();
  if (!names) {
    // A new folder has no clips collection until sync first opens it, which creates it.
    const auto& why = names.error().http_failure();
    // Only a 404 leads on to the folder check. Other failures, such as a 401 for a wrong password,
    // are reported as they came.
    if (why.kind != tolvarine_core::error::HttpFailure::Kind::Status || why.status != 404) {
      return Unexpected(cmd_error("webdav_test", names.error()));
    }
    // A 404 for the list fits two cases: the folder itself is missing, which is an error, or it
    // exists and is still empty, which passes the test.
    auto there = dav.base_exists();
    if (!there) return Unexpected(cmd_error("webdav_test", there.error()));
    if (!*there) {
      return Unexpected(
          cmd_typed("webdav_test", ErrorKind::Validation, std::string(kWebdavNoFolder)));
    }
    return std::string(kWebdavFolderEmpty);
  }
  return fmt::format("Connected. The server answered and this folder holds {} clip file(s).",
                     names->size());
}

}  // namespace tolvarine_desktop::sync_control
