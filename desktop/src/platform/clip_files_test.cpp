/*
 * Checks the URI-list codec with tables of inputs and expected results, and the clipboard readers
 * and writers by letting them run small fake scripts in place of the real tools. Scripts that need
 * to prove something append their arguments, name or stdin to files in the test's directory, and
 * the test reads those files afterwards. No X11 or Wayland owner is set, so writes take the
 * command-line route. FileListTools starts with X11 first, and tests that need the other order
 * switch wayland_first on.
 */
#include "platform/clip_files.hpp"

#include <gtest/gtest.h>

#include "platform/clip_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::platform {
namespace {

using tolvarine_core::Error;

Error platform_error(std::string text) {
  return Error(tolvarine_core::Case::Platform, std::move(text));
}

TEST(UriList, ParsesOnlyFileLines) {
  struct Case {
    const char* text;
    std::vector<std::string> paths;
  };
  // Rows expecting no paths cover a host without a path, an upper-case scheme, another scheme and
  // a bare prefix. Broken escapes stay literal, both hex cases decode, and '+' is not turned into
  // a space as it would be in form data.
  const Case cases[] = {
      {"file:///tmp/a%20b\r\n# comment\r\nplain text\r\n", {"/tmp/a b"}},
      {"file://localhost/etc/x\nfile://other.host/etc/y\n", {"/etc/x", "/etc/y"}},
      {"file://nohost\nFILE:///etc/z\nhttp://h/etc/q\n", {}},
      {"  file:///spaced  \n\n", {"/spaced"}},
      {"file:///bad%zz/%4\nfile:///end%\n", {"/bad%zz/%4", "/end%"}},
      {"file:///a%2fb%2Fc+d\n", {"/a/b/c+d"}},
      {"file:///caf%C3%A9\n", {"/caf\xC3\xA9"}},
      {"file:///broken%FF\n", {"/broken\xEF\xBF\xBD"}},
      {"file://\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_uri_list(c.text), c.paths);
  }
}

TEST(UriList, EncodesEveryByteOutsideTheKeptSet) {
  struct Case {
    std::string path;
    std::string uri;
  };
  // '%' has to be escaped itself, or a reader could take the characters after it for an escape.
  // The lone 0xFF becomes U+FFFD first, hence three escapes for one byte.
  const Case cases[] = {
      {"/tmp/my file (1).txt", "file:///tmp/my%20file%20(1).txt\r\n"},
      {"/a/100%/b#c?d", "file:///a/100%25/b%23c%3Fd\r\n"},
      {"/Az09-._~", "file:///Az09-._~\r\n"},
      {"/\xC3\xA9", "file:///%C3%A9\r\n"},
      {"/bad\xFF", "file:///bad%EF%BF%BD\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(encode_uri_list({c.path}), c.uri);
  }
  EXPECT_EQ(encode_uri_list({"/a", "/b"}), "file:///a\r\nfile:///b\r\n");
}

// Equality holds because these names are valid UTF-8; a name with invalid bytes would come back
// with replacement characters.
TEST(UriList, RoundTripsAwkwardNames) {
  const std::vector<std::string> paths = {"/tmp/a b/100% (x).txt",
                                          "/tmp/\xE6\x97\xA5\xE6\x9C\xAC.png",
                                          "/tmp/semi;colon&amp", "/tmp/plus+sign"};
  EXPECT_EQ(parse_uri_list(encode_uri_list(paths)), paths);
}

// Fake tools on PATH stand in for xclip and wl-copy: they record their argv and stdin.
using FakeTools = clip_test::FakeToolPath;

// The fake xclip would leave "ran" in its log, so the empty log at the end shows that the input
// was rejected before a tool started.
TEST_F(FakeTools, WritersCheckInputBeforeStartingATool) {
  tool("xclip", "echo ran >> " + (dir_ / "xclip.log").string());
  FileListTools t;
  struct Case {
    std::vector<std::string> paths;
    const char* error;
  };
  // In the second row the relative path sits between two good ones, which shows that one bad entry
  // rejects the whole list.
  const Case cases[] = {
      {{}, "Nothing to put on the clipboard."},
      {{"/abs", "rel/x", "/abs2"}, "Only absolute file paths can be put on the clipboard."},
      {{""}, "Only absolute file paths can be put on the clipboard."},
  };
  for (const auto& c : cases) {
    const auto r = write_clipboard_paths(c.paths, t);
    // Stops the test here on an unexpected success, before error() is read from a result that
    // holds none.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), platform_error(c.error));
  }
  for (const char* p : {"", "relative"}) {
    const auto r = append_clipboard_paths(p, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              platform_error("Only non-empty absolute file paths can be added to the clipboard."));
  }
  EXPECT_EQ(log("xclip"), "");
}

TEST_F(FakeTools, WriteFallsThroughInOrderAndSendsTheList) {
  // Reads all of its input and only then exits with 1, so it is the exit status that makes this
  // attempt fail. Calling /bin/cat by its full path keeps the script independent of PATH.
  tool("xclip", "echo \"$*\" >> " + (dir_ / "xclip.log").string() + "; /bin/cat >> " +
                    (dir_ / "xclip.in").string() + "; exit 1");
  tool("wl-copy", "echo \"$*\" >> " + (dir_ / "wl-copy.log").string() + "; /bin/cat > " +
                      (dir_ / "wl.in").string());
  FileListTools t;
  ASSERT_TRUE(write_clipboard_paths({"/x y", "/z"}, t));
  EXPECT_EQ(log("xclip"), "-selection clipboard -t text/uri-list -i\n");
  EXPECT_EQ(log("wl-copy"), "--type text/uri-list\n");
  // The second tool must receive the complete list, although the first has already consumed a
  // copy.
  EXPECT_EQ(tolvarine_test::read_file(dir_ / "wl.in"), "file:///x%20y\r\nfile:///z\r\n");

  // Wayland first: wl-copy succeeds and xclip is never asked.
  std::filesystem::remove(dir_ / "xclip.log");
  t.wayland_first = true;
  ASSERT_TRUE(append_clipboard_paths("/only", t));
  // The old log was removed above, so an empty result means xclip did not run again.
  EXPECT_EQ(log("xclip"), "");
}

// No fake is installed here, so both attempts fail. The message must equal kNoFileTool exactly,
// because it is shown to the user without additions.
TEST_F(FakeTools, NoWorkingToolIsTheInstallHint) {
  FileListTools t;
  const auto r = write_clipboard_paths({"/a"}, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), platform_error(std::string(kNoFileTool)));
  EXPECT_EQ(r.error().user_message(), kNoFileTool);
}

TEST_F(FakeTools, HungWriterIsBounded) {
  // exec lets sleep take over the shell's process, so the deadline acts on the sleeper itself and
  // not on a parent shell.
  tool("xclip", "exec /bin/sleep 30");
  tool("wl-copy", "exec /bin/sleep 30");
  FileListTools t;
  t.write_deadline = std::chrono::milliseconds(200);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(write_clipboard_paths({"/a"}, t));
  // Two attempts of 200 ms need about 0.4 s; the 3 s limit leaves room for a slow machine and is
  // still far below the 30 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(FakeTools, ReadKeepsRegularFilesAndStopsAtTheFirstToolWithPaths) {
  tolvarine_test::write_file(dir_ / "has space.txt", "12345");
  std::filesystem::create_directory(dir_ / "sub");
  // One regular file, one directory and one missing path: only the first may appear in the result.
  const std::string list = encode_uri_list(
      {(dir_ / "has space.txt").string(), (dir_ / "sub").string(), (dir_ / "missing").string()});
  tolvarine_test::write_file(dir_ / "list", list);
  tool("xclip", "echo xclip >> " + (dir_ / "order.log").string() + "; echo 'just text'");
  tool("wl-paste",
       "echo wl >> " + (dir_ / "order.log").string() + "; /bin/cat " + (dir_ / "list").string());
  FileListTools t;
  const auto files = current_clipboard_files(t);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], (ClipboardFile{(dir_ / "has space.txt").string(), "has space.txt", 5}));
  // Both fakes append to the same file, which therefore records the order of the calls as well.
  EXPECT_EQ(tolvarine_test::read_file(dir_ / "order.log"), "xclip\nwl\n");

  // A winner whose paths all vanish still ends the search: the other tool is not asked.
  tolvarine_test::write_file(dir_ / "list", encode_uri_list({(dir_ / "missing").string()}));
  std::filesystem::remove(dir_ / "order.log");
  t.wayland_first = true;
  EXPECT_TRUE(current_clipboard_files(t).empty());
  EXPECT_EQ(tolvarine_test::read_file(dir_ / "order.log"), "wl\n");
}

// A timeout in the first tool and a failure in the second both end as an empty list, as reading
// has no error to return.
TEST_F(FakeTools, HungReaderGivesNothingWithinItsDeadline) {
  tool("xclip", "exec /bin/sleep 30");
  tool("wl-paste", "exit 1");
  FileListTools t;
  t.read_deadline = std::chrono::milliseconds(200);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(current_clipboard_files(t).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tolvarine_desktop::platform
