// The guard of received paths against real files, folders and links: what it lets through to
// the opener (always the canonical path) and what reads as "no longer available".
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "transfers/received_paths.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::write_file;

class ReceivedPaths : public ::testing::Test {
 protected:
  ReceivedPaths() {
    fs::create_directories(received_ / "sub");
    fs::create_directories(elsewhere_);
    write_file(received_ / "report.pdf", "in the folder");
    write_file(received_ / "sub" / "deep.txt", "in a subfolder");
    write_file(elsewhere_ / "secret.txt", "not received");
    places_.folder = received_;
  }
  std::optional<fs::path> check(const std::string& text) const {
    return validate_received_path(places_, text);
  }

  tolvarine_test::TempDir root_;
  fs::path received_ = root_.path() / "Received";
  fs::path elsewhere_ = root_.path() / "elsewhere";
  ReceivedPlaces places_;
};

TEST_F(ReceivedPaths, AFileDirectlyInTheFolderPassesAsItsCanonicalPath) {
  const fs::path canonical = fs::canonical(received_ / "report.pdf");
  EXPECT_EQ(check((received_ / "report.pdf").string()), canonical);
  // Reached through ".." or through a link to the folder: still that file, and the canonical
  // path is what goes on.
  EXPECT_EQ(check((received_ / "sub" / ".." / "report.pdf").string()), canonical);
  fs::create_directory_symlink(received_, root_.path() / "to-received");
  EXPECT_EQ(check((root_.path() / "to-received" / "report.pdf").string()), canonical);
  // A receive folder that is itself reached through a link.
  places_.folder = root_.path() / "to-received";
  EXPECT_EQ(check((received_ / "report.pdf").string()), canonical);
  // A folder directly inside passes like a file.
  places_.folder = received_;
  EXPECT_EQ(check((received_ / "sub").string()), fs::canonical(received_ / "sub"));
}

TEST_F(ReceivedPaths, WhatTheFolderDoesNotHoldDirectlyIsRefused) {
  fs::create_symlink(elsewhere_ / "secret.txt", received_ / "looks-received.txt");
  fs::create_directory_symlink(elsewhere_, received_ / "linked-dir");
  write_file(received_ / "gone.txt", "soon gone");
  fs::remove(received_ / "gone.txt");
  const std::string refused[] = {
      (received_ / "sub" / "deep.txt").string(),           // a subfolder
      (elsewhere_ / "secret.txt").string(),                // outside
      (received_ / "looks-received.txt").string(),         // a link that leads outside
      (received_ / "linked-dir" / "secret.txt").string(),  // through a linked folder outside
      (received_ / "gone.txt").string(),                   // deleted
      (received_ / "sub" / ".." / ".." / "elsewhere" / "secret.txt").string(),
      received_.string(),     // the folder itself
      "Received/report.pdf",  // not absolute
      "",
      std::string("/") + std::string(1, '\0') + "x",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(check(text), std::nullopt);
  }
}

// A received file is never a link: one named as a received file is refused even when it
// points at a file of the folder.
TEST_F(ReceivedPaths, ALinkNamedAsAReceivedFileIsRefusedWhereverItLeads) {
  fs::create_symlink(received_ / "report.pdf", received_ / "alias.pdf");
  EXPECT_EQ(check((received_ / "alias.pdf").string()), std::nullopt);
  places_.saved_paths = {(received_ / "alias.pdf").string()};
  EXPECT_EQ(check((received_ / "alias.pdf").string()), std::nullopt);
}

TEST_F(ReceivedPaths, AFileTheHistorySavedPassesUnderExactlyThatText) {
  const fs::path deep = received_ / "sub" / "deep.txt";
  const fs::path secret = elsewhere_ / "secret.txt";
  places_.saved_paths = {deep.string(), secret.string()};
  EXPECT_EQ(check(deep.string()), fs::canonical(deep));
  EXPECT_EQ(check(secret.string()), fs::canonical(secret));
  // The same file under a text the history does not hold.
  EXPECT_EQ(check(elsewhere_.string() + "//secret.txt"), std::nullopt);
  EXPECT_EQ(check((elsewhere_ / "." / "secret.txt").string()), std::nullopt);
  // Only the first entry of that text is tried; with no receive folder the history alone
  // decides.
  places_.folder.reset();
  EXPECT_EQ(check((received_ / "report.pdf").string()), std::nullopt);
  EXPECT_EQ(check(secret.string()), fs::canonical(secret));
}

TEST_F(ReceivedPaths, ASavedPathWhoseFileBecameALinkIsRefused) {
  const fs::path saved = elsewhere_ / "was-saved.txt";
  places_.saved_paths = {saved.string()};
  fs::create_symlink(received_ / "report.pdf", saved);
  EXPECT_EQ(check(saved.string()), std::nullopt);
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
