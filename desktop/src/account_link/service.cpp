/*
 * Links this device to an account, unlinks it, and keeps track of a sign-up waiting for its code.
 * A link goes from the device key to the claimed code, then stores the token in the keychain, the
 * credentials in memory and the account in the settings, and last retires the previous
 * registration. link_mu_ lets one link or unlink run at a time; pending_mu_ guards the waiting
 * sign-up, whose generation tells it from a later one.
 */
#include "account_link/service.hpp"

#include <utility>

#include "account_link/texts.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "settings/device_name.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_desktop::account_link {
namespace {

namespace account = tolvarine_core::account;
namespace base = tolvarine_core::base;
namespace log = tolvarine_core::base::log;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::crypto::Key;
using tolvarine_core::vault::DeviceKeypair;

constexpr std::string_view kPlatform = "linux";

// The key the keychain holds, or a new one stored there first. A key stored here is never
// removed by a link that fails later: the next attempt uses it again.
Result<Key> device_key(keys::SecretVault& keychain, base::RandomSource& random) {
  TVR_TRY(auto stored, transfers::load_filesend_secret(keychain));
  if (stored) return std::move(*stored);
  TVR_TRY(DeviceKeypair made,
          tolvarine_core::with_context(DeviceKeypair::generate(random), "generate device key"));
  TVR_TRY(Key key, Key::from_bytes(made.secret_view()));
  std::string text = base::base64_encode(key.bytes());
  auto saved = keychain.save(transfers::kFilesendKeyAccount, text);
  // Wiped before the result is looked at, so the key's text is cleared whether or not the save
  // worked.
  base::wipe(text.data(), text.size());
  if (!saved) return fail(std::move(saved).error().with_context("store file-send key"));
  return key;
}

}  // namespace

AccountService::AccountService(settings::SettingsStore& settings, AccountWorld world)
    : settings_(settings), world_(std::move(world)) {}

AccountService::~AccountService() {
  {
    std::lock_guard lock(pending_mu_);
    // Set under the lock, so a thread that has just checked the flag and is about to wait on
    // pending_cv_ cannot miss the notification.
    stopping_ = true;
  }
  // Comes before the stop, so that waiting threads can wake and see the flag.
  pending_cv_.notify_all();
  polls_.stop();
}

AccountStatus AccountService::status() {
  // Read before the lock is taken, so pending_mu_ is not held while the keychain is asked.
  AccountStatus out = account_status_of(*settings_.snapshot(), *world_.keychain);
  std::lock_guard lock(pending_mu_);
  if (pending_) {
    out.pending = true;
    out.pending_email = pending_->email;
  }
  return out;
}

Result<std::string> AccountService::pending_email() const {
  std::lock_guard lock(pending_mu_);
  if (!pending_) return fail(Error::message("No sign-up is waiting for a code."));
  return pending_->email;
}

Result<account::ApiClient> AccountService::client(std::string_view base) const {
  return account::ApiClient::open(base, world_.transport);
}

Result<transfers::CredentialsSlot::Service> AccountService::credentials(
    settings::SettingsStore& settings) const {
  return world_.credentials->filesend_creds(settings);
}

