// The download sink as a receive drives it: the sender's file name never takes the file out of
// the download folder nor over a file that is there, the temporary file is made fresh and only
// a plain file of ours is ever continued into, and publishing works where the file system has
// no hard links or no rename that refuses an existing name.
#include "filesend/download_sink.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_core::filesend {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::read_file;
using tolvarine_test::write_file;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Manifest manifest_named(std::string name) {
  Manifest m;
  m.filename = std::move(name);
  m.mime = "application/octet-stream";
  return m;
}

// The permission bits of `p` itself (not of what a link points at); -1 when it is missing.
int mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Every path under `root`, links not followed.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.insert(fs::relative(e.path(), root).string());
  return out;
}

bool is_temp_name(const std::string& name) {
  return name.starts_with(".tolvarine-") && name.ends_with(".part");
}

class Sink : public ::testing::Test {
 protected:
  fs::path folder() const { return temp_.path() / "Downloads"; }
  fs::path resolved() const { return fs::canonical(folder()); }

  // A whole receive through `sink`: the manifest, `content` in two chunks, the publish.
  static Result<fs::path> receive(DownloadSink& sink, const std::string& name,
                                  const std::string& content) {
    TVR_TRY_VOID(sink.on_manifest(manifest_named(name)));
    const std::string_view all(content);
    TVR_TRY_VOID(sink.on_chunk(bytes_of(all.substr(0, all.size() / 2))));
    TVR_TRY_VOID(sink.on_chunk(bytes_of(all.substr(all.size() / 2))));
    return sink.on_complete();
  }

  tolvarine_test::TempDir temp_;
};

// Names from the sender: each is published directly in the folder under its safe form, with
// the bytes received, mode 0600, and nothing else left behind or made anywhere else.
TEST_F(Sink, PublishesUnderTheSafeNameDirectlyInTheFolder) {
  const struct {
    std::string sent;
    std::string published;
    bool report_there = false;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"con.txt", "_con.txt"},
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},
      {repeat("\u00e9", 300), repeat("\u00e9", 100)},
      {"report.pdf", "report (2).pdf", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    fs::remove_all(folder());
    fs::create_directories(folder());
    if (c.report_there) write_file(folder() / "report.pdf", "theirs");
    const std::string content = "the bytes of " + c.published;

    DownloadSink sink(folder());
    auto published = receive(sink, c.sent, content);
    ASSERT_TRUE(published) << published.error();

    EXPECT_EQ(published->parent_path(), resolved());
    EXPECT_EQ(published->filename().string(), c.published);
    EXPECT_EQ(read_file(*published), content);
    EXPECT_EQ(mode_of(*published), 0600);
    std::set<std::string> expected{c.published};
    if (c.report_there) expected.insert("report.pdf");
    EXPECT_EQ(names_in(folder()), expected) << "a temporary file or another name was left";
    if (c.report_there) {
      EXPECT_EQ(read_file(folder() / "report.pdf"), "theirs");
    }
    EXPECT_FALSE(sink.temp_path().has_value());
    // Nothing was made beside the folder or above it ("etc/passwd" least of all).
    EXPECT_EQ(names_in(temp_.path()), std::set<std::string>{"Downloads"});
    for (const auto& name : names_in(folder())) {
      EXPECT_EQ(name.find("\u202E"), std::string::npos) << "a direction override survived";
    }
  }
}

// A fresh transfer writes into a new temporary file of its own in the folder, private
// while it is written, and not under the final name before it is complete.
TEST_F(Sink, WritesIntoAFreshPrivateTempFileInTheFolder) {
  DownloadSink sink(folder());
  ASSERT_TRUE(sink.on_manifest(manifest_named("a.txt")));
  ASSERT_TRUE(sink.temp_path().has_value());
  const fs::path temp = *sink.temp_path();
  EXPECT_EQ(temp.parent_path(), resolved());
  EXPECT_TRUE(is_temp_name(temp.filename().string())) << temp;

  ASSERT_TRUE(sink.on_chunk(bytes_of("first ")));
  ASSERT_TRUE(sink.on_chunk(bytes_of("second")));
  struct stat st {};
  ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_size, 12);
  EXPECT_EQ(names_in(folder()), std::set<std::string>{temp.filename().string()});

  auto published = sink.on_complete();
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(*published, resolved() / "a.txt");
  EXPECT_EQ(read_file(*published), "first second");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

