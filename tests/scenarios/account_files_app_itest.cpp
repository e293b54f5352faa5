// Files sent through the account, as users do it, with the real binary on two computers: each
// in a network namespace, home, session bus and keyring of its own, on a LAN whose third host
// runs the stand-in account service over TLS. Both signed in to one account in Settings, the
// first picks a file in the chooser of the Send files tab and sends it to the other computer's
// tile; that one asks, saves the file into its downloads folder, opens it and shows it. Then the
// second computer is signed in as another person, who wants to be asked about every file,
// declines one, and the sender's list says so. Screenshots of each step go to the test output
// folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "scenarios/app_binary_itest_support.hpp"
#include "scenarios/send_files_support.hpp"
#include "scenarios/two_computers_fixture.hpp"
#include "shell/test_account_service.hpp"
#include "support/account_standin.hpp"
#include "support/netns.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace itest;
using tolvarine_core::base::Json;

constexpr const char* kMaren = "maren@example.org";
constexpr const char* kBob = "bob@example.org";
constexpr const char* kPassword = "Blue-Kettle-47-Rain";
// A sanitizer build moving 30 MiB on a loaded machine, whichever way the ladder takes.
constexpr auto kSendWait = 240s;

// The row of the page's Transfers list that names `file`, as the user reads it ("" while none).
std::string row_text(RunningApp& app, const std::string& file) {
  const Json t = app.eval(
      "const li = [...document.querySelectorAll('#transfers-list li')].find((li) => "
      "li.querySelector('.tx-line').textContent.endsWith(': ' + " +
      Json(file).dump() + ")); return li ? li.innerText : ''");
  return t.is_string() ? t.get<std::string>() : "";
}

// The list record of `file` as the page reads it; null while there is none.
Json transfer_of(RunningApp& app, const std::string& file) {
  const Json found =
      app.invoke("transfers_search", {{"query", file}, {"limit", 20}, {"offset", 0}});
  for (const auto& t : found.value("value", Json::array())) {
    if (t.value("filename", "") == file) return t;
  }
  return nullptr;
}

class AccountFilesApp : public TwoComputersOnOneLan {
 protected:
  static constexpr std::size_t kService = 2;

  AccountFilesApp() : TwoComputersOnOneLan(3) {}

