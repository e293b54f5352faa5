/*
 * Checks, through tables of inputs, which names count as clip entries or watermark files, and
 * which names come out of a WebDAV listing body. Extraction and name checks are tested apart, so a
 * listing may yield a name that is no clip.
 */
#include "sync/backend.hpp"

#include <gtest/gtest.h>

#include "sync/webdav.hpp"

namespace tolvarine_core::backend {
namespace {

TEST(Backend, EntryNamesAreClipsOrTheirMarkers) {
  // A marker is a clip name plus one suffix, so a second ".del" fails, as does ".del" after
  // something that is no clip name.
  const struct {
    const char* name;
    bool entry;
  } cases[] = {
      {"42-0a1b2c3d-9f3e.tvr", true},
      {"42-0a1b2c3d-9f3e.tvr.del", true},
      {"42-0a1b2c3d-9f3e.tvr.pin", true},
      {"42-0a1b2c3d-9f3e.tvr.del.del", false},
      {"42-0a1b2c3d-9f3e.tvr.tmp", false},
      {"abc.del", false},
      {".del", false},
      {"vault.json", false},
      {"../42-0a1b2c3d-9f3e.tvr", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_clip_or_marker_name(c.name), c.entry);
    // Both functions must agree on every row, so loosening only one of them fails here.
    EXPECT_EQ(check_entry_name(c.name).has_value(), c.entry);
  }
}

TEST(Backend, WatermarkFileNames) {
  EXPECT_TRUE(is_watermark_file_name("0a1b2c3d.vv"));
  // Several of these keep the valid length of 11 characters, such as ".0a1b2c3.vv", so a length
  // check alone would not reject them.
  for (const char* bad : {"0A1B2C3D.vv", "0a1b2c3.vv", "0a1b2c3d0.vv", "0a1b2c3d.vv.tmp",
                          ".0a1b2c3.vv", "0a1b2c3dxvv", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_watermark_file_name(bad));
  }
}

TEST(WebDavListing, HrefsGiveLastSegmentsWhateverThePrefix) {
  const struct {
    const char* label;
    const char* body;
    // Expected names in body order; an href ending in a slash adds none.
    std::vector<std::string> names;
  } cases[] = {
      {"D: prefix",
       "<D:multistatus><D:response><D:href>/dav/clips/</D:href></D:response>"
       "<D:response><D:href>/dav/clips/1-0a1b2c3d-9f3e.tvr</D:href></D:response></D:multistatus>",
       {"1-0a1b2c3d-9f3e.tvr"}},
      {"d: prefix, absolute URL",
       "<d:response><d:href>http://h/dav/clips/1-0a1b2c3d-9f3e.tvr.del</d:href></d:response>",
       {"1-0a1b2c3d-9f3e.tvr.del"}},
      {"no prefix",
       "<response><href>/clips/2-0a1b2c3d-9f3e.tvr</href></response>"
       "<response><href>/clips/2-0a1b2c3d-9f3e.tvr</href></response>",
       {"2-0a1b2c3d-9f3e.tvr", "2-0a1b2c3d-9f3e.tvr"}},
      {"percent escapes kept as sent", "<href>/clips/3%2D0a1b2c3d-9f3e.tvr</href>",
       {"3%2D0a1b2c3d-9f3e.tvr"}},
      {"sub-collection named like a clip", "<href>/clips/4-0a1b2c3d-9f3e.tvr/</href>", {}},
      {"href without closing tag", "<href>/clips/5-0a1b2c3d-9f3e.tvr", {"5-0a1b2c3d-9f3e.tvr"}},
      {"bare name", "<href>6-0a1b2c3d-9f3e.tvr</href>", {"6-0a1b2c3d-9f3e.tvr"}},
      {"nothing", "", {}},
      {"empty hrefs", "<href></href><d:href></d:href><href>/clips/</href>", {}},
      {"traversal keeps only the last segment", "<href>/clips/../../etc/passwd</href>",
       {"passwd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Vector equality counts repeats: two identical hrefs must give two names.
    EXPECT_EQ(webdav::hrefs_to_names(c.body), c.names);
  }
}

}  // namespace
}  // namespace tolvarine_core::backend