// The names the sink would pick first are taken, by links to a file elsewhere: it makes a name
// of its own and never writes through a planted one.
TEST_F(Sink, NeverWritesThroughANamePlantedWhereItsTempFileWouldGo) {
  fs::create_directories(folder());
  const fs::path victim = temp_.path() / "victim";
  write_file(victim, "precious");
  const tolvarine_test::FakeClock clock;
  std::set<std::string> planted;
  for (const char* suffix : {"", "-1"}) {
    const std::string name =
        fmt::format(".tolvarine-{}-{}{}.part", ::getpid(), clock.now_ms(), suffix);
    fs::create_symlink(victim, folder() / name);
    planted.insert(name);
  }

  DownloadSink sink(folder(), {}, clock);
  ASSERT_TRUE(sink.on_manifest(manifest_named("a.txt")));
  const fs::path temp = *sink.temp_path();
  EXPECT_FALSE(planted.contains(temp.filename().string())) << temp;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temp)));
  ASSERT_TRUE(sink.on_chunk(bytes_of("ours")));
  auto published = sink.on_complete();
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(read_file(*published), "ours");
  EXPECT_EQ(read_file(victim), "precious");
  std::size_t links = 0;
  for (const auto& e : fs::directory_iterator(folder())) links += e.is_symlink() ? 1 : 0;
  EXPECT_EQ(links, planted.size());
}

// Resuming continues into the old temporary file, old bytes first, when it is still a plain
// file of ours with one name.
TEST_F(Sink, AResumedTempFileIsAppendedTo) {
  fs::create_directories(folder());
  const fs::path temp = folder() / ".tolvarine-1-2.part";
  write_file(temp, "old bytes, ");
  ASSERT_EQ(::chmod(temp.c_str(), 0600), 0);

  DownloadSink sink(folder());
  sink.resume_into(temp);
  ASSERT_TRUE(sink.on_manifest(manifest_named("a.txt")));
  ASSERT_TRUE(sink.temp_path().has_value());
  EXPECT_EQ(*sink.temp_path(), temp);
  ASSERT_TRUE(sink.on_chunk(bytes_of("new ones")));
  auto published = sink.on_complete();
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(*published, resolved() / "a.txt");
  EXPECT_EQ(read_file(*published), "old bytes, new ones");
  EXPECT_EQ(mode_of(*published), 0600);
  EXPECT_EQ(names_in(folder()), std::set<std::string>{"a.txt"});
}

// Resuming refuses what is no longer the file this transfer wrote, and changes nothing that
// the path leads to.
TEST_F(Sink, AResumedTempFileThatIsNotAPlainFileOfOursIsRefused) {
  const fs::path target = temp_.path() / "target";
  const fs::path temp = folder() / ".tolvarine-1-2.part";
  const struct {
    const char* what;
    std::function<void()> plant;
    std::string message;
  } rows[] = {
      {"a link to another file", [&] { fs::create_symlink(target, temp); },
       fmt::format("the partial download {} is a link, not a file", temp.string())},
      {"a file with a second name", [&] { fs::create_hard_link(target, temp); },
       fmt::format("the partial download {} is no longer the file this transfer wrote",
                   temp.string())},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(folder());
    fs::create_directories(folder());
    write_file(target, "precious");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    row.plant();

    DownloadSink sink(folder());
    sink.resume_into(temp);
    auto opened = sink.on_manifest(manifest_named("a.txt"));
    ASSERT_FALSE(opened) << "resumed into " << row.what;
    EXPECT_EQ(opened.error().code(), Case::Message);
    EXPECT_EQ(opened.error().user_message(), row.message);
    EXPECT_FALSE(sink.on_chunk(bytes_of("planted?")));
    EXPECT_FALSE(sink.on_complete());
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_EQ(mode_of(target), 0600);
    sink.discard();
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_TRUE(names_in(folder()).empty());
    fs::remove(target);
  }
}

