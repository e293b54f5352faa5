/*
 * Checks the compiled-in assets against their source files on disk, and checks the lookup, the
 * hash and the answer built from an asset. The comparison needs `TOLVARINE_SOURCE_DIR` to point at
 * the source tree and fails without it. The other tests use fixed inputs, small hand-made assets
 * or the compiled page itself.
 */
#include "web/assets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvarine_core::web::assets {
namespace {

// Gives an empty string when the variable is unset or the file cannot be read, so the caller must
// check for empty before comparing. Binary mode keeps line ends as they are on disk, which a byte
// comparison needs.
std::string source_file(const std::string& name) {
  const char* root = std::getenv("TOLVARINE_SOURCE_DIR");
  if (root == nullptr) return {};
  std::ifstream in(std::filesystem::path(root) / "core/src/web/assets" / name, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

TEST(WebAssets, Fnv1aKnownAnswers) {
  // The first three from the FNV authors' published test vectors.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325u);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8u);
  // Bytes above 127 are taken unsigned, and a NUL counts like any byte.
  EXPECT_EQ(fnv1a_64(std::string_view("\xff\x00", 2)), 0x0a99a607b6f60beau);
}

TEST(WebAssets, ThePageScriptAndStyleAreCompiledInWholeWithTheirHashes) {
  ASSERT_NE(std::getenv("TOLVARINE_SOURCE_DIR"), nullptr) << "ctest sets it";
  struct Row {
    std::string path, type, file;
  };
  const Row rows[] = {
      {"/", "text/html; charset=utf-8", "index.html"},
      {"/assets/app.js", "text/javascript; charset=utf-8", "app.js"},
      {"/assets/app.css", "text/css; charset=utf-8", "app.css"},
  };
  // With the three lookups below, this also shows that no further asset was compiled in.
  EXPECT_EQ(all().size(), std::size(rows));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const Asset* asset = find(row.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->content_type, row.type);
    const std::string on_disk = source_file(row.file);
    ASSERT_FALSE(on_disk.empty());
    EXPECT_TRUE(asset->body == on_disk) << "the compiled bytes differ from " << row.file;
    // Hashing the file again at run time shows that the stored hash belongs to these bytes.
    EXPECT_EQ(asset->hash, fnv1a_64(on_disk));
  }
}

// These are near misses: a query, a trailing slash, other letter case, and `%61`, which would be
// `a` if the path were decoded.
TEST(WebAssets, OnlyTheExactPathsAreAssets) {
  for (const char* path :
       {"", "/index.html", "/assets/", "/assets/app.js?v=1", "/assets/app.js/", "/ASSETS/app.js",
        "/assets/%61pp.js", "//", "/assets/app.css.map", "/api/v1/status"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(find(path), nullptr);
  }
}

TEST(WebAssets, ServeAnswersTheWholeBodyWithAWeakEtagOfTheHash) {
  // 0xab is not the real hash of "abc", so the tag must come from the stored field and not from
  // hashing the body again.
  const Asset small{.path = "/x", .content_type = "text/plain", .body = "abc", .hash = 0xab};
  const Answer answer = serve(small);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.content_type, "text/plain");
  EXPECT_EQ(answer.body, "abc");
  EXPECT_EQ(answer.etag, "W/\"00000000000000ab\"") << "zero-padded to 16 digits";

  const Asset top{.path = "/y", .content_type = "t", .body = "", .hash = 0xFEDCBA9876543210u};
  EXPECT_EQ(serve(top).etag, "W/\"fedcba9876543210\"") << "lower-case hex";
  EXPECT_EQ(serve(top).body, "");

  const Asset* page = find("/");
  ASSERT_NE(page, nullptr);
  // Equal pointers, not just equal text, show that the page was not copied.
  EXPECT_EQ(serve(*page).body.data(), page->body.data()) << "a view of the compiled bytes";
}

}  // namespace
}  // namespace tolvarine_core::web::assets