Result<AccountStatus> AccountService::link(std::string_view code) {
  std::lock_guard serial(link_mu_);
  TVR_TRY(Key key, device_key(*world_.keychain, *world_.random));
  TVR_TRY(const DeviceKeypair pair, DeviceKeypair::from_secret(key.bytes()));

  const auto config = settings_.snapshot();
  // A device that is already linked stays with the service it is linked to; the default address is
  // for one without an account.
  const std::string service = config->account ? config->account->api_base : world_.default_base;
  const std::string name = settings::effective_device_name(*config);
  // The registration this device holds now, retired once the new one stands.
  const std::optional<base::SecretBytes> previous = world_.credentials->token();

  TVR_TRY(const account::ApiClient api,
          tolvarine_core::with_context(client(service), "claim link code"));
  // The service gets the public half of the key pair; the secret stays on the device.
  TVR_TRY(account::LinkedDevice linked,
          tolvarine_core::with_context(
              api.link_claim(base::trim_white_space(code), name, kPlatform, pair.public_base64()),
              "claim link code"));

  // The token is stored first: if that fails, the credentials in memory and the settings still
  // describe the previous link.
  if (auto saved =
          world_.keychain->save(transfers::kFilesendTokenAccount, linked.device_token.view());
      !saved) {
    return fail(std::move(saved).error().with_context("store device token"));
  }
  world_.credentials->set(transfers::FilesendCreds{linked.device_token.clone(), key.clone()});

  const settings::AccountLink link{linked.email, linked.device_id, service};
  const auto set_link = [&link](settings::AppConfig& c) { c.account = link; };
  if (auto saved = settings_.commit([&](settings::AppConfig& c) {
        set_link(c);
        return Result<void>{};
      });
      !saved) {
    // The account is kept in memory for a later save, matching the credentials set above, but the
    // caller still gets the error.
    settings_.update(set_link);
    return fail(std::move(saved).error().with_context("save config"));
  }
  AccountStatus status = account_status_of(*settings_.snapshot(), *world_.keychain);

  if (previous) {
    // The old token was issued for the same address. The new link already stands, so a failure
    // here is logged and not returned.
    auto old = client(service);
    auto retired = old ? old->unlink(previous->view()) : Result<void>(fail(old.error()));
    if (!retired) log::log(std::string(kRetireFailedLine) + retired.error().user_message());
  }
  return status;
}

Result<AccountStatus> AccountService::complete_device_link(std::string_view login_token) {
  auto api = client(world_.default_base);
  // A client that cannot be opened and a refused start become one result, so both are told with
  // the same context.
  auto code = api ? api->link_start(login_token) : Result<std::string>(fail(api.error()));
  if (!code) return fail(std::move(code).error().with_context("start device link"));
  // link() takes link_mu_ itself; it must not be held here.
  return link(*code);
}

Result<void> AccountService::unlink() {
  std::lock_guard serial(link_mu_);
  // Without a token there is nobody to tell, but the forgetting below still runs.
  if (const auto token = world_.credentials->token()) {
    const auto config = settings_.snapshot();
    const std::string service = config->account ? config->account->api_base : world_.default_base;
    // Best effort: the device forgets its link even when the service cannot hear of it.
    if (auto api = client(service)) static_cast<void>(api->unlink(token->view()));
  }
  // Credentials and contacts go before the settings are saved, so a failed save cannot keep them
  // alive.
  transfers::delete_filesend_credentials(*world_.keychain);
  world_.credentials->set(std::nullopt);
  contacts_.forget();
  const auto drop_link = [](settings::AppConfig& c) { c.account.reset(); };
  auto saved = settings_.commit([&](settings::AppConfig& c) {
    drop_link(c);
    return Result<void>{};
  });
  if (!saved) {
    // The link is dropped in memory even so, and the caller learns that the file was not written.
    settings_.update(drop_link);
    return fail(std::move(saved).error());
  }
  return {};
}

// Clears the waiting sign-up and the kept contacts; the keychain, the credentials and the settings
// are not touched here.
void AccountService::forget_on_reset() {
  cancel_pending();
  contacts_.forget();
}

std::optional<std::uint64_t> AccountService::pending_generation() const {
  std::lock_guard lock(pending_mu_);
  if (!pending_) return std::nullopt;
  return pending_->generation;
}

std::size_t AccountService::running_polls() {
  return polls_.reap();
}

// The caller must hold pending_mu_, as pending_ is read without locking.
bool AccountService::is_current(std::uint64_t generation) const {
  return pending_ && pending_->generation == generation;
}

void AccountService::clear_pending_if_current(std::uint64_t generation) {
  {
    std::lock_guard lock(pending_mu_);
    // A late call for sign-up 3 must not wipe sign-up 4, which has taken its place. Waiters are
    // woken in either case.
    if (is_current(generation)) pending_.reset();
  }
  pending_cv_.notify_all();
}

void AccountService::notify_account_update() {
  // The event carries null, so a listener has to ask for the status itself. Without an emitter
  // nothing happens.
  if (world_.emit) world_.emit(kStatusEvent, base::Json(nullptr));
}

std::string AccountService::host() const {
  return host_of(world_.default_base);
}

}  // namespace tolvarine_desktop::account_link
