/*
 * Checks the sentences shown when a file is too big for a direct send, for an older device or for
 * the sync folder, and the rounding of bytes to whole MiB. A table pairs each built text with the
 * full sentence expected, so a change of wording fails here; the rounding is then tested alone.
 */
#include "lan_files/limits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvarine_desktop::lan_files {
namespace {

// Sizes shown in whole MiB, rounded up: one byte over a boundary is the next MB.
TEST(LanFileLimitTexts, NameTheSizeRoundedUpAndTheLimit) {
  struct Row {
    const char* what;
    std::string text;
    std::string want;
  };
  // 2'147'483'649 is 2048 * 1'048'576 + 1, so it reads as 2049 MB. The 2048 byte cap expects plain
  // bytes: in whole MiB both 3000 and 2048 would read as 1.
  const Row rows[] = {
      {"a path one byte over 2 GiB", direct_send_too_large_message(2'147'483'649),
       "File is 2049 MB, over the 2048 MB limit for a direct device send. Link both devices to "
       "your account to send it over the internet."},
      {"an older device and 50 MiB + 1", lan_directed_too_large_message(52'428'801, kSmallFileMax),
       "File is 51 MB. That device is running an older Tolvarine that accepts at most 50 MB over "
       "the local network. Update it, or link both devices to your account to send this file "
       "over the internet."},
      {"a cap of another size", lan_directed_too_large_message(3'000, 2'048),
       "This file could not be offered to that device: 3000 bytes is over a 2048 byte limit."},
      {"the fallback at 60 MiB", folder_fallback_too_large_message(62'914'560),
       "That device is not on this network right now, and the sync-folder fallback cannot carry "
       "more than 50 MB (this file is 60 MB). Try again when both devices are on the same "
       "network, or link them to your account to send it over the internet."},
      {"the fallback one byte over 60 MiB", folder_fallback_too_large_message(62'914'561),
       "That device is not on this network right now, and the sync-folder fallback cannot carry "
       "more than 50 MB (this file is 61 MB). Try again when both devices are on the same "
       "network, or link them to your account to send it over the internet."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.text, r.want);
  }
  // Zero stays 0, while a single byte already counts as 1; an exact multiple is not raised.
  EXPECT_EQ(mib_up(0), 0u);
  EXPECT_EQ(mib_up(1), 1u);
  EXPECT_EQ(mib_up(kSmallFileMax), 50u);
  EXPECT_EQ(mib_up(kSmallFileMax + 1), 51u);
}

}  // namespace
}  // namespace tolvarine_desktop::lan_files
