/*
 * Runs the shell commands, the link parser and the second-launch handler against an application
 * that only records, so no browser, dialog or window opens. The record is a list of texts in call
 * order, and comparing the whole list also catches a request too many or in the wrong order. The
 * second-launch tests add a real state, because the link and the tab wait there for the page to
 * take them.
 */
#include "shell/shell_commands.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "base/strict_json.hpp"
#include "shell/deep_link.hpp"
#include "shell/shell_test_support.hpp"
#include "support/desktop/app_world.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::shell {
namespace {

using testing::RecordingApp;
using tolvarine_core::Error;
using tolvarine_core::base::Json;

TEST(ShellCommands, LinkTargetsAreMatchedExactly) {
  struct Row {
    std::string target;
    std::optional<std::string_view> opens;
  };
  // The last three rows are near misses: a capital letter, nothing at all and a trailing blank.
  // Each must give the error with the target quoted as it came, and reach no opener.
  const Row rows[] = {
      {"website", kWebsiteUrl},
      {"support", kContactUrl},
      {std::string(kProjectTarget), kProjectUrl},
      {"Website", std::nullopt},
      {"", std::nullopt},
      {"website ", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    // New for each row, so the list compared below holds this row's request alone.
    RecordingApp app;
    const auto got = open_link(app, row.target);
    if (row.opens) {
      EXPECT_TRUE(got);
      EXPECT_EQ(app.what(), std::vector<std::string>{"open " + std::string(*row.opens)});
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), command::cmd_msg("open_link", "unknown link target: " + row.target));
      EXPECT_TRUE(app.what().empty());
    }
  }
}

TEST(ShellCommands, AnOpenerThatCannotStartIsAnErrorOfOpeningTheUrl) {
  RecordingApp app;
  app.fail_opener(Error::io_errno(ENOENT, "start xdg-open"));
  const auto got = open_project_page(app);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().context, "open_url");
  // The ENOENT of the opener arrives as a storage error, and open_project_page adds no name of its
  // own to the context.
  EXPECT_EQ(got.error().kind, tolvarine_core::ErrorKind::Storage);
}

TEST(ShellCommands, TheLicenceNoticeOpensLocallyOrElseItsPage) {
  tolvarine_test::TempDir resources;
  {
    RecordingApp app;
    ASSERT_TRUE(open_third_party_licenses(app, resources.path()));
    // The directory exists but holds no notice yet, so a given path alone does not keep the
    // command from the web page.
    EXPECT_EQ(app.what(), std::vector<std::string>{"open " + std::string(kLicencesUrl)});
  }
  std::ofstream(resources.path() / kLicencesFile) << "# Licences\n";
  {
    RecordingApp app;
    ASSERT_TRUE(open_third_party_licenses(app, resources.path()));
    EXPECT_EQ(app.what(),
              std::vector<std::string>{"open " + (resources.path() / kLicencesFile).string()});
    // The notice now exists, so the failure comes from opening the file. The context tells the two
    // ways apart: a fall back to the web page would have failed as "open_url".
    app.fail_opener(Error::io_errno(EACCES, "open the notice"));
    const auto failed = open_third_party_licenses(app, resources.path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().context, "open_third_party_licenses");
  }
  RecordingApp app;
  // The empty value has to be passed: leaving the argument out would look beside the running test
  // binary instead.
  ASSERT_TRUE(open_third_party_licenses(app, std::nullopt));
  EXPECT_EQ(app.what(), std::vector<std::string>{"open " + std::string(kLicencesUrl)});
}

// The tests run from the build tree next to the application, which looks in the same place.
TEST(ShellCommands, TheBuildShipsTheLicenceNoticeWhereTheBinaryLooks) {
  // The path comes from the running executable, here the test itself, so this fails when the build
  // puts the notice anywhere but in share/tolvarine beside the binary's directory.
  const auto resources = resource_dir();
  ASSERT_TRUE(resources);
  std::ifstream notice(*resources / kLicencesFile);
  ASSERT_TRUE(notice) << (*resources / kLicencesFile);
  std::string first;
  std::getline(notice, first);
  // Reading the first line tells the real notice from an empty or unrelated file of the same name.
  EXPECT_EQ(first, "# Third-party licences");
}

TEST(ShellCommands, PickingAFolderAnswersItsPathOrNothing) {
  RecordingApp app;
  auto cancelled = pick_folder_path(app);
  ASSERT_TRUE(cancelled);
  // No choice was set on the application, which stands for a cancelled dialog: the call succeeds
  // and holds no folder.
  EXPECT_FALSE(*cancelled);

  // The byte 0xFF cannot occur in UTF-8. It comes back as the replacement character, the three
  // bytes EF BF BD, and the rest of the path, blank included, is unchanged.
  app.pick(std::optional(command::ChosenLocation{"/home/u/Sync \xff", "file:///home/u"}));
  auto chosen = pick_folder_path(app);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, std::optional<std::string>("/home/u/Sync \xEF\xBF\xBD"));

  // A location with an address but no local path, as a network share gives; it is an error, not a
  // cancelled choice.
  app.pick(std::optional(command::ChosenLocation{{}, "smb://nas/share"}));
  auto remote = pick_folder_path(app);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().context, "pick_folder_path");

  // The dialog itself fails: its message must come through word for word, with only the context
  // added.
  app.pick(tolvarine_core::fail(Error::message("the dialog could not be shown")));
  auto broken = pick_folder_path(app);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().context, "pick_folder_path");
  EXPECT_EQ(broken.error().message, "the dialog could not be shown");
}

