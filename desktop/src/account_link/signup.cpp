// Sign-up with e-mail verification and signing in. A sign-up is pending from a successful
// registration until its poll links the device (or gives up), a newer sign-up replaces it, or
// the user cancels. The poll logs in with the new credentials every `interval` while the service
// answers "unverified", doubling up to `max_interval` while it says "rate limited"; a confirmed
// code or any change of the pending sign-up wakes it at once.
#include <algorithm>
#include <utility>

#include "account_link/service.hpp"
#include "account_link/texts.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tolvarine_desktop::account_link {
namespace {

namespace account = tolvarine_core::account;
namespace base = tolvarine_core::base;
namespace log = tolvarine_core::base::log;
using command::cmd_msg;
using command::cmd_text;
using command::cmd_typed;
using tolvarine_core::ErrorKind;
using tolvarine_core::fail;
using tolvarine_core::base::Unexpected;

// Wipes a password argument however the command ends.
class Wiped {
 public:
  // Holds a reference, so the caller's own string is wiped; the string must outlive this object.
  explicit Wiped(std::string& text) : text_(text) {}
  ~Wiped() {
    // Wiping comes before clearing, because afterwards the size is 0 and the old bytes would stay
    // in memory.
    base::wipe(text_.data(), text_.size());
    text_.clear();
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& text_;
};

}  // namespace

// Registers at the default service, not at the one this device may be linked to, and then leaves
// the rest to a poll. A failure before the poll starts leaves an earlier pending sign-up as it
// was.
CmdResult<AccountStatus> AccountService::create_account(const std::string& email,
                                                        std::string& password) {
  const Wiped wiped(password);
  const std::string trimmed(base::trim_white_space(email));
  if (trimmed.empty()) {
    return Unexpected(
        cmd_typed("account_register", ErrorKind::Validation, std::string(kEmailInvalid)));
  }
  auto api = client(world_.default_base);
  if (!api) return Unexpected(cmd_text(friendly_register_error(api.error(), host())));
  if (auto made = api->register_account(trimmed, password); !made) {
    return Unexpected(cmd_text(friendly_register_error(made.error(), host())));
  }
  // Taken before the sign-up is recorded: "pending" shows on the next status read.
  AccountStatus status = account_status_of(*settings_.snapshot(), *world_.keychain);
  if (auto started = start_pending_signup(trimmed, base::SecretBytes(std::string_view(password)));
      !started) {
    return Unexpected(cmd_text(started.error().user_message()));
  }
  return status;
}

// Replaces whatever sign-up was pending. The new one is recorded before its thread starts, since a
// poll that does not find its own generation takes itself for cancelled and ends.
Result<void> AccountService::start_pending_signup(const std::string& email,
                                                  base::SecretBytes password) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(pending_mu_);
    // Never a number used before, also after a cancel.
    generation = ++last_generation_;
    pending_ = Pending{email, false, generation};
  }
  // Wakes the poll of a replaced sign-up, which sees the newer generation and ends, dropping its
  // password without waiting out its slice.
  pending_cv_.notify_all();
  const std::uint64_t give_up_at =
      world_.clock->now_ms() + static_cast<std::uint64_t>(world_.signup.lifetime.count());
  auto started = polls_.spawn(
      "signup-poll", [this, email, password = std::move(password), generation, give_up_at]() {
        signup_poll(email, password, generation, give_up_at);
      });
  // Without a poll nothing would ever finish this sign-up, so it is withdrawn, unless a newer one
  // has already taken its place.
  if (!started) clear_pending_if_current(generation);
  return started;
}

bool AccountService::wait_turn(std::chrono::milliseconds interval, std::uint64_t generation,
                               std::uint64_t give_up_at_ms) {
  auto left = interval;
  std::unique_lock lock(pending_mu_);
  for (;;) {
    // Short slices let the poll look at the world's clock regularly, which no notification
    // announces. With the defaults, 6,000 ms is waited as 12 slices of 500.
    const auto slice = std::min(left, world_.signup.slice);
    // The condition is tested before sleeping, so a code confirmed while a login was under way is
    // not missed: the next wait returns at once.
    pending_cv_.wait_for(
        lock, slice, [&] { return stopping_ || !is_current(generation) || pending_->check_now; });
    left -= slice;
    if (stopping_) return false;
    // Must come before `pending_` is read below, as it may be empty after a cancel or belong to a
    // newer sign-up.
    if (!is_current(generation)) {
      lock.unlock();
      log::log(kPollCancelledLine);
      return false;
    }
    // Takes the flag back, so one confirmation gives one early login. Looked at before the
    // deadline, so a code confirmed at the last moment still gets its login.
    if (std::exchange(pending_->check_now, false)) return true;
    if (world_.clock->now_ms() >= give_up_at_ms) {
      pending_.reset();
      // The lock is released before logging and notifying, so a listener that asks for the status
      // does not wait on this thread.
      lock.unlock();
      pending_cv_.notify_all();
      log::log(kPollExpiredLine);
      notify_account_update();
      return false;
    }
    if (left <= std::chrono::milliseconds::zero()) return true;
  }
}

