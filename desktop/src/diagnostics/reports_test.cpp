/*
 * Table-driven checks of the helpers behind the larger reports: which device names and home
 * folders are collected, which report kinds are accepted, and how a mail link carries a report.
 * The name cases share one configuration and differ in their peers and host name, with `book_of`
 * turning plain names into the peer book the helper reads.
 */
#include "diagnostics/reports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvarine_desktop::diagnostics {
namespace {

using Names = std::vector<std::string>;

// The index makes each key unique ("dev_0", "dev_1"), so equal names would still be separate
// peers.
peers::PeerBook book_of(const Names& names) {
  peers::PeerBook book;
  for (std::size_t i = 0; i < names.size(); ++i) {
    book.peers["dev_" + std::to_string(i)].name = names[i];
  }
  return book;
}

// Every name that could give a device away, also as the network label the browser access
// server announces ("kitchen-pc.local"), and never the product's own name.
TEST(ReportNames, GatherEveryDeviceNameAndItsNetworkLabel) {
  settings::AppConfig config;
  config.device_name = " Kitchen PC ";
  // "d3" repeats the device's own name once that is trimmed, yet the expected lists hold "Kitchen
  // PC" once. "TV" and the host "vm" appear in none of them, while the three-character "***" does,
  // though without a network label.
  config.trusted_devices = {{"d1", "Study Mac"}, {"d2", "TV"}, {"d3", "Kitchen PC"}};
  const struct {
    std::string name;
    Names peers;
    std::string host;
    Names names;
  } cases[] = {
      {"all sources",
       {"Ann's Phone", "  "},
       "kitchen-box",
       {"Ann's Phone", "Kitchen PC", "Study Mac", "anns-phone", "kitchen-box", "kitchen-pc",
        "study-mac"}},
      {"no host name", {}, "", {"Kitchen PC", "Study Mac", "kitchen-pc", "study-mac"}},
      {"a name of signs only",
       {"***"},
       "vm",
       {"***", "Kitchen PC", "Study Mac", "kitchen-pc", "study-mac"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Order counts in this comparison: the lists are in byte order, capitals before small letters.
    EXPECT_EQ(report_device_names(config, book_of(c.peers), c.host), c.names);
  }
}

TEST(ReportNames, HomeIsTheTrimmedHomeFolderWhenLongEnough) {
  settings::AppPaths paths;
  const struct {
    std::string home;
    Names dirs;
  } cases[] = {
      {"/home/ann", {"/home/ann"}},
      {" /home/ann\n", {"/home/ann"}},
      {"/abc", {"/abc"}},
      {" /ab ", {}},
  };
  // Length is judged after trimming: " /ab " has five characters but only three remain, so it
  // yields nothing, while "/abc" with four is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    paths.home = c.home;
    EXPECT_EQ(report_home_dirs(paths), c.dirs);
  }
}

TEST(Reports, OnlyTheThreeKindsAreKinds) {
  for (const std::string kind : {"manual", "crash", "auto"}) {
    EXPECT_EQ(validated_report_kind(kind).value_or(""), kind);
  }
  for (const std::string kind : {"Manual", "", "auto ", "panic"}) {
    SCOPED_TRACE(kind);
    const auto refused = validated_report_kind(kind);
    // Must stop the test here, because `error()` may be read only when there is no value.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().user_message(), kUnknownReportKind);
  }
}

TEST(Reports, TheSupportMailCarriesTheReportEncoded) {
  // Spaces, colons and line feeds of the report are percent-encoded, while letters, digits, dots,
  // hyphens and underscores stay as they are.
  EXPECT_EQ(support_mailto("help@example.org", "app_version: 0.21.40\n"),
            "mailto:help@example.org?subject=Tolvarine%20support%20-%20v0.21.40"
            "&body=Please%20describe%20what%20happened%20above%20this%20line.%0A%0A"
            "---%20Anonymous%20diagnostics%20---%0Aapp_version%3A%200.21.40%0A");
}

}  // namespace
}  // namespace tolvarine_desktop::diagnostics