  void SetUp() override {
    TwoComputersOnOneLan::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const tolvarine_test::NetLab::Node& host = lab_->node(kService);
    ASSERT_NO_FATAL_FAILURE(tolvarine_test::make_test_ca(certs_.path(), host.ip(), ca_));
    std::string failed;
    // Made on a thread inside the service's host, so that its sockets and threads live there.
    const auto entered = tolvarine_test::in_netns(host.netns(), [&] {
      try {
        svc_ = std::make_unique<tolvarine_test::AccountStandin>(tolvarine_test::StandinOptions{
            .tls_cert_pem = ca_.cert.string(), .tls_key_pem = ca_.key.string(), .host = host.ip()});
      } catch (const std::exception& e) {
        failed = e.what();
      }
      return true;
    });
    ASSERT_TRUE(entered) << "cannot enter " << host.netns();
    ASSERT_TRUE(svc_) << failed;
    svc_->add_verified_account(kMaren, kPassword);
    svc_->add_verified_account(kBob, kPassword);
    for (Installation& inst : insts_) {
      inst.extra_env[kTestAccountServiceVariable] = svc_->base_url();
      inst.extra_env[kTestAccountCaVariable] = ca_.ca.string();
    }
    // The second computer's desktop names its downloads folder, as a desktop session does.
    tolvarine_test::write_file(insts_[1].config() / "user-dirs.dirs",
                               "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  }

  // Signs the computer of `page` in to `email` in Settings, as the user does; its device id at
  // the service, "" when the sign-in failed (the test has failed then).
  std::string sign_in(RunningApp& app, SetupPage& page, const std::string& email,
                      const std::string& shot) {
    app.eval(
        "document.getElementById('tabbtn-settings').click();"
        "const s = document.getElementById('account-section'); s.open = true;"
        "s.scrollIntoView({block: 'start'}); return true");
    if (!page.says("document.getElementById('account-status').textContent === "
                   "'Not linked to a tolvarine.app account.'")) {
      ADD_FAILURE() << page.shown();
      return "";
    }
    app.eval("document.getElementById('account-signin-email').value = " + Json(email).dump() +
             "; document.getElementById('account-signin-password').value = " +
             Json(kPassword).dump() + "; return true");
    page.click("account-signin");
    if (!page.says("document.getElementById('account-status').textContent === 'Linked as " + email +
                       "' && !document.getElementById('account-device-row').hidden",
                   kMeshWait)) {
      ADD_FAILURE() << page.shown();
      return "";
    }
    page.snap(shot);
    return page.text("account-device-id");
  }

  // The user picks `file` in the chooser that a click on the drop zone of the first computer
  // opens; it stands alone among the staged files then.
  void stage_on_first(const fs::path& file) {
    a_->eval("document.getElementById('tabbtn-files').click(); return true");
    pa_->click("drop-pick");
    ASSERT_TRUE(choose_in_dialog(display(0), file)) << insts_[0].output();
    ASSERT_TRUE(
        pa_->says("document.querySelectorAll('#drop-chips li').length === 1 && "
                  "document.querySelector('#drop-chips li').textContent.includes(" +
                  Json(file.filename().string()).dump() + ")"))
        << pa_->shown();
  }

  // The Transfers list in view, shot.
  static void snap_list(RunningApp& app, SetupPage& page, const std::string& name) {
    app.eval(
        "document.getElementById('tabbtn-files').click();"
        "document.getElementById('transfers').scrollIntoView({block: 'start'}); return true");
    page.snap(name);
  }

  tolvarine_test::TempDir certs_;
  tolvarine_test::TestCa ca_;
  std::unique_ptr<tolvarine_test::AccountStandin> svc_;
};

TEST_F(AccountFilesApp, AFileReachesTheUsersOtherComputerAndAnotherPersonDeclinesOne) {
  prepare_chooser(insts_[0]);
  join("acctfiles-", Method::Folder);
  ASSERT_FALSE(HasFatalFailure());
  Installation& a_inst = insts_[0];
  Installation& b_inst = insts_[1];
  SetupPage& pa = *pa_;
  SetupPage& pb = *pb_;

  // Both sign in to the one account, each under the name its user gave it.
  ASSERT_TRUE(a_->invoke("set_device_name", {{"name", "Laptop"}}).value("ok", false));
  ASSERT_TRUE(b_->invoke("set_device_name", {{"name", "Desk"}}).value("ok", false));
  ASSERT_FALSE(sign_in(*a_, pa, kMaren, "acctfiles-a-linked").empty()) << a_inst.output();
  const std::string b_device = sign_in(*b_, pb, kMaren, "acctfiles-b-linked");
  ASSERT_FALSE(b_device.empty()) << b_inst.output();

  // The first sends a file picked in the chooser to the second's tile once it shows online.
  const fs::path movie = a_inst.home() / "holiday.mov";
  write_pattern(movie, 30u << 20, 1);
  const std::string tile =
      "document.querySelector('#send-tiles .tile[data-key=\"device:" + b_device + "\"]')";
  ASSERT_NO_FATAL_FAILURE(stage_on_first(movie));
  ASSERT_TRUE(pa.says(tile + " !== null && " + tile +
                          ".querySelector('.tile-label').textContent === 'Desk' && " + tile +
                          ".querySelector('.tile-sub').textContent === 'Online'",
                      kMeshWait))
      << pa.shown();
  pa.snap("acctfiles-a-staged");
  a_->eval(tile + ".click(); return true");

  // The second asks, with the file's name and size and who sends it, and saves it on Accept.
  const std::string card = "document.getElementById('offer-card')";
  ASSERT_TRUE(pb.says(card + ".classList.contains('show') && "
                             "document.getElementById('offer-file').textContent === 'holiday.mov'",
                      kMeshWait))
      << pb.shown() << "\n"
      << b_inst.output() << "\n-----\n"
      << a_inst.output();
  // Nothing asked the sender whether to share the address with the user's own computer.
  EXPECT_FALSE(a_->eval("return document.getElementById('confirm-overlay').classList.contains("
                        "'show')") == Json(true));
  EXPECT_EQ(pb.text("offer-title"), std::string(kMaren) + " wants to send you a file");
  const std::string size = pb.text("offer-size");
  EXPECT_TRUE(size.starts_with("30") && size.ends_with(" MB")) << size;
  pb.snap("acctfiles-b-offer", true);
  pb.click("offer-accept");
  const fs::path downloads = b_inst.home() / "Downloads";
  const fs::path saved = downloads / "holiday.mov";
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return fs::exists(saved) && fs::file_size(saved) == fs::file_size(movie); }, kSendWait,
      200ms))
      << b_inst.output() << "\n-----\n"
      << a_inst.output();
  EXPECT_TRUE(same_bytes(movie, saved));
  for (const auto& entry : fs::directory_iterator(downloads)) {
    EXPECT_EQ(entry.path(), saved) << "left behind";
  }

  // Both lists say it went, and both records name the one way it took.
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        return row_text(*a_, "holiday.mov").find("Sent") != std::string::npos &&
               row_text(*b_, "holiday.mov").find("Received") != std::string::npos;
      },
      kMeshWait, 200ms))
      << row_text(*a_, "holiday.mov") << " | " << row_text(*b_, "holiday.mov");
  EXPECT_TRUE(row_text(*a_, "holiday.mov").starts_with(std::string("To ") + kMaren))
      << row_text(*a_, "holiday.mov");
  EXPECT_TRUE(row_text(*b_, "holiday.mov").starts_with(std::string("From ") + kMaren))
      << row_text(*b_, "holiday.mov");
  const Json sent = transfer_of(*a_, "holiday.mov");
  const Json got = transfer_of(*b_, "holiday.mov");
  ASSERT_TRUE(sent.is_object() && got.is_object()) << sent.dump() << got.dump();
  EXPECT_EQ(sent.value("status", ""), "complete") << sent.dump();
  EXPECT_EQ(got.value("status", ""), "complete") << got.dump();
  EXPECT_EQ(sent.value("transferId", ""), got.value("transferId", "x"));
  const std::string transport = sent.value("transport", "");
  EXPECT_EQ(got.value("transport", ""), transport);
  std::size_t relayed = 0;
  for (const auto& r : svc_->recorded()) relayed += r.target.ends_with("/relay_put") ? 1 : 0;
  if (transport == "relay") {
    EXPECT_GE(relayed, 8u) << "30 MiB is eight chunks";
  } else {
    EXPECT_TRUE(transport == "lan" || transport == "direct") << transport;
    EXPECT_EQ(relayed, 0u) << "nothing went through the service";
  }
  std::cout << "transport: " << transport << std::endl;
  EXPECT_EQ(got.value("path", ""), saved.string());

  // Opened from the card that says it arrived, and shown in its folder from the list.
  ASSERT_TRUE(pb.says("document.getElementById('arrival-card').classList.contains('show')"))
      << pb.shown();
  EXPECT_EQ(pb.text("arrival-title"), "Received holiday.mov");
  pb.click("arrival-open");
  ASSERT_TRUE(pb.says("!document.getElementById('arrival-card').classList.contains('show')"));
  snap_list(*a_, pa, "acctfiles-a-sent");
  snap_list(*b_, pb, "acctfiles-b-received");
  b_->eval(
      "[...document.querySelectorAll('#transfers-list li')].find((li) => "
      "li.textContent.includes('holiday.mov')).querySelector('button[data-act=\"reveal\"]')"
      ".click(); return true");
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        return count_of(b_inst.opened(), saved.string()) >= 1 &&
               count_of(b_inst.opened(), downloads.string()) >= 2;
      },
      30s, 100ms))
      << b_inst.opened();

  // The second computer now belongs to another person, who wants to be asked about each file.
  b_->eval(
      "document.getElementById('tabbtn-settings').click();"
      "document.getElementById('account-section').scrollIntoView({block: 'start'}); return true");
  pb.click("account-unlink");
  ASSERT_TRUE(pb.says("document.getElementById('confirm-overlay').classList.contains('show')"));
  pb.click("confirm-ok");
  ASSERT_FALSE(sign_in(*b_, pb, kBob, "acctfiles-b-bob").empty()) << b_inst.output();
  b_->eval(
      "const d = document.getElementById('settings-transfers'); d.open = true;"
      "d.scrollIntoView({block: 'start'});"
      "const sel = document.getElementById('ft-receiving-mode'); sel.value = 'always_ask';"
      "sel.dispatchEvent(new Event('change')); return true");
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return setting_text(b_inst, "receiving_mode") == "always_ask"; }, 30s, 100ms));

  // The first sends the person a file by e-mail address.
  const fs::path notes = a_inst.home() / "notes.pdf";
  write_pattern(notes, 1u << 20, 2);
  ASSERT_NO_FATAL_FAILURE(stage_on_first(notes));
  a_->eval("document.querySelector('#send-tiles .tile[data-key=\"email\"]').click(); return true");
  ASSERT_TRUE(pa.says("!document.getElementById('email-card').hidden")) << pa.shown();
  a_->eval("document.getElementById('email-to').value = " + Json(kBob).dump() + "; return true");
  pa.click("email-send");
  // Whether to go direct is asked of a send to a person; the relay is this user's answer.
  ASSERT_TRUE(
      pa.says("document.getElementById('confirm-overlay').classList.contains('show') && "
              "document.getElementById('confirm-title').textContent === "
              "'Share your IP address?'"))
      << pa.shown();
  pa.click("confirm-cancel");

  // The person declines on the card; both lists say so, and nothing was saved.
  ASSERT_TRUE(pb.says(card + ".classList.contains('show') && "
                             "document.getElementById('offer-file').textContent === 'notes.pdf'",
                      kMeshWait))
      << pb.shown() << "\n"
      << b_inst.output();
  EXPECT_EQ(pb.text("offer-title"), std::string(kMaren) + " wants to send you a file");
  pb.snap("acctfiles-bob-offer", true);
  pb.click("offer-decline");
  ASSERT_TRUE(pb.says("!" + card + ".classList.contains('show')")) << pb.shown();
  // The sender's record ends as a failed send that says why, the person's as declined.
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] {
        const std::string row = row_text(*a_, "notes.pdf");
        return row.starts_with(std::string("To ") + kBob + ": notes.pdf") &&
               row.find("The recipient declined the file.") != std::string::npos;
      },
      kMeshWait, 200ms))
      << row_text(*a_, "notes.pdf") << "\n"
      << a_inst.output();
  const Json offered = transfer_of(*a_, "notes.pdf");
  EXPECT_EQ(offered.value("status", ""), "error") << offered.dump();
  EXPECT_EQ(offered.value("error", ""), "recipient declined the file offer") << offered.dump();
  const Json declined =
      b_->invoke("transfers_search", {{"query", kMaren}, {"limit", 20}, {"offset", 0}});
  bool listed = false;
  for (const auto& t : declined.value("value", Json::array())) {
    if (t.value("transferId", "") != offered.value("transferId", "x")) continue;
    listed = true;
    EXPECT_EQ(t.value("status", ""), "declined") << t.dump();
  }
  EXPECT_TRUE(listed) << declined.dump();
  ASSERT_TRUE(
      pb.says("[...document.querySelectorAll('#transfers-list li')].some((li) => "
              "li.querySelector('.tx-status').textContent === 'Declined')"))
      << pb.shown();
  EXPECT_FALSE(fs::exists(downloads / "notes.pdf"));
  snap_list(*b_, pb, "acctfiles-bob-declined");
  snap_list(*a_, pa, "acctfiles-a-declined");

  EXPECT_EQ(b_->quit(), 0) << b_inst.output();
  EXPECT_EQ(a_->quit(), 0) << a_inst.output();
}

}  // namespace
}  // namespace tolvarine_desktop::shell