// Waits before the first login too, as a new address is not confirmed yet. The client is opened
// once; if that failed, the first turn ends the poll like any failed login.
void AccountService::signup_poll(const std::string& email, const base::SecretBytes& password,
                                 std::uint64_t generation, std::uint64_t give_up_at) {
  auto api = client(world_.default_base);
  auto interval = world_.signup.interval;
  for (;;) {
    if (!wait_turn(interval, generation, give_up_at)) return;
    auto outcome =
        api ? api->login(email, password.view()) : Result<account::LoginOutcome>(fail(api.error()));
    const auto status = outcome ? outcome->status : account::LoginStatus::BadCredentials;
    if (outcome && status == account::LoginStatus::Unverified) {
      // An "unverified" answer ends the slowdown: the next wait is back to the normal interval.
      interval = world_.signup.interval;
      continue;
    }
    if (outcome && status == account::LoginStatus::RateLimited) {
      // With the defaults, repeated rate limits give waits of 12, 24, 48, 96 and then 120 s, where
      // the cap cuts 192.
      interval = std::min(interval * 2, world_.signup.max_interval);
      continue;
    }
    if (!outcome || status != account::LoginStatus::Ok) {
      log::log(kPollStoppedLine);
      clear_pending_if_current(generation);
      notify_account_update();
      return;
    }
    {
      // The login ran without the lock, so the user may have cancelled or started over meanwhile;
      // its success must not link this device then.
      std::lock_guard lock(pending_mu_);
      if (!is_current(generation)) {
        log::log(kPollCancelledLine);
        return;
      }
    }
    auto linked = complete_device_link(outcome->token.view());
    // Cleared after linking, so the status does not pass through a moment with neither a link nor
    // a sign-up. A failed link clears it as well: the address is confirmed and the user can sign
    // in.
    clear_pending_if_current(generation);
    if (!linked) log::log(std::string(kPollLinkFailedLine) + linked.error().user_message());
    notify_account_update();
    return;
  }
}

// Confirms the address but does not link: it flags the pending sign-up, and the poll, which holds
// the password, logs in and links.
CmdResult<std::string> AccountService::verify_code(const std::string& code) {
  auto email = pending_email();
  if (!email) return Unexpected(cmd_text(std::string(kNoSignupWaiting)));
  auto api = client(world_.default_base);
  auto outcome =
      api ? api->verify_code(*email, code) : Result<account::VerifyOutcome>(fail(api.error()));
  if (!outcome) return Unexpected(cmd_text(unreachable(host())));
  switch (*outcome) {
    case account::VerifyOutcome::Verified:
      break;
    case account::VerifyOutcome::WrongOrExpired:
      return Unexpected(
          cmd_typed("account_verify", ErrorKind::Validation, std::string(kWrongCode)));
    case account::VerifyOutcome::TooManyTries:
      return Unexpected(
          cmd_typed("account_verify", ErrorKind::Validation, std::string(kTooManyTries)));
  }
  {
    std::lock_guard lock(pending_mu_);
    if (pending_) pending_->check_now = true;
  }
  pending_cv_.notify_all();
  return std::string(kVerified);
}

CmdResult<std::string> AccountService::resend_verification() {
  auto email = pending_email();
  if (!email) return Unexpected(cmd_text(std::string(kNoSignupWaiting)));
  auto api = client(world_.default_base);
  auto sent = api ? api->resend_verification(*email) : Result<void>(fail(api.error()));
  if (!sent) {
    // A rate limit is the one failure told as "too soon"; any other, a client that could not be
    // opened included, reads as an unreachable service.
    const bool too_soon =
        sent.error().code() == tolvarine_core::Case::Api && sent.error().text() == "rate_limited";
    return Unexpected(cmd_text(too_soon ? std::string(kResendTooSoon) : unreachable(host())));
  }
  return "We sent a new code to " + *email + ".";
}

// Does not wait for the poll. A login already under way runs to its end, and its success is then
// dropped by the generation check.
void AccountService::cancel_pending() {
  {
    std::lock_guard lock(pending_mu_);
    pending_.reset();
  }
  pending_cv_.notify_all();
}

CmdResult<AccountStatus> AccountService::sign_in(const std::string& email, std::string& password) {
  const Wiped wiped(password);
  const std::string trimmed(base::trim_white_space(email));
  if (trimmed.empty()) {
    return Unexpected(cmd_typed("sign_in", ErrorKind::Validation, std::string(kEmailInvalid)));
  }
  auto api = client(world_.default_base);
  auto outcome =
      api ? api->login(trimmed, password) : Result<account::LoginOutcome>(fail(api.error()));
  if (!outcome) return Unexpected(cmd_text(std::string(kServerUnreachable)));
  // An answered login that is not a success becomes a validation error with the user's words; a
  // value here means refused, none means go on to link.
  if (auto refused = login_outcome_message(outcome->status)) {
    return Unexpected(cmd_typed("sign_in", ErrorKind::Validation, std::move(*refused)));
  }
  auto linked = complete_device_link(outcome->token.view());
  if (!linked) return Unexpected(cmd_msg("sign_in", linked.error().user_message()));
  return std::move(*linked);
}

}  // namespace tolvarine_desktop::account_link
