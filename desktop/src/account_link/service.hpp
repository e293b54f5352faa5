// This device's membership in an account at the account service, as one service of the
// application: the link (a record in the settings; the device token and the file-transfer key
// in the keychain and in the transfer service's cache), linking by a one-time code, unlinking,
// a sign-up that waits for its e-mail to be confirmed, signing in, and the contacts the tray
// offers.
//
// Links and unlinks run one at a time, so two at once can never store one key and register
// another. A sign-up's password lives only in its verification poll (a thread of this service),
// wiped when the poll ends: confirmed, cancelled, replaced, refused, or after `lifetime`. Every
// sign-up gets a generation never used before, so a poll that outlives its sign-up can never
// take a newer one for its own.
//
// Any thread; every call that asks the service or the keychain blocks (a worker's, never the
// UI's). No lock is held across a request except the link lock, which only links wait for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/client.hpp"
#include "account/http.hpp"
#include "account_link/contacts.hpp"
#include "account_link/status.hpp"
#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "base/thread.hpp"
#include "command/cmd_error.hpp"
#include "keys/keychain.hpp"
#include "settings/settings_store.hpp"
#include "transfers/credentials.hpp"

namespace tolvarine_desktop::account_link {

using command::CmdResult;
using tolvarine_core::Result;

inline constexpr std::string_view kStatusEvent = "account-status-update";
inline constexpr std::string_view kRetireFailedLine =
    "account link: retiring previous device registration failed (stale row left behind): ";
inline constexpr std::string_view kPollCancelledLine =
    "account create: verification poll cancelled";
inline constexpr std::string_view kPollStoppedLine =
    "account create: verification poll stopped (unexpected login outcome)";
inline constexpr std::string_view kPollExpiredLine =
    "account create: verification poll gave up; sign in once the address is confirmed";
inline constexpr std::string_view kPollLinkFailedLine =
    "account create: device link after verification failed: ";

// How the verification poll paces its logins.
struct SignupTiming {
  std::chrono::milliseconds interval{6'000};        // between logins while unverified
  std::chrono::milliseconds max_interval{120'000};  // doubling while rate limited
  std::chrono::milliseconds slice{500};             // the longest wait between looks
  // After this long (by the world's clock) the poll gives up and forgets the password: the
  // e-mail's link works for a day.
  std::chrono::milliseconds lifetime{86'400'000};
};

struct AccountWorld {
  keys::SecretVault* keychain = nullptr;              // outlives the service
  transfers::CredentialsSlot* credentials = nullptr;  // the transfers' cache; outlives it
  tolvarine_core::base::Clock* clock = nullptr;
  tolvarine_core::base::RandomSource* random = nullptr;
  tolvarine_core::account::TransportOptions transport;
  std::string default_base;  // the account service of a device not linked yet
  // A window event; empty: none.
  std::function<void(std::string_view event, const tolvarine_core::base::Json& payload)> emit;
  SignupTiming signup;
};

class AccountService {
 public:
  AccountService(settings::SettingsStore& settings, AccountWorld world);
  ~AccountService();  // polls still running end (a login under way first)
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // "account_status": the link, the key's fingerprint and a pending sign-up.
  AccountStatus status();
  // The pending sign-up's e-mail, or "No sign-up is waiting for a code.".
  Result<std::string> pending_email() const;

  // Claims `code` (trimmed) for this device: the key (made and stored on first use), then the
  // token, the cache and the settings' link, and retires the registration held before (a
  // failure to retire is only logged). Failures carry the step's context ("claim link code",
  // "store device token", "save config", ...); a failed save keeps the new link in memory.
  Result<AccountStatus> link(std::string_view code);
  // A fresh code for `login_token` from the default service ("start device link"), then `link`.
  Result<AccountStatus> complete_device_link(std::string_view login_token);
  // Retires the registration (its failure ignored: unlinking works offline), forgets the key
  // and token (keychain and cache) and the tray's contacts, and removes the link from the
  // settings; only that save can fail, leaving the link removed in memory.
  Result<void> unlink();

  // The sign-up commands and signing in, with the answers and failures the pages show. A
  // password argument is wiped before these return.
  CmdResult<AccountStatus> create_account(const std::string& email, std::string& password);
  CmdResult<std::string> verify_code(const std::string& code);
  CmdResult<std::string> resend_verification();
  void cancel_pending();
  CmdResult<AccountStatus> sign_in(const std::string& email, std::string& password);

  // The tray's contacts.
  ContactsSlot& contacts() { return contacts_; }
  // A device reset: the pending sign-up and the contacts go.
  void forget_on_reset();

  // A client for `base` (https, or http to this machine) over the world's transport.
  Result<tolvarine_core::account::ApiClient> client(std::string_view base) const;
  // The transfers' credentials: the linked service's address and this device's token.
  Result<transfers::CredentialsSlot::Service> credentials(settings::SettingsStore& settings) const;
  const std::string& default_base() const { return world_.default_base; }
  const tolvarine_core::account::TransportOptions& transport() const { return world_.transport; }

  // The generation of the pending sign-up; none when there is none.
  std::optional<std::uint64_t> pending_generation() const;
  // Verification polls still running.
  std::size_t running_polls();

 private:
  struct Pending {
    std::string email;
    bool check_now = false;
    std::uint64_t generation = 0;
  };

  Result<void> start_pending_signup(const std::string& email,
                                    tolvarine_core::base::SecretBytes password);
  void signup_poll(const std::string& email, const tolvarine_core::base::SecretBytes& password,
                   std::uint64_t generation, std::uint64_t give_up_at_ms);
  // Waits out `interval` in slices; false when the poll must end (it has said why).
  bool wait_turn(std::chrono::milliseconds interval, std::uint64_t generation,
                 std::uint64_t give_up_at_ms);
  bool is_current(std::uint64_t generation) const;  // with `pending_mu_` held
  void clear_pending_if_current(std::uint64_t generation);
  void notify_account_update();
  std::string host() const;

  settings::SettingsStore& settings_;
  AccountWorld world_;
  std::mutex link_mu_;

  mutable std::mutex pending_mu_;
  std::condition_variable pending_cv_;
  std::optional<Pending> pending_;
  std::uint64_t last_generation_ = 0;
  bool stopping_ = false;

  ContactsSlot contacts_;
  // Last: its threads use everything above.
  tolvarine_core::base::ThreadGroup polls_;
};

}  // namespace tolvarine_desktop::account_link