// The owner check needs a file of another user, which only root can make: as root the check is
// real (the file is chowned away from euid 0), as anyone else the row cannot be set up.
TEST_F(Sink, AResumedTempFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  fs::create_directories(folder());
  const fs::path temp = folder() / ".tolvarine-1-2.part";
  write_file(temp, "theirs");
  ASSERT_EQ(::chmod(temp.c_str(), 0600), 0);
  ASSERT_EQ(::chown(temp.c_str(), 4242, 4242), 0) << std::strerror(errno);

  DownloadSink sink(folder());
  sink.resume_into(temp);
  auto opened = sink.on_manifest(manifest_named("a.txt"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().user_message(),
            fmt::format("the partial download {} is no longer the file this transfer wrote",
                        temp.string()));
  EXPECT_FALSE(sink.on_chunk(bytes_of("planted?")));
  EXPECT_EQ(read_file(temp), "theirs");
}

// A named pipe planted as the temporary file must be refused like any other non-file, and
// promptly: opening one for writing waits for a reader, so the transfer's thread would hang.
TEST_F(Sink, AResumedTempFileThatIsAPipeIsRefusedWithoutBlocking) {
  fs::create_directories(folder());
  const fs::path temp = folder() / ".tolvarine-1-2.part";
  ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);

  DownloadSink sink(folder());
  sink.resume_into(temp);
  auto opening =
      std::async(std::launch::async, [&] { return sink.on_manifest(manifest_named("a.txt")); });
  const bool returned = opening.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "on_manifest still blocked after 3 s opening the pipe " << temp;
  if (!returned) {
    // Let the blocked open through so that the test can end: a reader appears.
    const int reader = ::open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    opening.wait();
    ::close(reader);
  }
  auto opened = opening.get();
  ASSERT_FALSE(opened) << "resumed into a pipe";
  EXPECT_EQ(opened.error().user_message(),
            fmt::format("the partial download {} is no longer the file this transfer wrote",
                        temp.string()));
}