TEST(DeepLinks, OnlyAnAccountLinkWithACodeIsTaken) {
  struct Row {
    std::string_view url;
    // Empty when the address is not taken at all; a code whose base was dropped is still a value,
    // with nothing as its second part.
    std::optional<app::DeepLinkCode> want;
  };
  // A slash before the question mark is allowed and the order of the pairs is free. A plus sign
  // stays a plus sign, and "%20" is a code of three characters, while a code of two real blanks
  // counts as none. Scheme, host and name must match in full: "LINK", "linkx" and "codes" are all
  // refused.
  const Row rows[] = {
      {"tolvarine://link?code=K7-Q2", app::DeepLinkCode{"K7-Q2", std::nullopt}},
      {"tolvarine://link/?base=https://acct.example/v1&code=a+b",
       app::DeepLinkCode{"a+b", "https://acct.example/v1"}},
      // Values verbatim: an escape is not decoded, so an encoded base is no https address.
      {"tolvarine://link?code=%41B&base=https%3A%2F%2Fa", app::DeepLinkCode{"%41B", std::nullopt}},
      {"tolvarine://link?code=%zz", app::DeepLinkCode{"%zz", std::nullopt}},
      // A base that is not https is dropped, the code is still taken.
      {"tolvarine://link?code=1&base=http://evil.example", app::DeepLinkCode{"1", std::nullopt}},
      {"tolvarine://link?code=1&base=HTTPS://a.example", app::DeepLinkCode{"1", std::nullopt}},
      // The later of two codes; pieces too short to hold a name are skipped.
      {"tolvarine://link?code=first&&a&code=second", app::DeepLinkCode{"second", std::nullopt}},
      {"tolvarine://link?codes=1", std::nullopt},
      {"tolvarine://link?code=", std::nullopt},
      {"tolvarine://link?code=%20", app::DeepLinkCode{"%20", std::nullopt}},
      {"tolvarine://link?code=  ", std::nullopt},
      {"tolvarine://link?base=https://a", std::nullopt},
      {"tolvarine://link", std::nullopt},
      {"tolvarine://link?", std::nullopt},
      {"tolvarine://LINK?code=1", std::nullopt},
      {"tolvarine://linkx?code=1", std::nullopt},
      {"tolvarine:/link?code=1", std::nullopt},
      {"tolvarine://app/index.html?code=1", std::nullopt},
      {"https://tolvarine.app/link?code=1", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.url));
    // Compares code and base together, so a base kept by mistake fails the row even when the code
    // is right.
    EXPECT_EQ(parse_link_code(row.url), row.want);
  }
}

class SecondLaunchTest : public ::testing::Test {
 protected:
  SecondLaunchTest() {
    app::AppWorld world = tolvarine_test::app_world(vault_);
    state_ = std::make_unique<app::AppState>(settings::AppConfig{}, std::move(world));
  }
  // The log capture, the temporary home and the vault are members declared before the state, so
  // they are in place when the constructor body builds it and are destroyed after it.
  tolvarine_test::LogCapture log_;
  tolvarine_test::TempHome home_;
  tolvarine_test::MemoryVault vault_;
  std::unique_ptr<app::AppState> state_;
  RecordingApp app_;
};

TEST_F(SecondLaunchTest, ALinkInTheArgumentsReachesThePagesAndOpensTheSettings) {
  // The link is the third argument, behind the program path and an option, so the handler has to
  // search the arguments and not just take the first.
  handle_second_launch(
      state_->shell, app_,
      SecondLaunch{{"/usr/bin/tolvarine", "--verbose", "tolvarine://link?code=Z9"}, "/home/u"});
  // The code is kept in the state as well as sent as an event, so a page that was not yet there to
  // hear the event can still take it.
  EXPECT_EQ(state_->shell.pending_deep_link(), (app::DeepLinkCode{"Z9", std::nullopt}));
  EXPECT_EQ(state_->shell.pending_tab(), "settings");
  const auto events = app_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, kDeepLinkEvent);
  // The missing base is sent as an explicit null, so the page finds both keys whether or not the
  // link had one.
  EXPECT_EQ(events[0].second, (Json{{"code", "Z9"}, {"base", nullptr}}));
  // The window is shown twice: once for the link, which opens the settings tab, and once for the
  // launch itself, as the test without a link shows. The event goes out before both.
  EXPECT_EQ(app_.what(),
            (std::vector<std::string>{"emit deep-link-code", "show main", "show main"}));
  EXPECT_EQ(log_.count("deep link: link-code received, prefilling Account section"), 1u);
  EXPECT_EQ(log_.count("second launch attempt; focusing existing window"), 1u);
}

TEST_F(SecondLaunchTest, WithoutALinkItOnlyBringsTheWindowForward) {
  handle_second_launch(state_->shell, app_,
                       SecondLaunch{{"/usr/bin/tolvarine", "tolvarine:/x"}, "/"});
  handle_second_launch(state_->shell, app_, SecondLaunch{{"tolvarine://nothing"}, "/"});
  EXPECT_FALSE(state_->shell.pending_deep_link());
  EXPECT_TRUE(app_.events().empty());
  // Two launches but one such line: the address with a single slash is passed over as an ordinary
  // argument, while the other has the form of a link and names nothing known.
  EXPECT_EQ(log_.count("ignoring unrecognized deep link"), 1u);
  // One show for each launch: an argument that is no use as a link does not keep the window from
  // coming forward.
  EXPECT_EQ(app_.what(), (std::vector<std::string>{"show main", "show main"}));
}

}  // namespace
}  // namespace tolvarine_desktop::shell
