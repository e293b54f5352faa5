// The contact commands against the stand-in account service: the contact list and what the tray
// keeps of it, requests, answers and invitations, the settings' trusted and blocked lists, and a
// service address that may not be sent a token.
#include <gtest/gtest.h>

#include "account_link/account_itest_support.hpp"
#include "account_link/contact_commands.hpp"
#include "account_link/invite.hpp"
#include "shell/shell_test_support.hpp"

namespace tolvarine_desktop::account_link {
namespace {

using namespace testing;
using tolvarine_core::ErrorKind;

class ContactsItest : public AccountItest {
 protected:
  // Ann's device, linked; Bob her contact, Carol asking her, Dave asked by her.
  void SetUp() override {
    // Dave gets an account but no device, which is enough for him to be asked.
    for (const char* who : {"ann", "bob", "carol", "dave"}) {
      standin_->add_verified_account(std::string(who) + "@example.org", kPassword);
    }
    ann_ = std::make_unique<Device>(base());
    ASSERT_TRUE(ann_->service->link(link_code("ann@example.org")));
    bob_ = std::make_unique<Device>(base());
    ASSERT_TRUE(bob_->service->link(link_code("bob@example.org")));
    carol_ = std::make_unique<Device>(base());
    ASSERT_TRUE(carol_->service->link(link_code("carol@example.org")));
    // Requests need credentials, so all three devices must be linked before this point.
    ASSERT_TRUE(contact_request(*bob_->service, *bob_->settings, "ann@example.org"));
    ASSERT_TRUE(contact_request(*carol_->service, *carol_->settings, "ann@example.org"));
    ASSERT_TRUE(contact_request(*ann_->service, *ann_->settings, "dave@example.org"));
    // The service hands out the account ids, and Ann learns them from her pending list.
    auto listed = contacts_sync(*ann_->service, *ann_->settings);
    ASSERT_TRUE(listed);
    for (const auto& c : listed->pending) {
      if (c.email == "bob@example.org") bob_id_ = c.account_id;
      if (c.email == "carol@example.org") carol_id_ = c.account_id;
    }
    // Bob is accepted after the fetch above, so the contacts kept on Ann's device do not hold him
    // until a test fetches again. Carol stays pending.
    ASSERT_TRUE(contact_respond(*ann_->service, *ann_->settings, bob_id_, true));
    // Drops the requests made by the setup, so that a test counts its own.
    standin_->clear_recorded();
  }
  void TearDown() override {
    // Released in the reverse order of their making, before the fixture's own members are
    // destroyed.
    carol_.reset();
    bob_.reset();
    ann_.reset();
  }

  std::unique_ptr<Device> ann_, bob_, carol_;
  // Zero until SetUp finds them in Ann's pending list.
  std::int64_t bob_id_ = 0, carol_id_ = 0;
};

TEST_F(ContactsItest, TheListReachesThePageAndTheTrayKeepsTheAcceptedOnes) {
  // SetUp has already fetched once, so the counter is compared with its value here and not with
  // zero.
  const auto before = ann_->service->contacts().version();
  auto view = contacts_sync(*ann_->service, *ann_->settings);
  ASSERT_TRUE(view) << view.error().message;
  // Dave's id is not known to the test and is taken from the view itself, so for him the e-mail
  // address and the online flag are what is really checked.
  EXPECT_EQ(
      view->to_json(),
      (Json{{"accepted",
             Json::array(
                 {{{"accountId", bob_id_}, {"email", "bob@example.org"}, {"online", false}}})},
            {"pending",
             Json::array(
                 {{{"accountId", carol_id_}, {"email", "carol@example.org"}, {"online", false}}})},
            {"pendingOut", Json::array({{{"accountId", view->pending_out.at(0).account_id},
                                         {"email", "dave@example.org"},
                                         {"online", false}}})}}));
  EXPECT_EQ(ann_->service->contacts().accepted(), view->accepted);
  EXPECT_EQ(ann_->service->contacts().version(), before + 1);
  const auto asked = sent("/contact_list");
  // Exactly one, because SetUp cleared the record.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, "{}");
  // The token sent must be the one the vault holds.
  EXPECT_EQ(asked[0].headers.at("authorization"),
            "Bearer " + *ann_->vault.stored("filesend-device-token"));
}

// A reply that cannot be read whole changes nothing the tray shows.
TEST_F(ContactsItest, ABadOrRefusedListChangesNothing) {
  // The bare reply is 35 bytes long, so the padding fills the remaining 10,485,725 of the 10 MiB.
  // The padded key "x" is unknown to the parser, which accepts it, as the end of the test shows.
  const std::string pad(
      kContactListMaxBytes - std::string(R"({"contacts":[],"pending":[],"x":""})").size(), 'a');
  const std::string exactly = R"({"contacts":[],"pending":[],"x":")" + pad + R"("})";
  ASSERT_EQ(exactly.size(), kContactListMaxBytes);
  struct Row {
    std::string name;
    int status;
    std::string body;
    std::string context;
    std::string message_start;
  };
  // The first two replies get as far as the parser and fail with the context "command"; the last
  // two are stopped before it, under the command's own name. The extra byte is a plain space, so
  // it is the size that fails and not the content.
  const Row rows[] = {
      {"a duplicate key", 200, R"({"contacts":[],"contacts":[],"pending":[]})", "command",
       "bad response: "},
      {"trailing data", 200, R"({"contacts":[],"pending":[]}[])", "command", "bad response: "},
      {"one byte over 10 MiB", 200, exactly + " ", "contacts_sync",
       "read body: response too big for into_string"},
      {"a refusal", 401, R"({"error":"unauthorized"})", "contacts_sync",
       base() + "/contact_list: "},
  };
  // A good fetch first puts Bob in the kept list; otherwise "unchanged" could just mean still
  // empty.
  ASSERT_TRUE(contacts_sync(*ann_->service, *ann_->settings));
  const auto kept = ann_->service->contacts().accepted();
  const auto version = ann_->service->contacts().version();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    standin_->force("/contact_list", row.status, row.body);
    auto failed = contacts_sync(*ann_->service, *ann_->settings);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().context, row.context);
    EXPECT_EQ(failed.error().kind, ErrorKind::Internal);
    EXPECT_FALSE(failed.error().retryable);
    EXPECT_TRUE(failed.error().message.starts_with(row.message_start)) << failed.error().message;
    EXPECT_EQ(ann_->service->contacts().accepted(), kept);
    // The counter must stand still too, or the tray would follow a fetch that brought nothing.
    EXPECT_EQ(ann_->service->contacts().version(), version);
  }
  // The limit itself is allowed. This reply has no contacts, so its success shows by emptying the
  // kept list.
  standin_->force("/contact_list", 200, exactly);
  auto at_the_limit = contacts_sync(*ann_->service, *ann_->settings);
  ASSERT_TRUE(at_the_limit) << at_the_limit.error().message;
  EXPECT_TRUE(ann_->service->contacts().accepted().empty());
}

