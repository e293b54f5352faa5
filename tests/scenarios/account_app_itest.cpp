// An account in the real application binary, as a user meets it: the binary under a private
// Xvfb with the private keyring of with_keyring.sh, the stand-in account service over TLS under
// a certificate authority of the test's own, and the Settings page driven by clicks. A deep link
// handed over by a later launch, creating an account and confirming it with the e-mailed code,
// the contacts in the tray's quick send, and unlinking while the service is down. Screenshots of
// each step go to the test output folder.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/client.hpp"
#include "app/app_state.hpp"
#include "base/base64.hpp"
#include "base/strict_json.hpp"
#include "keys/keychain.hpp"
#include "scenarios/app_binary_itest_support.hpp"
#include "shell/test_account_service.hpp"
#include "support/account_standin.hpp"
#include "support/desktop/app_world.hpp"
#include "support/desktop/keys.hpp"
#include "support/keyring.hpp"
#include "support/line_process.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "vault/device_keypair.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace fs = std::filesystem;
namespace account = tolvarine_core::account;
using namespace std::chrono_literals;
using namespace itest;
using tolvarine_core::base::Json;

constexpr auto kPageWait = 60s;
constexpr const char* kEmail = "maren@example.org";
// Serves for the second account, Bob's, as well.
constexpr const char* kPassword = "Blue-Kettle-47-Rain";

// libcurl's write callback. It may run several times for one reply, so it appends, and data has no
// terminating zero, so the length is passed on. Returning anything other than size * n would make
// curl fail the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A control of the stand-in over its control port, as a test that runs it elsewhere would ask.
Json control(std::uint16_t port, const std::string& op, const Json& body) {
  std::string reply;
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + op;
  const std::string text = body.dump();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer without copying the text, so text must live until the transfer is
  // done. Setting it also makes the request a POST.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  // The result is not looked at here: a failed transfer leaves reply empty or cut short, and the
  // parse below then gives a discarded value instead of throwing. Callers must check for the field
  // they need.
  curl_easy_perform(c);
  curl_easy_cleanup(c);
  return Json::parse(reply, nullptr, false);
}

// The stand-in tray host of tests/tools/sni_watcher.py on the test's session bus.
class TrayHost {
 public:
  explicit TrayHost(const fs::path& scratch) : err_(scratch / "tray-host.txt") {
    std::string error;
    proc_ = tolvarine_test::LineProcess::start(
        {"/usr/bin/python3", tolvarine_test::source_dir() + "/tests/tools/sni_watcher.py"}, err_,
        error);
    // The host counts as ready only after printing exactly this line. A process that did not
    // start, printed something else or stayed silent for 30 seconds leaves ready_ false.
    ready_ = proc_ && proc_->read_line(30s) == std::optional<std::string>("{\"ready\": true}");
  }
  bool ready() const { return ready_; }
  std::string errors() const { return fs::exists(err_) ? tolvarine_test::read_file(err_) : ""; }
  // Needs a started process, so tests assert ready() first. No answer in time becomes {"ok":
  // false}, which send_menu reads as an empty layout.
  Json request(const Json& req) {
    const auto line = proc_->request(req.dump(), kStartWait + 5s);
    return line ? Json::parse(*line, nullptr, false) : Json{{"ok", false}};
  }
  // The labels of the "Send files..." submenu, top to bottom.
  std::vector<std::string> send_menu() {
    // Separators become "---", so a test can compare the whole menu, order and dividers included,
    // with one list of strings. The result is empty when there is no such submenu.
    std::vector<std::string> out;
    for (const auto& e : request({{"op", "layout"}}).value("layout", Json::array())) {
      if (e.value("label", "") != "Send files...") continue;
      for (const auto& c : e.value("children", Json::array())) {
        out.push_back(c.value("type", "") == "separator" ? "---" : c.value("label", ""));
      }
    }
    return out;
  }

 private:
  fs::path err_;
  std::unique_ptr<tolvarine_test::LineProcess> proc_;
  bool ready_ = false;
};