// The temporary path comes from a record on disk: only a partial download in the sink's own
// folder is continued into, so no other file is ever appended to, cut or published from.
TEST_F(Sink, AResumedTempFileMustBeAPartialDownloadInTheFolder) {
  fs::create_directories(folder());
  const fs::path elsewhere = temp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const struct {
    const char* what;
    fs::path temp;
  } rows[] = {
      {"a partial download in another folder", elsewhere / ".tolvarine-1-2.part"},
      {"a file of the user's in the folder", folder() / "report.pdf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(row.temp, "old ");
    ASSERT_EQ(::chmod(row.temp.c_str(), 0600), 0);
    DownloadSink sink(folder());
    sink.resume_into(row.temp);
    auto opened = sink.on_manifest(manifest_named("a.txt"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().user_message(), fmt::format("{} is not a partial download in {}",
                                                         row.temp.string(), resolved().string()));
    EXPECT_FALSE(sink.on_chunk(bytes_of("new")));
    EXPECT_EQ(read_file(row.temp), "old ");
  }
}

// Without hard links (EPERM, as on vfat), and also without a rename that refuses an
// existing name (EINVAL), the file is still published, and never over a file of that name:
// neither one there before nor one that appears while publishing.
TEST_F(Sink, PublishesWithoutHardLinksOrANoReplaceRenameAndNeverReplaces) {
  struct Calls {
    std::vector<fs::path> link, rename;
  };
  const auto make_ops = [](Calls& calls, bool rename_too, bool race) {
    PublishOps ops;
    ops.link = [&calls, race](const fs::path& from, const fs::path& to) {
      calls.link.push_back(to);
      EXPECT_TRUE(fs::exists(from));
      // Someone else takes the first free name just as this publish begins.
      if (race) write_file(to.parent_path() / "report (2).pdf", "raced in");
      return EPERM;
    };
    if (rename_too) {
      ops.rename_noreplace = [&calls](const fs::path&, const fs::path& to) {
        calls.rename.push_back(to);
        return EINVAL;
      };
    }
    return ops;
  };
  const struct {
    const char* what;
    bool rename_too;
    bool race;
  } ways[] = {
      {"no hard links: rename that refuses an existing name", false, false},
      {"no hard links, name taken while publishing: rename", false, true},
      {"neither: exclusive create and copy", true, false},
      {"neither, name taken while publishing: exclusive create and copy", true, true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    fs::remove_all(folder());
    fs::create_directories(folder());
    write_file(folder() / "report.pdf", "theirs");
    Calls calls;
    DownloadSink sink(folder(), make_ops(calls, way.rename_too, way.race));
    const std::string content(3 * 1024 * 1024 + 17, 'x');  // more than one copy buffer
    auto published = receive(sink, "report.pdf", content);
    ASSERT_TRUE(published) << published.error();

    const std::string expected_name = way.race ? "report (3).pdf" : "report (2).pdf";
    EXPECT_EQ(*published, resolved() / expected_name);
    EXPECT_EQ(read_file(*published), content);
    EXPECT_EQ(mode_of(*published), 0600);
    EXPECT_EQ(read_file(folder() / "report.pdf"), "theirs");
    std::set<std::string> names{"report.pdf", expected_name};
    if (way.race) {
      EXPECT_EQ(read_file(folder() / "report (2).pdf"), "raced in");
      names.insert("report (2).pdf");
    }
    EXPECT_EQ(names_in(folder()), names) << "a temporary file was left";
    // The fallbacks were the ways taken: links tried once, then the rename if stood in for.
    ASSERT_EQ(calls.link.size(), 1u);
    EXPECT_EQ(calls.link[0].filename(), "report.pdf");
    if (way.rename_too) {
      EXPECT_EQ(calls.rename.size(), 1u);
    }
  }
}

TEST_F(Sink, ChunksOrACompletionBeforeTheManifestAreRefused) {
  DownloadSink sink(folder());
  auto chunk = sink.on_chunk(bytes_of("early"));
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().code(), Case::Api);
  EXPECT_EQ(chunk.error().user_message(), "api: on_chunk before on_manifest");
  auto complete = sink.on_complete();
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error().code(), Case::Api);
  EXPECT_EQ(complete.error().user_message(), "api: on_complete before on_manifest");
  EXPECT_FALSE(fs::exists(folder() / "early"));
  if (fs::exists(folder())) {
    EXPECT_TRUE(fs::is_empty(folder()));
  }
}

TEST_F(Sink, DiscardRemovesTheTempFile) {
  DownloadSink sink(folder());
  ASSERT_TRUE(sink.on_manifest(manifest_named("a.txt")));
  ASSERT_TRUE(sink.on_chunk(bytes_of("half a file")));
  const fs::path temp = *sink.temp_path();
  ASSERT_TRUE(fs::exists(temp));
  sink.discard();
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  EXPECT_FALSE(sink.temp_path().has_value());
  EXPECT_TRUE(fs::is_empty(folder()));
  auto after = sink.on_chunk(bytes_of("more"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().user_message(), "api: on_chunk before on_manifest");
  EXPECT_TRUE(tree_of(temp_.path()) == std::set<std::string>{"Downloads"});
}

}  // namespace
}  // namespace tolvarine_core::filesend