TEST_F(ContactsItest, AddingAsksOnlyWhoCanBeAskedAndALookupThatFailsIsNoError) {
  standin_->add_verified_account("erin@example.org", kPassword);  // no device yet
  struct Row {
    std::string email;
    std::optional<std::string> forced_lookup;
    AddOutcome want;
  };
  // The wanted pair is requested, then no_device. An unknown address is not asked, Erin is asked
  // although she has no device, and Carol is asked although her own request to Ann is still open.
  // When the lookup fails, Carol gives the same outcome as an unknown address.
  const Row rows[] = {
      {"nobody@example.org", std::nullopt, {false, false}},
      {"erin@example.org", std::nullopt, {true, true}},
      {"carol@example.org", std::nullopt, {true, false}},
      {"carol@example.org", R"({"error":"server_error"})", {false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.email);
    standin_->clear_recorded();
    if (row.forced_lookup) standin_->force("/lookup", 500, *row.forced_lookup);
    auto added = contact_add(*ann_->service, *ann_->settings, row.email);
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(*added, row.want);
    // Counts what reached the service, since the outcome alone could claim a request that was not
    // sent.
    EXPECT_EQ(sent("/contact_request").size(), row.want.requested ? 1u : 0u);
  }
  // With the service gone, the same.
  standin_.reset();
  // The credentials are held by the device, so the command still gets as far as the lookup, and it
  // is the lookup that fails.
  auto offline = contact_add(*ann_->service, *ann_->settings, "carol@example.org");
  ASSERT_TRUE(offline);
  EXPECT_EQ(*offline, (AddOutcome{false, false}));
}

TEST_F(ContactsItest, AnswersAndRequestsReachTheServiceAsGivenAndItsRefusalIsTheCommands) {
  ASSERT_TRUE(contact_respond(*ann_->service, *ann_->settings, carol_id_, false));
  ASSERT_EQ(sent("/contact_respond").size(), 1u);
  // On the wire the key is "account_id", while the page's argument is named "accountId".
  EXPECT_EQ(Json::parse(sent("/contact_respond")[0].body),
            (Json{{"accept", false}, {"account_id", carol_id_}}));
  auto unknown = contact_request(*ann_->service, *ann_->settings, "nobody@example.org");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().context, "contact_request");
  EXPECT_EQ(unknown.error().message, "api: not_found");
  // Carol's request was turned down above, so there is nothing left to accept and the service
  // refuses.
  auto again = contact_respond(*ann_->service, *ann_->settings, carol_id_, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().context, "contact_respond");
}

TEST_F(ContactsItest, WithoutALinkedDeviceNothingIsSent) {
  ASSERT_TRUE(ann_->service->unlink());
  // Unlinking tells the service, so the record is cleared after it and not before.
  standin_->clear_recorded();
  // Each command must fail for its error to be taken here. All four stop at the missing
  // credentials, hence one message and one context.
  const std::vector<command::CmdError> failures = {
      contacts_sync(*ann_->service, *ann_->settings).error(),
      contact_request(*ann_->service, *ann_->settings, "bob@example.org").error(),
      contact_add(*ann_->service, *ann_->settings, "bob@example.org").error(),
      contact_respond(*ann_->service, *ann_->settings, bob_id_, true).error(),
  };
  for (const auto& e : failures) {
    EXPECT_EQ(e.context, "command");
    EXPECT_EQ(e.message, transfers::kNoAccountLinked);
  }
  EXPECT_TRUE(standin_->recorded().empty());
}

