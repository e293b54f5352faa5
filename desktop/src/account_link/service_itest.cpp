// The account service against the stand-in account service on loopback: linking and re-linking,
// unlinking with the service gone, sign-up with its verification poll, signing in, and what
// each failure leaves behind. Each device has its own HOME, settings file and keychain.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "account_link/account_itest_support.hpp"
#include "account_link/service.hpp"
#include "account_link/texts.hpp"
#include "support/fake_clock.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::account_link {
namespace {

using namespace testing;
using tolvarine_core::ErrorKind;
using tolvarine_test::wait_until;

// Links one device twice. The first link must leave matching traces in the keychain, the
// transfers' cache, the settings file and the service. The second must replace the token and the
// device id but keep the key.
TEST_F(AccountItest, ALinkStoresKeyTokenAndLinkAndAReLinkRetiresTheOldOneWithTheSameKey) {
  standin_->add_verified_account("ann@example.org", kPassword);
  Device d(base());
  const std::string code = link_code("ann@example.org");

  // The padding has to be gone from the claim: the body compared below carries the bare code.
  auto first = d.service->link("  " + code + "\n");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->linked);
  EXPECT_EQ(first->email, "ann@example.org");
  ASSERT_TRUE(first->device_id);
  EXPECT_FALSE(first->pending);
  const auto key = d.vault.stored("filesend-device-key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 44u);
  const auto token = d.vault.stored("filesend-device-token");
  ASSERT_TRUE(token);
  // The cache and the keychain must hold the same token, or transfers would present one the
  // service did not issue for this link.
  EXPECT_EQ(std::string(d.creds.token()->view()), *token);
  // The whole record is compared, so a token or key that slipped into the settings file would fail
  // here.
  EXPECT_EQ(
      d.link_on_disk(),
      (Json{{"email", "ann@example.org"}, {"device_id", *first->device_id}, {"api_base", base()}}));
  const auto claims = sent("/link_claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(
      Json::parse(claims[0].body),
      (Json{{"code", code}, {"name", "Desk"}, {"platform", "linux"}, {"pubkey", d.public_key()}}));
  // A first link has no earlier registration, so nothing may be retired yet.
  EXPECT_TRUE(sent("/device_unlink").empty());

  auto again = d.service->link(link_code("ann@example.org"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->device_id, first->device_id);
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  EXPECT_EQ(d.vault.stored("filesend-device-key"), key);
  // The old token was copied before the re-link, because the keychain entry now holds its
  // successor; the pair of checks shows that exactly one of the two still counts at the service.
  EXPECT_FALSE(registered(*token));
  EXPECT_TRUE(registered(*d.vault.stored("filesend-device-token")));
  ASSERT_EQ(sent("/device_unlink").size(), 1u);
  // Retiring is authorised by the old registration's own token, so a link has to keep hold of that
  // token while it stores the new one.
  EXPECT_EQ(sent("/device_unlink")[0].headers.at("authorization"), "Bearer " + *token);
}

// A refusal leaves the device as it was, but for a key made on the way, which the next attempt
// uses again. A blank code is no reason to refuse here: the service judges it.
TEST_F(AccountItest, AClaimTheServiceRefusesLeavesNothingButTheKey) {
  Device d(base());
  // Three spaces trim to an empty code, which is still sent: one claim is recorded, with "code"
  // equal to "".
  auto refused = d.service->link("   ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().user_message(), "claim link code: api: invalid_link_code");
  ASSERT_EQ(sent("/link_claim").size(), 1u);
  EXPECT_EQ(Json::parse(sent("/link_claim")[0].body)["code"], "");
  EXPECT_FALSE(d.settings->snapshot()->account);
  EXPECT_FALSE(d.creds.token());
  EXPECT_FALSE(d.vault.stored("filesend-device-token"));
  // The claim carries the public key, so the key is made and stored before the service can refuse.
  // That is why it remains while the token, cache and settings stay empty.
  const auto key = d.vault.stored("filesend-device-key");
  ASSERT_TRUE(key);
  const auto status = d.service->status();
  EXPECT_FALSE(status.linked);
  EXPECT_TRUE(status.fingerprint);

  standin_->add_verified_account("ann@example.org", kPassword);
  ASSERT_TRUE(d.service->link(link_code("ann@example.org")));
  // Making a new key on the retry would change the fingerprint the status already showed after the
  // refusal.
  EXPECT_EQ(d.vault.stored("filesend-device-key"), key);
}

// Retiring the old registration is the last step and not a condition of success: with that request
// answered 500, the link still succeeds and the failure shows up as one log line.
TEST_F(AccountItest, TheLinkStandsWhenThePreviousRegistrationCannotBeRetired) {
  standin_->add_verified_account("ann@example.org", kPassword);
  Device d(base());
  ASSERT_TRUE(d.service->link(link_code("ann@example.org")));
  // Set after the first link, so it meets the retirement that the second link attempts.
  standin_->force("/device_unlink", 500, R"({"error":"server_error"})");
  auto again = d.service->link(link_code("ann@example.org"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(log_.count(std::string(kRetireFailedLine) + "api: server_error"), 1u);
  EXPECT_EQ(d.settings->snapshot()->account->device_id, again->device_id);
}

// Two links at once: without an order between them each could make a key of its own, and the
// device would be registered with a key it no longer holds.
TEST_F(AccountItest, TwoLinksAtOnceRegisterOnlyTheKeyTheKeychainHolds) {
  standin_->add_verified_account("ann@example.org", kPassword);
  Device d(base());
  const std::string one = link_code("ann@example.org");
  const std::string two = link_code("ann@example.org");
  // Holding up a claim keeps one link busy long enough for the other thread to arrive while it is
  // still under way.
  standin_->delay("/link_claim", 300ms, 1);
  std::thread a([&] { EXPECT_TRUE(d.service->link(one)); });
  std::thread b([&] { EXPECT_TRUE(d.service->link(two)); });
  a.join();
  b.join();
  const auto claims = sent("/link_claim");
  ASSERT_EQ(claims.size(), 2u);
  // Both claims are held against the key that is in the keychain at the end. Had each link made
  // its own key, one of the two would differ.
  for (const auto& c : claims) EXPECT_EQ(Json::parse(c.body)["pubkey"], d.public_key());
  // The first registration was retired by the second.
  EXPECT_EQ(sent("/device_unlink").size(), 1u);
}

// Pins the order of the last steps of a link: memory takes the new link, then the file is saved,
// and the old registration is retired after a successful save.
TEST_F(AccountItest, AFailedSaveKeepsTheNewLinkInMemoryAndTheOldRegistrationAtTheService) {
  standin_->add_verified_account("ann@example.org", kPassword);
  Device d(base());
  ASSERT_TRUE(d.service->link(link_code("ann@example.org")));
  // Kept to show that the file is untouched by the failed save, while the snapshot in memory has
  // moved on to another device id.
  const Json before = d.link_on_disk();
  d.settings->set_faults(tolvarine_core::base::WriteFaults{1});
  auto failed = d.service->link(link_code("ann@example.org"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().user_message().starts_with("save config: ")) << failed.error();
  EXPECT_NE(d.settings->snapshot()->account->device_id, before["device_id"]);
  EXPECT_EQ(d.link_on_disk(), before);
  // The file still names the old device, so its registration must survive; retiring it before the
  // save would leave the file pointing at a registration that no longer exists.
  EXPECT_TRUE(sent("/device_unlink").empty());
}

// Unlinking has to clear everything local even when the request to retire the registration gets no
// answer.
TEST_F(AccountItest, UnlinkingWorksWithTheServiceGoneAndAFreshLinkGetsAFreshKey) {
  standin_->add_verified_account("ann@example.org", kPassword);
  Device d(base());
  auto linked = d.service->link(link_code("ann@example.org"));
  ASSERT_TRUE(linked);
  d.service->contacts().replace({ContactDto{"bob@example.org", 9, true}});
  // Remembered because an empty contact list is not enough: the version must also rise, so that a
  // reader comparing versions notices the change.
  const auto version = d.service->contacts().version();

  standin_.reset();  // the service stops answering
  // The retirement cannot reach anyone here, yet unlink reports success, since its failure is
  // ignored.
  ASSERT_TRUE(d.service->unlink());
  const auto status = d.service->status();
  EXPECT_FALSE(status.linked);
  EXPECT_FALSE(status.fingerprint);
  EXPECT_FALSE(d.vault.stored("filesend-device-key"));
  EXPECT_FALSE(d.vault.stored("filesend-device-token"));
  EXPECT_FALSE(d.creds.token());
  // The link is written as null in the settings file.
  EXPECT_EQ(d.link_on_disk(), Json(nullptr));
  // The tray forgets them too.
  EXPECT_TRUE(d.service->contacts().accepted().empty());
  EXPECT_GT(d.service->contacts().version(), version);

  standin_ = std::make_unique<tolvarine_test::AccountStandin>();
  standin_->add_verified_account("ann@example.org", kPassword);
  // The old address is gone with the old service; a device that is not linked uses its own.
  Device again(base());
  auto fresh = again.service->link(link_code("ann@example.org"));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->fingerprint, linked->fingerprint);
}

// Covers both ends of unlink: with no link there is no registration to retire and so no request,
// and with a link the failed save is reported after the local secrets are already gone.
TEST_F(AccountItest, UnlinkingAnUnlinkedDeviceAsksNothingAndOnlyASaveCanFail) {
  Device d(base());
  ASSERT_TRUE(d.service->unlink());
  EXPECT_TRUE(standin_->recorded().empty());

  standin_->add_verified_account("ann@example.org", kPassword);
  ASSERT_TRUE(d.service->link(link_code("ann@example.org")));
  d.settings->set_faults(tolvarine_core::base::WriteFaults{1});
  auto failed = d.service->unlink();
  ASSERT_FALSE(failed);
  // After the failed save, memory and file disagree: the snapshot has no account, while the file
  // still holds the link object. The token is gone from both the cache and the keychain
  // regardless.
  EXPECT_FALSE(d.settings->snapshot()->account);
  EXPECT_TRUE(d.link_on_disk().is_object());
  EXPECT_FALSE(d.creds.token());
  EXPECT_FALSE(d.vault.stored("filesend-device-token"));
}

// The link comes from the settings, the fingerprint from the keychain and the pending e-mail from
// the sign-up, so losing or gaining one must not change the others.
TEST_F(AccountItest, TheStatusShowsTheLinkTheKeyAndAPendingSignUpEachOnItsOwn) {
  standin_->add_verified_account("ann@example.org", kPassword);
  Device d(base());
  ASSERT_TRUE(d.service->link(link_code("ann@example.org")));
  d.vault.remove("filesend-device-key");  // behind the program's back
  auto status = d.service->status();
  EXPECT_TRUE(status.linked);
  EXPECT_FALSE(status.fingerprint);

  std::string password = kPassword;
  // A device that is already linked may start a sign-up for another address; its present link
  // stays until that sign-up is confirmed and linked.
  ASSERT_TRUE(d.service->create_account("new@example.org", password));
  status = d.service->status();
  EXPECT_TRUE(status.linked);
  EXPECT_TRUE(status.pending);
  EXPECT_EQ(status.pending_email, "new@example.org");
  // Compared as text, so the missing key must appear as "fingerprint": null and not be left out,
  // and the link's e-mail and the pending one must stay apart.
  EXPECT_EQ(status.to_json().dump(), Json({{"linked", true},
                                           {"email", "ann@example.org"},
                                           {"deviceId", *status.device_id},
                                           {"fingerprint", nullptr},
                                           {"pending", true},
                                           {"pendingEmail", "new@example.org"}})
                                         .dump());
}

// Follows a sign-up through its whole path: register, confirm the code, wake the poll, log in,
// link, and announce the change once.
TEST_F(AccountItest, ASignUpConfirmedByItsCodeLinksThisDeviceAtOnce) {
  Device d(base());
  std::string password = kPassword;
  auto created = d.service->create_account("  new@example.org \t", password);
  ASSERT_TRUE(created) << created.error().message;
  // The returned status is read before the sign-up is recorded, so it says not pending; the next
  // status call, below, shows the address.
  EXPECT_FALSE(created->pending);
  EXPECT_TRUE(password.empty());
  EXPECT_EQ(Json::parse(sent("/register").at(0).body),
            (Json{{"email", "new@example.org"}, {"password", kPassword}}));
  EXPECT_EQ(d.service->status().pending_email, "new@example.org");

  const auto code = standin_->verification_code("new@example.org");
  ASSERT_TRUE(code);
  // Splits the code after its third character, as people type it: 123456 would go in as "123 456"
  // and must still be accepted.
  auto verified = d.service->verify_code(code->substr(0, 3) + " " + code->substr(3));
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(*verified, kVerified);
  // The poll waits an hour between logins: only the confirmation can have woken it.
  ASSERT_TRUE(wait_until([&] { return d.service->status().linked; }, 20s));
  // The poll links first and then clears the sign-up and sends its event, so "linked" can be seen
  // a moment early. Waiting for the poll to end makes the checks below stable.
  ASSERT_TRUE(wait_until([&] { return d.service->running_polls() == 0; }));
  const auto status = d.service->status();
  EXPECT_EQ(status.email, "new@example.org");
  EXPECT_FALSE(status.pending);
  EXPECT_EQ(d.events.load(), 1);
  // One confirmation allows one login; a second would mean that the wake-up flag was not taken
  // back.
  EXPECT_EQ(sent("/login").size(), 1u);
}

// Runs a refused sign-up for each row and checks the words shown, the wiped password and that no
// sign-up is left pending.
TEST_F(AccountItest, SignUpRefusalsAreToldAndLeaveNoSignUpPending) {
  Device d(base());
  struct Row {
    std::string email;
    std::optional<std::string> forced;  // the register endpoint's answer
    std::string context;
    ErrorKind kind;
    std::string message;
  };
  // The blank address is refused locally, with its own context and kind. The others come from the
  // service: a known error code gets local wording, while "email_taken" shows the message sent
  // with it.
  const Row rows[] = {
      {" \t ", std::nullopt, "account_register", ErrorKind::Validation,
       "That email looks invalid."},
      {"a@example.org", R"({"error":"weak_password"})", "command", ErrorKind::Internal,
       "Use 10 or more characters with upper and lowercase letters, a number and a symbol, and "
       "avoid common passwords."},
      {"a@example.org", R"({"error":"email_taken","message":"Use another address."})", "command",
       ErrorKind::Internal, "Use another address."},
      {"a@example.org", R"({"error":"rate_limited"})", "command", ErrorKind::Internal,
       "Please wait a moment and try again."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // Cleared in each round so that the request count below belongs to this row alone: 0 for the
    // blank address, 1 for a forced answer.
    standin_->clear_recorded();
    if (row.forced) standin_->force("/register", 400, *row.forced);
    std::string password = kPassword;
    auto refused = d.service->create_account(row.email, password);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().context, row.context);
    EXPECT_EQ(refused.error().kind, row.kind);
    EXPECT_EQ(refused.error().message, row.message);
    EXPECT_TRUE(password.empty());
    EXPECT_EQ(standin_->recorded().size(), row.forced ? 1u : 0u);
    EXPECT_FALSE(d.service->status().pending);
  }
  // With every sign-up above refused, there is no address to confirm or to send a code to, so both
  // commands give the same answer.
  for (auto answer : {d.service->verify_code("123456"), d.service->resend_verification()}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, kNoSignupWaiting);
    EXPECT_EQ(answer.error().context, "command");
  }
}

// A wrong code and a resend, refused or granted, must neither end the pending sign-up nor set its
// poll going.
TEST_F(AccountItest, AWrongCodeOrAResendTooSoonLeavesTheSignUpAsItWas) {
  Device d(base());
  std::string password = kPassword;
  ASSERT_TRUE(d.service->create_account("new@example.org", password));
  const std::string code = *standin_->verification_code("new@example.org");
  // Keeps the guess wrong even in the rare case that the real code is 000000; then 000001 is
  // tried.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  auto refused = d.service->verify_code(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().context, "account_verify");
  EXPECT_EQ(refused.error().kind, ErrorKind::Validation);
  EXPECT_EQ(refused.error().message, kWrongCode);

  auto too_soon = d.service->resend_verification();
  ASSERT_FALSE(too_soon);
  EXPECT_EQ(too_soon.error().message, kResendTooSoon);
  standin_->force("/verify_resend", 200, R"({"ok":true})");
  auto resent = d.service->resend_verification();
  ASSERT_TRUE(resent);
  EXPECT_EQ(*resent, "We sent a new code to new@example.org.");
  EXPECT_EQ(d.service->status().pending_email, "new@example.org");
  // Only a confirmed code wakes the poll early, so no login may have been sent by now.
  EXPECT_TRUE(sent("/login").empty());
}

// A sign-up cancelled and another started at once: the first poll must end without ever taking
// the second sign-up for its own, even though both addresses are confirmed.
TEST_F(AccountItest, ACancelAndANewSignUpAtOnceNeverMixTheTwo) {
  Device d(base(), brisk());
  std::string first = kPassword;
  ASSERT_TRUE(d.service->create_account("first@example.org", first));
  const auto first_generation = d.service->pending_generation();
  d.service->cancel_pending();
  std::string second = kPassword;
  ASSERT_TRUE(d.service->create_account("second@example.org", second));
  // Cancelling does not reset the counter. With a reused number the first poll would take the
  // second sign-up for its own and log in with the wrong password.
  EXPECT_GT(d.service->pending_generation(), first_generation);
  EXPECT_EQ(d.service->status().pending_email, "second@example.org");
  // Confirming the cancelled address as well means that a stray login of the first poll would
  // succeed and link the wrong account.
  standin_->confirm_email("first@example.org");
  standin_->confirm_email("second@example.org");

  ASSERT_TRUE(wait_until([&] { return d.service->status().linked; }, 20s));
  ASSERT_TRUE(wait_until([&] { return d.service->running_polls() == 0; }));
  EXPECT_EQ(d.service->status().email, "second@example.org");
  EXPECT_EQ(log_.count(kPollCancelledLine), 1u);
  EXPECT_EQ(d.events.load(), 1);
  for (const auto& login : sent("/login")) {
    EXPECT_EQ(Json::parse(login.body)["email"], "second@example.org");
  }
}

// A refused login and a server error both end the poll for good; unlike "unverified" or "rate
// limited", neither is tried again.
TEST_F(AccountItest, APollWhoseLoginFailsStopsSaysSoAndForgetsTheSignUp) {
  const std::string answers[] = {R"({"error":"unauthorized"})", R"({"error":"server_error"})"};
  const int statuses[] = {401, 500};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(answers[i]);
    Device d(base(), brisk());
    const std::string email = "poll" + std::to_string(i) + "@example.org";
    // Forced before the sign-up starts, so that the poll's first login already meets it.
    standin_->force("/login", statuses[i], answers[i]);
    std::string password = kPassword;
    ASSERT_TRUE(d.service->create_account(email, password));
    ASSERT_TRUE(wait_until([&] { return !d.service->status().pending; }));
    // Waited for separately, because the poll clears the sign-up before it sends the event.
    ASSERT_TRUE(wait_until([&] { return d.events.load() == 1; }));
    EXPECT_FALSE(d.service->status().linked);
    // The log is shared by both rounds, so the expected count grows from 1 to 2, while each
    // round's new device starts its events at zero.
    EXPECT_EQ(log_.count(kPollStoppedLine), static_cast<std::size_t>(i + 1));
  }
}

// The e-mail's link works for a day; after that the poll lets go of the password.
TEST_F(AccountItest, AnUnconfirmedSignUpForgetsItsPasswordAfterADay) {
  // Declared before the device, so it is destroyed after it: the poll reads this clock until the
  // service has ended.
  tolvarine_test::FakeClock clock;
  Device d(base(), woken_only(), clock);
  std::string password = kPassword;
  ASSERT_TRUE(d.service->create_account("slow@example.org", password));
  clock.advance(23h);
  EXPECT_TRUE(d.service->status().pending);
  // 23 h and 1 h add up to exactly the 86,400,000 ms of the default lifetime, and the poll gives
  // up at the deadline itself, not just past it. It notices at the end of a slice, which passes in
  // real time.
  clock.advance(1h);
  ASSERT_TRUE(wait_until([&] { return d.service->running_polls() == 0; }));
  EXPECT_FALSE(d.service->status().pending);
  EXPECT_EQ(d.events.load(), 1);
  EXPECT_EQ(log_.count(kPollExpiredLine), 1u);
  EXPECT_TRUE(sent("/login").empty());
}

// First checks what each refused sign-in shows, then that repeated sign-ins renew this device's
// registration without touching another computer's, and last a link that fails after a good login.
TEST_F(AccountItest, SigningInLinksThisDeviceAndEveryRefusalIsTheUsersWords) {
  standin_->add_verified_account("ann@example.org", kPassword);
  standin_->add_verified_account("sus@example.org", kPassword);
  standin_->suspend("sus@example.org");
  // Registers through a bare client instead of the service, so the address stays unverified and no
  // poll is running for it.
  ASSERT_TRUE(account::ApiClient::open(base())->register_account("new@example.org", kPassword));
  Device d(base());
  struct Row {
    std::string email, password;
    std::optional<std::pair<int, std::string>> forced;
    std::string context;
    std::string message;
  };
  // The 429 is an answer about this login and counts as a refusal, under "sign_in"; the 500 with
  // an unreadable body is a failed request and is told as an unreachable server, under "command".
  const Row rows[] = {
      {"  ", kPassword, std::nullopt, "sign_in", "That email looks invalid."},
      {"ann@example.org", "wrong", std::nullopt, "sign_in", "Check your email and password."},
      {"new@example.org", kPassword, std::nullopt, "sign_in",
       "Check your email and click the verification link, then try again."},
      {"sus@example.org", kPassword, std::nullopt, "sign_in",
       "This account has been suspended. Contact support."},
      {"ann@example.org", kPassword, std::pair(429, R"({"error":"rate_limited"})"), "sign_in",
       "Please wait a moment and try again."},
      {"ann@example.org", kPassword, std::pair(500, "oops"), "command",
       "Could not reach the server. Check your connection and try again."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    standin_->clear_recorded();
    if (row.forced) standin_->force("/login", row.forced->first, row.forced->second);
    std::string password = row.password;
    auto refused = d.service->sign_in(row.email, password);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().context, row.context);
    EXPECT_EQ(refused.error().message, row.message);
    EXPECT_EQ(refused.error().kind,
              row.context == "sign_in" ? ErrorKind::Validation : ErrorKind::Internal);
    EXPECT_TRUE(password.empty());
    // One request means the login alone: a refusal must not go on to ask for a link code. Two
    // spaces trim to nothing and send no request at all.
    EXPECT_EQ(standin_->recorded().size(), row.email == "  " ? 0u : 1u);
  }
  EXPECT_FALSE(d.service->status().linked);

  std::string password = kPassword;
  auto signed_in = d.service->sign_in(" ann@example.org ", password);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_TRUE(signed_in->linked);
  EXPECT_EQ(signed_in->email, "ann@example.org");

  // A second computer of the same account, then this one again: a new registration each time,
  // the one before retired, this device's key unchanged.
  Device other(base());
  password = kPassword;
  ASSERT_TRUE(other.service->sign_in("ann@example.org", password));
  EXPECT_NE(other.service->status().device_id, signed_in->device_id);
  // Read before signing in again, since that replaces the keychain's token.
  const auto old_token = *d.vault.stored("filesend-device-token");
  password = kPassword;
  auto again = d.service->sign_in("ann@example.org", password);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, signed_in->fingerprint);
  EXPECT_NE(again->device_id, signed_in->device_id);
  EXPECT_FALSE(registered(old_token));
  // The other computer's registration must survive: a sign-in retires the one this device held,
  // not the account's others.
  EXPECT_TRUE(registered(*other.vault.stored("filesend-device-token")));

  // A link that fails after the login is told whole, its steps first.
  standin_->force("/link_start", 500, R"({"error":"server_error"})");
  password = kPassword;
  auto unlinked = d.service->sign_in("ann@example.org", password);
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().context, "sign_in");
  EXPECT_EQ(unlinked.error().message, "start device link: api: server_error");
}

}  // namespace
}  // namespace tolvarine_desktop::account_link
