/*
 * Runs the evidence check against a real watched folder in a temp directory, filled with clips of
 * chosen time, device, key and epoch, and asks whether any of them vouches for the fixture's key.
 */
#include <gtest/gtest.h>

#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/format.hpp"
#include "support/temp_dir.hpp"
#include "sync/heal_evidence.hpp"
#include "sync/watched_folder.hpp"

namespace tolvarine_core::backend {
namespace {

constexpr std::string_view kOwn = "0000aaaa";
constexpr std::string_view kOther = "0000bbbb";

crypto::Key fixed_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return crypto::Key(b);
}

class Evidence : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = WatchedFolder::open(tmp_.path());
    ASSERT_TRUE(f) << f.error();
    folder_.emplace(std::move(*f));
  }
  // A clip captured at `ms` by `device`, sealed under `key` and labelled with `epoch`.
  void put_clip(std::uint64_t ms, std::string_view device, const crypto::Key& key,
                std::uint64_t epoch) {
    const std::string text = "clip";
    auto bytes = format::encode_clip_with_seq_at_epoch(
        key, device, ms, 1, format::kTextContentType,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false, epoch,
        base::system_random());
    ASSERT_TRUE(bytes) << bytes.error();
    // The name carries the same time and device as the header: the check ranks by the name but
    // tells our own clips by the header.
    auto name = format::make_clip_name(ms, device, base::system_random());
    ASSERT_TRUE(name);
    ASSERT_TRUE(folder_->put(name->to_filename(), *bytes));
  }
  bool opens(std::uint32_t epoch) { return foreign_clip_opens_under(*folder_, key_, kOwn, epoch); }

  // Declared before the folder, so it is destroyed after it.
  tolvarine_test::TempDir tmp_;
  std::optional<WatchedFolder> folder_;
  crypto::Key key_ = fixed_key(7);
  crypto::Key other_key_ = fixed_key(9);
};

TEST_F(Evidence, OnlyAnotherDevicesClipOfThatEpochCounts) {
  EXPECT_FALSE(opens(0)) << "empty folder";
  put_clip(100, kOwn, key_, 0);          // our own: proves nothing
  put_clip(101, kOther, key_, 1);        // another epoch
  put_clip(102, kOther, other_key_, 0);  // another key
  tolvarine_test::write_file(folder_->clips_dir() / "notes.tvr", "not a clip");
  EXPECT_FALSE(opens(0));
  // The clip at 101 counts now: same key, other device, epoch 1.
  EXPECT_TRUE(opens(1));
  // Older than the four files that don't count, so the scan must go on past them to find it.
  put_clip(50, kOther, key_, 0);
  EXPECT_TRUE(opens(0));
}

TEST_F(Evidence, LooksAtTheNewestClipsOnly) {
  put_clip(1, kOther, key_, 0);  // the one that would open, in 33rd place
  // Times 2 to 33 make 32 newer clips, which fill every place and leave the clip at 1 out.
  for (std::uint64_t ms = 2; ms < 2 + kEvidenceClips; ++ms) put_clip(ms, kOther, other_key_, 0);
  EXPECT_FALSE(opens(0));
  // Removing one newer clip brings it within reach.
  auto names = folder_->list();
  ASSERT_TRUE(names) << names.error();
  for (const auto& n : *names) {
    // The dash keeps times 20 to 29 from matching, so one clip goes, 31 newer ones remain and the
    // clip at 1 moves up to 32nd place.
    if (n.starts_with("2-")) {
      ASSERT_TRUE(folder_->remove(n));
    }
  }
  EXPECT_TRUE(opens(0));
}

}  // namespace
}  // namespace tolvarine_core::backend