// One test's surroundings: a display, a certificate authority and the account service. SetUp
// builds them, configure points an installation at them, and client and sent look at the service
// from outside the application.
class AccountApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test stores entries in the keychain and expects them gone at the end, so it runs only
    // against a private, unlocked keyring.
    if (tolvarine_test::private_keyring_mode() != "unlocked") {
      GTEST_SKIP() << "runs inside tests/support/with_keyring.sh (ctest does that)";
    }
    xvfb_ = tolvarine_test::Xvfb::start();
    if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_NO_FATAL_FAILURE(tolvarine_test::make_test_ca(certs_.path(), "127.0.0.1", ca_));
    standin_ = std::make_unique<tolvarine_test::AccountStandin>(tolvarine_test::StandinOptions{
        .tls_cert_pem = ca_.cert.string(), .tls_key_pem = ca_.key.string()});
  }

  // A folder-synced installation that starts on its running pane, pointed at the stand-in.
  void configure(Installation& inst) {
    // The preparation runs in the test's own process, so the variables must name the
    // installation's folders before AppState is built; the application is later started on the
    // same folders.
    tolvarine_test::TempHome env;
    env.set_env("HOME", inst.home().string());
    env.set_env("XDG_CONFIG_HOME", inst.config().string());
    env.set_env("XDG_DATA_HOME", inst.data().string());
    const fs::path root = inst.home() / "Shared";
    fs::create_directories(root);
    auto config = keys::testing::configure_folder(root);
    keys::KeyringVault keychain;
    app::AppState state(config, tolvarine_test::app_world(keychain));
    // The vault file below is written for this identity, so the identity has to exist first.
    auto identity = state.keys.identity().vault_device_keypair();
    // Returns from configure only, which is why the test calls it inside ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(identity) << identity.error();
    const auto key = keys::testing::random_key();
    keys::testing::write_vault_file(root, keys::testing::vault_of(key, {&*identity}, true));
    // The same key goes into the vault file and into the keychain; with two different keys the
    // installation would not match its own vault.
    ASSERT_TRUE(keys::store_key(keychain, key, state.keys.heal().gate()));
    // These reach the application through its environment, so they must be set before it starts.
    // The second names the test's own authority, which the system does not know.
    inst.extra_env[kTestAccountServiceVariable] = standin_->base_url();
    inst.extra_env[kTestAccountCaVariable] = ca_.ca.string();
  }

  account::ApiClient client() const {
    return account::ApiClient::open(standin_->base_url(),
                                    account::TransportOptions{.ca_file = ca_.ca.string()})
        .value();
  }
  std::size_t sent(const std::string& path) const {
    std::size_t n = 0;
    // Matches the whole target, so a request with a query string after the path is not counted.
    for (const auto& r : standin_->recorded()) n += r.target == "/api/v1" + path ? 1 : 0;
    return n;
  }

  std::unique_ptr<tolvarine_test::Xvfb> xvfb_;
  tolvarine_test::TempDir certs_;
  tolvarine_test::TempDir scratch_;
  tolvarine_test::TestCa ca_;
  std::unique_ptr<tolvarine_test::AccountStandin> standin_;
};