// The address comes from a file anyone with the user's rights may edit: the token is only ever
// sent over TLS, or to this machine.
TEST_F(ContactsItest, AServiceAddressWithoutTlsNeverGetsTheToken) {
  // Changes the address in the settings while the device keeps its token. The address is from a
  // range reserved for documentation.
  ann_->settings->update(
      [](settings::AppConfig& c) { c.account->api_base = "http://192.0.2.7/v1"; });
  // The list is refused by the check of the service address, the request below by opening the
  // client; both messages name https.
  auto listed = contacts_sync(*ann_->service, *ann_->settings);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().message.find("https"), std::string::npos) << listed.error().message;
  auto asked = contact_request(*ann_->service, *ann_->settings, "bob@example.org");
  ASSERT_FALSE(asked);
  EXPECT_NE(asked.error().message.find("https"), std::string::npos);
  // Linking again uses the address of the present account, so it fails too, before the code is
  // sent.
  auto relinked = ann_->service->link("ABCD");
  ASSERT_FALSE(relinked);
  EXPECT_TRUE(relinked.error().user_message().starts_with("claim link code: ")) << relinked.error();
  // Unlinking succeeds all the same: telling the service is best effort, forgetting on the device
  // is not.
  EXPECT_TRUE(ann_->service->unlink());
  EXPECT_TRUE(standin_->recorded().empty());
}

TEST(ContactInvite, TheMailProgramGetsTheDraftAndAFailureToOpenItIsTold) {
  shell::testing::RecordingApp app;
  ASSERT_TRUE(contact_invite(app, "ann+work@example.org"));
  ASSERT_EQ(app.what().size(), 1u);
  // The recording application notes an opened address as "open " and the address.
  EXPECT_EQ(app.what()[0], "open " + build_invite_mailto("ann+work@example.org"));
  // From here on opening fails, and the opener's words must reach the page unchanged.
  app.fail_opener(tolvarine_core::Error::message("no opener here"));
  auto failed = contact_invite(app, "b@example.org");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().context, "contact_invite");
  EXPECT_EQ(failed.error().kind, ErrorKind::Internal);
  EXPECT_EQ(failed.error().message, "no opener here");
}

// The two lists of the settings: what is stored, when the file is written, and that a failed
// save keeps the change for the next one.
TEST(ContactLists, TrustedAndBlockedKeepTheirEntriesAsTheRulesSay) {
  tolvarine_test::TempDir home;
  const auto paths = settings::AppPaths::below_home(home.path());
  std::atomic<int> writes{0};
  // The writer given to the store counts its calls and then saves for real, so `writes` tells when
  // a command touched the file.
  settings::SettingsStore store(
      paths, settings::AppConfig{}, {},
      [&](const settings::AppConfig& c, tolvarine_core::base::WriteFaults f) {
        ++writes;
        return settings::save(paths, c, f);
      });
  ASSERT_TRUE(contacts_add(store, " \tAnn@Example.ORG\n"));
  ASSERT_TRUE(contacts_add(store, "\xC3\x89ve@x.org"));  // non-ASCII letters keep their case
  EXPECT_EQ(writes.load(), 2);
  ASSERT_TRUE(contacts_add(store, "ANN@example.org"));
  EXPECT_EQ(writes.load(), 2);  // already there: no write
  auto blank = contacts_add(store, " \n\t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "An email address is required.");
  EXPECT_EQ(blank.error().context, "command");

  ASSERT_TRUE(contacts_block(store, "1001"));
  ASSERT_TRUE(contacts_block(store, "1001"));
  ASSERT_TRUE(contacts_block(store, "1002 "));
  // Puts in a second "1001" directly, which contacts_block would not do, so that unblocking has
  // two copies to remove.
  store.update([](settings::AppConfig& c) { c.blocked_contacts.push_back("1001"); });
  const int before = writes.load();
  ASSERT_TRUE(contacts_unblock(store, "1001"));
  ASSERT_TRUE(contacts_unblock(store, "9999"));
  EXPECT_EQ(writes.load(), before + 2);  // written also when nothing was there
  auto listed = contacts_list(store);
  ASSERT_TRUE(listed);
  // Entries keep the order of adding, and "1002 " its trailing space.
  EXPECT_EQ(listed->to_json(),
            (Json{{"trusted", {"ann@example.org", "\xC3\x89ve@x.org"}}, {"blocked", {"1002 "}}}));

  // Makes the save fail. "1003" must then be in the snapshot although the command answers an
  // error.
  store.set_faults(tolvarine_core::base::WriteFaults{1});
  auto failed = contacts_block(store, "1003");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().context, "contacts_block");
  EXPECT_EQ(store.snapshot()->blocked_contacts, (std::vector<std::string>{"1002 ", "1003"}));
}

}  // namespace
}  // namespace tolvarine_desktop::account_link
