// The reset's pure parts: the confirmation's paragraphs, the report's form, and the overlap
// rule on paths as written (none of them exist, so resolving changes nothing).
#include "preferences/reset_device.hpp"

#include <gtest/gtest.h>

#include "base/strict_json.hpp"

namespace tolvarine_desktop::preferences {
namespace {

// The four rows are all the combinations of the two flags, each compared as one whole string, so
// the order of the paragraphs and the blank line between them are pinned too. A managed folder
// swaps the local and cloud paragraphs for the LAN one. The sentence about other devices needs
// both flags: with managed set but no connection, the text ends after the LAN paragraph.
TEST(ResetConfirmation, ParagraphsFollowConnectionAndStorage) {
  const std::string q = "Are you sure you want to reset this device?";
  const std::string mesh =
      "This computer will be disconnected from your Tolvarine mesh and removed from your other "
      "devices' list.";
  const std::string lan =
      "Tolvarine settings, keys, databases, and clips stored in its private LAN folder on this "
      "computer will be erased.";
  const std::string others = "Clips held by your other devices are not deleted.";
  const std::string local =
      "Tolvarine's local settings, keys, databases, and caches on this computer will be erased.";
  const std::string cloud =
      "Clips in your selected cloud, NAS, WebDAV, or custom folder are not deleted.";
  const struct {
    bool connected;
    bool managed;
    std::string expected;
  } cases[] = {
      {false, false, q + "\n\n" + local + "\n\n" + cloud},
      {true, false, q + "\n\n" + mesh + "\n\n" + local + "\n\n" + cloud},
      {false, true, q + "\n\n" + lan},
      {true, true, q + "\n\n" + mesh + "\n\n" + lan + "\n\n" + others},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.connected) + std::to_string(c.managed));
    EXPECT_EQ(reset_native_confirmation(c.connected, c.managed), c.expected);
  }
}

// The dumped text is compared, not parsed values, so a reordered or renamed key fails as surely as
// a wrong value.
TEST(ResetReport, KeysInTheirOrder) {
  // A report nobody has filled in must still print every key, with the absent folder as null
  // rather than an empty string.
  ResetReport r;
  EXPECT_EQ(r.to_json().dump(),
            R"({"sync_root":null,"left_vault":false,"was_connected_to_mesh":false,)"
            R"("managed_local_clips_deleted":false,"local_wipe_complete":false})");
  // The braces fill the members by position, so this line depends on the order in which
  // ResetReport declares them.
  r = {"/home/u/Dropbox/Tolvarine", true, true, false, true};
  EXPECT_EQ(r.to_json().dump(),
            R"({"sync_root":"/home/u/Dropbox/Tolvarine","left_vault":true,)"
            R"("was_connected_to_mesh":true,"managed_local_clips_deleted":false,)"
            R"("local_wipe_complete":true})");
}

// Overlap counts in both directions: a sync folder inside the data folder is refused, and so is
// one that contains it, up to the root directory. The rows "tolvarine-sync" and "tolvarin" would
// trip a plain string prefix test, yet they are only siblings of the data folder.
TEST(ResetPaths, OverlapAsWrittenComparesWholeComponents) {
  const std::filesystem::path data = "/nonexistent-tvr/home/.local/share/tolvarine";
  const struct {
    const char* sync_root;
    bool refused;
  } cases[] = {
      {"/nonexistent-tvr/home/.local/share/tolvarine", true},
      {"/nonexistent-tvr/home/.local/share/tolvarine/", true},
      {"/nonexistent-tvr/home/.local/share/./tolvarine", true},
      {"/nonexistent-tvr/home/.local/share/tolvarine/localsync", true},
      {"/nonexistent-tvr/home", true},
      {"/", true},
      {"/nonexistent-tvr/home/.local/share/tolvarine-sync", false},
      {"/nonexistent-tvr/home/.local/share/tolvarin", false},
      {"/nonexistent-tvr/home/Dropbox/Tolvarine", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sync_root);
    const auto verdict = ensure_paths_disjoint(data, std::filesystem::path(c.sync_root));
    // An empty optional means the paths are disjoint; a refusal must carry exactly the kOverlaps
    // text.
    EXPECT_EQ(verdict,
              c.refused ? std::optional<std::string>(std::string(kOverlaps)) : std::nullopt);
  }
  // Without a sync folder there is nothing to overlap with, so the check passes.
  EXPECT_EQ(ensure_paths_disjoint(data, std::nullopt), std::nullopt);
}

// The exception needs three things at once: the LanOnly method, a known managed root, and a sync
// folder equal to it. Each refused row breaks just one of them.
TEST(ResetPaths, OnlyTheManagedLanFolderMayGoWithTheData) {
  const std::filesystem::path data = "/nonexistent-tvr/share/tolvarine";
  const std::filesystem::path managed = data / "localsync";
  const struct {
    const char* what;
    settings::SyncMethod method;
    std::optional<std::filesystem::path> root;
    std::optional<std::filesystem::path> managed_root;
    bool refused;
  } cases[] = {
      {"lan_only at the managed root", settings::SyncMethod::LanOnly, managed, managed, false},
      {"the managed root written with a slash", settings::SyncMethod::LanOnly, data / "localsync/",
       managed, false},
      {"lan_only elsewhere inside", settings::SyncMethod::LanOnly, data / "other", managed, true},
      {"folder method at the managed root", settings::SyncMethod::Folder, managed, managed, true},
      {"managed root unknown", settings::SyncMethod::LanOnly, managed, std::nullopt, true},
      {"no sync folder", settings::SyncMethod::LanOnly, std::nullopt, managed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ensure_reset_paths_safe(data, c.root, c.method, c.managed_root).has_value(),
              c.refused);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::preferences