// The steps build on each other and cannot be reordered: the account made in the form is the one
// Bob's request goes to, and its link is what the last part removes.
TEST_F(AccountApp, AnAccountMadeInSettingsLinksThisDeviceAndUnlinksWithTheServiceDown) {
  Installation inst;
  ASSERT_NO_FATAL_FAILURE(configure(inst));
  // Started before the application, so that a tray host is already on the bus when the icon is
  // registered.
  TrayHost host(scratch_.path());
  ASSERT_TRUE(host.ready()) << host.errors();
  RunningApp app(inst, xvfb_->display());
  ASSERT_TRUE(app.connected());
  ASSERT_TRUE(app.wait_for_output("sync loop started")) << inst.output();
  // As the tray's Open does.
  ASSERT_TRUE(app.request({{"op", "show"}, {"window", "main"}}).value("ok", false));
  ASSERT_TRUE(app.wait_for_page()) << inst.output();
  SetupPage page(app, "account-");
  ASSERT_TRUE(page.running()) << inst.output();
  app.eval(
      "document.getElementById('tabbtn-settings').click();"
      "document.getElementById('account-section').open = true;"
      "document.getElementById('account-section').scrollIntoView({block: 'start'}); return true");
  ASSERT_TRUE(
      page.says("document.getElementById('account-status').textContent === "
                "'Not linked to a tolvarine.app account.'",
                kPageWait))
      << page.shown();
  page.snap("1-not-linked");

  // A link any web page could have started fills the form, and nothing more.
  {
    // The second launch gets a control socket of its own, so it does not collide with the running
    // application's.
    auto later = spawn(inst, xvfb_->display(), inst.runtime() / "second.sock",
                       {"tolvarine://link?code=PLANTED-42&base=https://evil.example"});
    ASSERT_TRUE(later);
    // Exiting with 0 by itself shows that this launch handed its link over instead of staying open
    // as a second application.
    EXPECT_EQ(wait_exit(later, kStartWait), 0);
  }
  ASSERT_TRUE(
      page.says("document.getElementById('account-link-code').value === 'PLANTED-42' && "
                "!document.getElementById('account-link-note').hidden",
                kPageWait))
      << inst.output();
  app.eval("document.getElementById('account-link-details').scrollIntoView(); return true");
  page.snap("2-deep-link-waits");
  // This means something only after the wait above: before the link has reached the form, a count
  // of zero would prove nothing.
  EXPECT_EQ(sent("/link_claim"), 0u);
  // Clears the planted code, so that nothing of it remains in the form for the steps that follow.
  app.eval(
      "document.getElementById('account-link-code').value = '';"
      "document.getElementById('account-link-details').open = false; return true");

  // A new account, as the user fills the form.
  app.eval(
      "document.getElementById('account-create-email').value = " + Json(kEmail).dump() +
      "; document.getElementById('account-create-password').value = " + Json(kPassword).dump() +
      "; document.getElementById('account-section')"
      ".scrollIntoView({block: 'start'}); return true");
  page.snap("3-create-form");
  page.click("account-create");
  ASSERT_TRUE(page.says("!document.getElementById('account-pending').hidden", kPageWait))
      << page.shown() << inst.output();
  EXPECT_EQ(page.text("account-pending-line"),
            std::string("Check your email to verify ") + kEmail + ".");
  page.snap("4-pending");

  // The code from the e-mail, read through the stand-in's control port.
  const Json code = control(standin_->control_port(), "/verification_code", {{"email", kEmail}});
  // A failed control call shows up here, since its discarded reply contains no "code".
  ASSERT_TRUE(code.contains("code") && code["code"].is_string()) << code.dump();
  const std::string digits = code["code"].get<std::string>();
  // The code is typed with a space after three digits, "123456" as "123 456", so the form must
  // accept that grouping too. dump() quotes the text as a script string.
  app.eval("document.getElementById('account-verify-code').value = " +
           Json(digits.substr(0, 3) + " " + digits.substr(3)).dump() + "; return true");
  page.click("account-verify");
  ASSERT_TRUE(page.says("document.getElementById('account-status').textContent === 'Linked as " +
                            std::string(kEmail) + "'",
                        kPageWait))
      << page.shown() << inst.output();
  ASSERT_TRUE(
      page.says("!document.getElementById('account-fingerprint-row').hidden && "
                "!document.getElementById('account-device-row').hidden"));
  page.snap("5-linked");

  // What linking left in this user's keychain and settings.
  keys::KeyringVault keychain;
  // Two layers: the outer value says that the keychain could be read, the inner one that the entry
  // exists.
  const auto key = keychain.load("filesend-device-key");
  ASSERT_TRUE(key && *key);
  // 44 characters is the base64 length of 32 bytes: ten groups of three bytes give 40, and the
  // last two bytes with one pad character give 4 more.
  EXPECT_EQ((*key)->size(), 44u);
  const auto token = keychain.load("filesend-device-token");
  ASSERT_TRUE(token && *token);
  const std::string device_token((*token)->view());
  // Using the token against the service proves more than its presence: it must belong to a
  // registration the service knows.
  EXPECT_TRUE(client().own_devices(device_token)) << "the stored token opens the registration";
  auto decoded = tolvarine_core::base::base64_decode_secret((*key)->view());
  ASSERT_TRUE(decoded);
  // Worked out from the stored secret, not read from the page, so the comparison below ties what
  // the user sees to the key in the keychain.
  const std::string fingerprint =
      tolvarine_core::vault::DeviceKeypair::from_secret(decoded->span())->fingerprint();
  EXPECT_EQ(page.text("account-fingerprint"), fingerprint);
  EXPECT_EQ(Json::parse(tolvarine_test::read_file(inst.settings_file()))["account"]["email"],
            kEmail);

  // A contact of the new account, fetched as the Send files tab does, reaches the tray.
  standin_->add_verified_account("bob@example.org", kPassword);
  // Bob has no running application. His side is played through the client: log in, start a link,
  // claim it for a device, then send the contact request with that device's token.
  const auto bob = client().login("bob@example.org", kPassword).value();
  const auto bob_code = client().link_start(bob.token.view()).value();
  const auto bob_device = client()
                              .link_claim(bob_code, "Bob's laptop", "linux",
                                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")
                              .value();
  ASSERT_TRUE(client().contact_request(bob_device.device_token.view(), kEmail));
  // The first sync brings in Bob's request with the account id needed to answer it; the second,
  // after the answer, fetches him as an accepted contact.
  const Json listed = app.invoke("contacts_sync");
  ASSERT_TRUE(listed.value("ok", false)) << listed.dump();
  const auto bob_id = listed["value"]["pending"].at(0).value("accountId", std::int64_t{0});
  ASSERT_TRUE(
      app.invoke("contact_respond", {{"accountId", bob_id}, {"accept", true}}).value("ok", false));
  ASSERT_TRUE(app.invoke("contacts_sync").value("ok", false));
  // The menu lives in another process and may change after the call has returned, so it is polled
  // instead of read once.
  EXPECT_TRUE(tolvarine_test::wait_until(
      [&] {
        return host.send_menu() ==
               std::vector<std::string>{"bob@example.org", "---", "Send to someone else..."};
      },
      kPageWait))
      << Json(host.send_menu()).dump();

  // Unlinking while the service is down: the device forgets its link all the same.
  standin_.reset();
  app.eval(
      "document.getElementById('account-section').scrollIntoView({block: 'start'}); return true");
  page.click("account-unlink");
  // The question must be open before its OK button is clicked; until then nothing has been
  // unlinked.
  ASSERT_TRUE(page.says("document.getElementById('confirm-overlay').classList.contains('show')"));
  page.snap("6-unlink-question", true);
  page.click("confirm-ok");
  ASSERT_TRUE(
      page.says("document.getElementById('account-status').textContent === "
                "'Not linked to a tolvarine.app account.'",
                kPageWait))
      << page.shown() << inst.output();
  EXPECT_EQ(page.text("status-text"), "This device is no longer linked to an account.");
  page.snap("7-unlinked");
  // The first star takes the result of a read that must succeed; what has to be empty is the entry
  // inside it.
  EXPECT_FALSE(*keychain.load("filesend-device-key"));
  EXPECT_FALSE(*keychain.load("filesend-device-token"));
  const Json saved = Json::parse(tolvarine_test::read_file(inst.settings_file()));
  // The settings must hold null for the account, so a restart would not find the old link there.
  EXPECT_TRUE(saved["account"].is_null());
  // The tray forgets the contacts with the link.
  EXPECT_TRUE(tolvarine_test::wait_until(
      [&] {
        return host.send_menu() ==
               std::vector<std::string>{"No contacts yet", "---", "Send to someone else..."};
      },
      kPageWait))
      << Json(host.send_menu()).dump();
  // Quitting comes last and must give 0, so an application that broke while unlinking without the
  // service still fails the test.
  EXPECT_EQ(app.quit(), 0);
}

}  // namespace
}  // namespace tolvarine_desktop::shell
