/*
 * Checks the crash marker from its text up to real process deaths. The file tests feed render,
 * parse, take and tail_utf8 directly. The hook tests build a CrashHook over a temporary folder
 * with a fake clock, call panic, then look at the marker, the log and the recent errors. The
 * process tests install the process-wide hook in a death-test child and let it crash, while the
 * parent reads what was left in a folder both find through an environment variable. The last
 * fixture sends the notice commands through the router.
 */
#include "shell/crash_marker.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "settings/app_version.hpp"
#include "settings/dirs.hpp"
#include "shell/router_test_support.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::shell::crashmark {
namespace {

namespace fs = std::filesystem;
using diagnostics::CrashInfo;

// The permission bits alone, without the file type. A failed stat gives 0, so a missing file fails
// a comparison with 0600 or 0700 instead of passing unnoticed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every file of `dir` but the marker: what a write left behind.
std::vector<std::string> strays(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that cannot be opened yields an empty list rather than an
  // exception, so an empty result means something only once the marker is known to exist.
  // Subfolders are listed too.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename() != kMarkerName) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(CrashMarkerFile, IsPrettyJsonInItsOrderAndReadsBack) {
  // The message holds a quote, a tab and a two-byte character, the backtrace line feeds: the first
  // two and the line feeds must come out escaped, while the é stays as it is because render does
  // not force ASCII.
  const CrashInfo info{1'734'567'890'123, "bad \"state\"\tat x é at a.cpp:3", "frame 1\nframe 2\n",
                       "0.21.40"};
  EXPECT_EQ(render(info),
            "{\n"
            "  \"at_ms\": 1734567890123,\n"
            "  \"message\": \"bad \\\"state\\\"\\tat x é at a.cpp:3\",\n"
            "  \"backtrace\": \"frame 1\\nframe 2\\n\",\n"
            "  \"version\": \"0.21.40\"\n"
            "}");
  EXPECT_EQ(parse(render(info)), info);
  // What an exception said in broken UTF-8 still makes a marker the next start can read.
  const auto lossy = parse(render(CrashInfo{1, "bad \xff byte", "", "0.21.40"}));
  ASSERT_TRUE(lossy);
  // The byte FF can begin no UTF-8 sequence, so render puts the three bytes of U+FFFD in its
  // place; without that replacement the strict reader would have to refuse the whole record.
  EXPECT_EQ(lossy->message, "bad \xEF\xBF\xBD byte");
}

TEST(CrashMarkerFile, ReadsAllFourMembersStrictly) {
  const CrashInfo want{7, "m", "b", "0.21.40"};
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // The member "x" stands twice and still reads, since only the four kept keys are judged;
  // "version" twice is refused. Likewise 1.5 is harmless in "x", but 7.5 in "at_ms" is not an
  // unsigned integer and loses the record.
  const Case cases[] = {
      {"any order", R"({"version":"0.21.40","backtrace":"b","message":"m","at_ms":7})", true},
      {"others ignored, whatever they hold",
       R"({"at_ms":7,"message":"m","backtrace":"b","version":"0.21.40","x":1.5,"y":{"z":[1e99]},"x":2})",
       true},
      {"white space after",
       "{\"at_ms\":7,\"message\":\"m\",\"backtrace\":\"b\",\"version\":\"0.21.40\"} \n", true},
      {"no version", R"({"at_ms":7,"message":"m","backtrace":"b"})", false},
      {"no message", R"({"at_ms":7,"backtrace":"b","version":"0.21.40"})", false},
      {"no backtrace", R"({"at_ms":7,"message":"m","version":"0.21.40"})", false},
      {"no time", R"({"message":"m","backtrace":"b","version":"0.21.40"})", false},
      {"a member twice",
       R"({"at_ms":7,"message":"m","backtrace":"b","version":"0.21.40","version":"9.9.9"})", false},
      {"text after", R"({"at_ms":7,"message":"m","backtrace":"b","version":"0.21.40"} x)", false},
      {"a negative time", R"({"at_ms":-7,"message":"m","backtrace":"b","version":"0.21.40"})",
       false},
      {"a fraction of a time", R"({"at_ms":7.5,"message":"m","backtrace":"b","version":"0.21.40"})",
       false},
      {"a number for a text", R"({"at_ms":7,"message":3,"backtrace":"b","version":"0.21.40"})",
       false},
      {"an array", "[]", false},
      {"cut short", R"({"at_ms":7,"message":"m")", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse(c.text);
    EXPECT_EQ(got.has_value(), c.reads);
    // A text that reads against expectation is already reported by the check above, so the
    // contents are compared only where reading was wanted.
    if (got && c.reads) {
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(CrashMarkerFile, IsTakenOnceAndGoneEvenWhenItDoesNotRead) {
  tolvarine_test::TempDir dir;
  const fs::path marker = dir.path() / kMarkerName;
  EXPECT_FALSE(take(marker)) << "no marker: the usual start";
  EXPECT_FALSE(take(std::nullopt)) << "no local data directory";
  const std::string good = render(CrashInfo{7, "m", "b", "0.21.40"});
  struct Case {
    const char* name;
    std::string bytes;
    bool taken;
  };
  // The second and third cases fail in different ways, one as broken JSON and the other as sound
  // JSON lacking a member. Both must still be deleted, because take removes the file between
  // reading its bytes and parsing them.
  const Case cases[] = {
      {"a marker", good, true},
      {"a broken marker", good.substr(0, good.size() / 2), false},
      {"a marker with no version", R"({"at_ms":7,"message":"m","backtrace":"b"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolvarine_test::write_file(marker, c.bytes);
    EXPECT_EQ(take(marker).has_value(), c.taken);
    EXPECT_FALSE(fs::exists(marker));
    // The file is gone by now, so this second call ends at the failed read and never reaches the
    // parser.
    EXPECT_FALSE(take(marker)) << "offered twice";
  }
}

TEST(CrashMarkerFile, KeepsTheEndOfALongBacktraceFromAWholeCharacterAndLine) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string tail;
  };
  const std::string line(600, 'a');
  // With "abc\ndefgh" and 7, the cut leaves "c\ndefgh"; the line feed at offset 1 is near the
  // start, so the tail begins after it. With 3 bytes of "x\xC3\xA9yz" the cut lands on A9, the
  // second half of a character, and moves on to "yz". The 512 and 511 cases fix the limit: a line
  // feed at offset 512 of the tail is ignored, one at 511 is followed. A text that fits is not
  // trimmed at all.
  const Case cases[] = {
      {"short enough: whole", "one\ntwo\n", 8, "one\ntwo\n"},
      {"cut at a byte", "abcdef", 4, "cdef"},
      {"cut inside a character moves past it", "x\xC3\xA9yz", 3, "yz"},
      {"a line feed near the start begins a whole line", "abc\ndefgh", 7, "defgh"},
      {"a line feed as the last byte is not followed", "abcdefg\n", 3, "fg\n"},
      {"a line feed 512 bytes in is too far", "zz" + std::string(512, 'a') + "\nb", 514,
       std::string(512, 'a') + "\nb"},
      {"one 511 bytes in is near enough", "zz" + std::string(511, 'a') + "\nb", 513, "b"},
      {"the full size", line + "\n" + line, kBacktraceBytes, line + "\n" + line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tolvarine_core::base::tail_utf8(c.text, c.max), c.tail);
  }
}

class CrashHookTest : public ::testing::Test {
 protected:
  // Neither "data" nor "tolvarine" is created by the fixture, so a marker appearing here also
  // proves that the hook makes the missing parents itself.
  fs::path dir() const { return home_.path() / "data" / "tolvarine"; }
  fs::path marker() const { return dir() / kMarkerName; }
  // Empty both for a missing marker and for one that does not parse; tests that need to tell the
  // two apart look at the file itself.
  std::optional<CrashInfo> marker_read() const {
    if (!fs::exists(marker())) return std::nullopt;
    return parse(tolvarine_test::read_file(marker()));
  }

  tolvarine_test::LogCapture log_;
  tolvarine_test::TempDir home_;
  // Declared before recent_, which is constructed from it. The hooks are locals of the tests and
  // so go before the flag and the errors they point to.
  tolvarine_test::FakeClock clock_;
  diagnostics::RecentErrors recent_{clock_};
  std::atomic<bool> shutting_down_{false};
};

// Counted at namespace scope because Capture is a plain function pointer and can carry no state of
// its own.
std::atomic<int> g_captures{0};
std::string short_trace() {
  g_captures.fetch_add(1);
  return "frame a\nframe b\n";
}
// Runs past twice the kept size, so the hook has to cut it. The text is the same on each call,
// which lets a test rebuild it and compare the end.
std::string long_trace() {
  std::string trace;
  for (int i = 0; trace.size() <= 2 * kBacktraceBytes; ++i) {
    trace += "#" + std::to_string(i) + " some_function_name+0x1f\n";
  }
  return trace;
}

TEST_F(CrashHookTest, APanicLeavesAPrivateMarkerALineAndAnEntry) {
  CrashHook hook(marker(), clock_);
  hook.attach(shutting_down_, recent_);
  hook.panic("bad state", "desktop/src/app/x.cpp:12", &short_trace);

  const std::string message = "bad state at desktop/src/app/x.cpp:12";
  EXPECT_EQ(marker_read(), (CrashInfo{clock_.now_ms(), message, "frame a\nframe b\n",
                                      std::string(settings::kAppVersion)}));
  EXPECT_EQ(mode_of(marker()), 0600u);
  // Only the last folder is made with 0700; the parents above it are asked for with 0755.
  EXPECT_EQ(mode_of(dir()), 0700u) << "the folder did not exist and is made private";
  // The temporary file was renamed into place, so nothing else may remain in the folder.
  EXPECT_TRUE(strays(dir()).empty());
  EXPECT_EQ(log_.count("panic: " + message + "\n"), 1u);
  const auto entries = recent_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].context, "panic");
  EXPECT_EQ(entries[0].message, message);

  // Without a text of its own a panic is called one; a long backtrace keeps its end.
  hook.panic("", "desktop/src/app/y.cpp:3", &long_trace);
  const auto second = marker_read();
  ASSERT_TRUE(second);
  // The rename replaces the first marker, so the later panic is the one the next start would see.
  EXPECT_EQ(second->message, "panic at desktop/src/app/y.cpp:3") << "the second panic stands";
  const std::string full = long_trace();
  EXPECT_LE(second->backtrace.size(), kBacktraceBytes);
  // A line of the long trace has at most 30 bytes. Moving from the cut to the next whole line
  // therefore drops no more than 30, which stays within the 64 allowed here.
  EXPECT_GT(second->backtrace.size(), kBacktraceBytes - 64);
  EXPECT_EQ(second->backtrace, full.substr(full.size() - second->backtrace.size()));
  EXPECT_EQ(second->backtrace.front(), '#') << "it begins with a whole line";
}

TEST_F(CrashHookTest, AfterShutdownBeganAPanicIsOnlyLoggedAndListed) {
  CrashHook hook(marker(), clock_);
  hook.attach(shutting_down_, recent_);
  // The hook keeps a pointer to this flag and loads it at each panic, so setting it after attach
  // is enough.
  shutting_down_ = true;
  // The counter is shared with the other tests of this process, so it starts again from zero here.
  g_captures = 0;
  hook.panic("the loop went away", "desktop/src/shell/z.cpp:9", &short_trace);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(g_captures.load(), 0) << "no backtrace is taken";
  EXPECT_EQ(log_.count("panic during shutdown: the loop went away at desktop/src/shell/z.cpp:9\n"),
            1u);
  // The shutdown line does not contain "panic: " as a piece, so this shows that the ordinary line
  // was not written as well.
  EXPECT_EQ(log_.count("panic: "), 0u);
  const auto entries = recent_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].context, "panic-at-exit");

  // Once the state let go of the hook, it is the end of the process whatever the flag says.
  shutting_down_ = false;
  // Detaching marks the hook as detached and clears both pointers. The panic that follows is
  // treated as one during shutdown even though the flag is false again, and it has no recent
  // errors to write to.
  hook.detach();
  hook.panic("late", "w:1", &short_trace);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(log_.count("panic during shutdown: late at w:1"), 1u);
  EXPECT_EQ(recent_.entries().size(), 1u) << "the recent errors may be gone by then";
}

TEST_F(CrashHookTest, AWriteThatCannotBeMadeIsSilent) {
  // The local data folder is a file: no folder, no marker, no word about it.
  fs::create_directories(dir().parent_path());
  // A plain file where the folder belongs makes the open of the temporary file below it fail, and
  // write_marker then returns false, which panic ignores.
  tolvarine_test::write_file(dir(), "in the way");
  CrashHook hook(marker(), clock_);
  // This hook was never attached. Without a flag it counts as running normally, and without recent
  // errors it skips the entry, so the log line is all that can be seen.
  hook.panic("bad", "a:1", &short_trace);
  // The temporary name and the marker name both contain "crash", so a logged path of either would
  // be caught here.
  EXPECT_EQ(log_.text().find("crash"), std::string::npos) << log_.text();
  EXPECT_EQ(log_.count("panic: bad at a:1"), 1u);

  // Without a path the marker text stays empty and is not usable, so panic returns right after the
  // log line.
  CrashHook nowhere(std::nullopt, clock_);  // no local data directory
  nowhere.panic("bad", "b:2", &short_trace);
  EXPECT_EQ(log_.count("panic: bad at b:2"), 1u);
}

TEST_F(CrashHookTest, ATemporaryFileLeftUnderThisProcessIdIsReplaced) {
  fs::create_directories(dir());
  // Each hook numbers its writes from 0, so this is exactly the name its first write will pick.
  // The file is opened with O_EXCL, and without the unlink before it the open would fail and no
  // marker would appear.
  const fs::path leftover = dir() / (".crash.json." + std::to_string(::getpid()) + ".0.tmp");
  tolvarine_test::write_file(leftover, "half a marker from an earlier process");
  // Wider rights than the marker's on purpose: had the old file been reused instead of replaced,
  // its mode would have travelled through the rename and the 0600 check below would fail.
  fs::permissions(leftover, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  CrashHook hook(marker(), clock_);
  hook.panic("bad", "a:1", &short_trace);
  ASSERT_TRUE(marker_read());
  EXPECT_EQ(marker_read()->message, "bad at a:1");
  EXPECT_EQ(mode_of(marker()), 0600u);
  EXPECT_FALSE(fs::exists(leftover));
}

// Whatever moment the process ends at (a second panic may be a fatal signal), the marker in
// place reads whole.
TEST_F(CrashHookTest, PanicsOnManyThreadsAtOnceNeverShowATornMarker) {
  CrashHook hook(marker(), clock_);
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::atomic<int> ready{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread waits until all eight have arrived, so that their writes overlap as much as
      // possible. Together they make 8 × 20 = 160 markers under the same name.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        hook.panic("thread " + std::to_string(t), std::to_string(i), &long_trace);
      }
      done.fetch_add(1);
    });
  }
  int reads = 0;
  std::vector<std::string> torn;
  while (done.load() < kThreads) {
    // An open stream stays on the file it opened even when a rename puts another one under the
    // name, so each read should see one whole marker, old or new.
    std::ifstream in(marker(), std::ios::binary);
    // Until the first rename there is no marker to open, which is not a torn read.
    if (!in) continue;
    std::ostringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    ++reads;
    if (!parse(text))
      torn.push_back(text.substr(0, 80) + "... (" + std::to_string(text.size()) + " bytes)");
  }
  for (auto& t : threads) t.join();
  // The message is built only when the check fails, and then torn has an element, so front() is
  // not called on an empty vector.
  EXPECT_TRUE(torn.empty()) << torn.size() << " of " << reads << " reads, first: " << torn.front();
  const auto got = marker_read();
  ASSERT_TRUE(got);
  // Which thread writes last is left to chance, so only the start of the message is compared.
  EXPECT_EQ(got->message.rfind("thread ", 0), 0u);
  EXPECT_TRUE(strays(dir()).empty());
}

// The process's own hook, each in a child process of its own: a fatal signal ends it, so the
// marker and the log are looked at from here. The child finds the parent's folders through the
// environment (a death test runs the test again from the start in a new process).
class ProcessHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child runs the test binary anew instead of going on from a fork, so it
    // passes through this SetUp too before it reaches its crash.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set already means this is the child: it takes the parent's folder and leaves dir_ empty.
    // With a folder of its own, its marker would be written where the parent does not look.
    if (const char* given = std::getenv(kHomeVariable)) {
      home_ = given;
    } else {
      dir_.emplace();
      home_ = dir_->path();
      ::setenv(kHomeVariable, home_.c_str(), 1);
    }
    paths_ = settings::AppPaths::below_home(home_);
  }
  // Without this the next test of the same process would take itself for a child and use a folder
  // that is already gone.
  void TearDown() override { ::unsetenv(kHomeVariable); }

  // Installs the hook as start-up does and runs `crash`.
  template <class F>
  void start_and(F&& crash, bool shutting_down = false) {
    settings::init_log(paths_);
    install_panic_hook(paths_);
    // Static because the hook belongs to the process and keeps pointers to the flag and the errors
    // after this function returns. The flag is assigned separately, as a static's initialiser runs
    // only once.
    static tolvarine_test::FakeClock clock;
    static diagnostics::RecentErrors recent(clock);
    static std::atomic<bool> flag{false};
    flag = shutting_down;
    attach_panic_hook(flag, recent);
    crash();
  }
  fs::path marker() const { return *path(paths_); }
  std::string log_text() const {
    return tolvarine_core::base::log::read_tail(*settings::log_dir(paths_), 1 << 20);
  }

  static constexpr const char* kHomeVariable = "TVR_CRASH_TEST_HOME";
  std::optional<tolvarine_test::TempDir> dir_;  // the parent's; a child uses it too
  fs::path home_;
  settings::AppPaths paths_;
};

void fault_on_a_thread() {
  std::thread([] {
    // The signal path reads the name from the system, and raise delivers the signal to the calling
    // thread, so it is this name that the marker must show. The join never returns, because the
    // process dies of the signal.
    tolvarine_core::base::set_current_thread_name("sync");
    ::raise(SIGSEGV);
  }).join();
}

TEST_F(ProcessHook, AFatalSignalLeavesTheMarkerAndStillEndsTheProcess) {
  // The handler puts the default action back and raises again, so the parent must see a death by
  // SIGSEGV and not an ordinary exit.
  EXPECT_EXIT(start_and(&fault_on_a_thread), ::testing::KilledBySignal(SIGSEGV), "");
  ASSERT_TRUE(fs::exists(marker())) << log_text();
  EXPECT_EQ(mode_of(marker()), 0600u);
  const std::string text = tolvarine_test::read_file(marker());
  // The signal path writes this layout by hand, without render, so its opening and closing are
  // checked apart from whether it parses.
  EXPECT_EQ(text.rfind("{\n  \"at_ms\": ", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  const auto got = parse(text);
  ASSERT_TRUE(got) << text;
  EXPECT_EQ(got->message, "fatal signal SIGSEGV at thread sync");
  EXPECT_EQ(got->version, settings::kAppVersion);
  EXPECT_NE(got->backtrace.find("\n"), std::string::npos) << "one frame a line";
  EXPECT_LE(got->backtrace.size(), kBacktraceBytes);
  // The installed hook ignores the fake clock: the signal path asks the system for the time
  // directly.
  EXPECT_GT(got->at_ms, tolvarine_test::FakeClock::kStartMs) << "the system's clock";
  // The leading space is the one between the seconds and the prefix, so the line is matched in the
  // form the log gives it.
  EXPECT_NE(log_text().find(" panic: fatal signal SIGSEGV at thread sync\n"), std::string::npos)
      << log_text();
  // The log folder lies beside the marker and is expected; a temporary file left over would show
  // up as a second name.
  EXPECT_EQ(strays(marker().parent_path()), std::vector<std::string>{"logs"});
}

TEST_F(ProcessHook, AFatalSignalDuringShutdownIsOnlyLogged) {
  EXPECT_EXIT(start_and(&fault_on_a_thread, true), ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_NE(log_text().find("panic during shutdown: fatal signal SIGSEGV at thread sync\n"),
            std::string::npos)
      << log_text();
}

TEST_F(ProcessHook, AnExceptionNobodyCatchesLeavesTheMarkerAndAborts) {
  // An exception leaving a std::thread calls std::terminate, whose handler writes the marker and
  // then resets SIGABRT to its default. Without that reset the abort would run the signal handler
  // and replace this message with "fatal signal SIGABRT".
  EXPECT_EXIT(start_and([] {
                std::thread([] {
                  tolvarine_core::base::set_current_thread_name("mode-apply");
                  throw std::runtime_error("no handler for this");
                }).join();
              }),
              ::testing::KilledBySignal(SIGABRT), "no handler for this");
  const auto got = take(marker());
  ASSERT_TRUE(got) << log_text();
  EXPECT_EQ(got->message, "no handler for this at thread mode-apply") << "and not the abort";
  EXPECT_FALSE(got->backtrace.empty());
}

TEST_F(ProcessHook, AGuardedThreadThatThrowsLeavesTheMarkerAndTheProcessGoesOn) {
  EXPECT_EXIT(start_and([] {
                auto thread = tolvarine_core::base::spawn_guarded(
                    "web-owner-events", [] { throw std::logic_error("bad owner event"); });
                thread->join();
                // Reaching this exit shows that the throw ended only its own thread; the code 7
                // tells it from an ordinary end.
                std::exit(7);
              }),
              ::testing::ExitedWithCode(7), "");
  // The compiler may give an absolute path, which the hook shortens to the folder holding "src":
  // "/b/desktop/src/shell/x.cpp" becomes "desktop/src/shell/x.cpp". The line number after the
  // colon is left out of the comparison, so the test may move within its file.
  const auto got = take(marker());
  ASSERT_TRUE(got) << log_text();
  // Where the thread was started: the only place an exception can be traced to.
  EXPECT_EQ(got->message.rfind("bad owner event at desktop/src/shell/crash_marker_test.cpp:", 0),
            0u)
      << got->message;
  EXPECT_NE(log_text().find("thread web-owner-events panicked; see crash marker"),
            std::string::npos);
}

// Deeper on every call, with a frame the optimiser cannot drop; never returns in practice.
[[gnu::noinline]] std::size_t overflow(std::size_t depth) {
  // Volatile keeps the accesses real. At 4096 bytes a call, a stack of 8 MiB is used up in fewer
  // than 2,048 calls.
  volatile char frame[4096];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  // Reading the frame after the inner call keeps that call from becoming a jump that reuses the
  // same stack. The depth starts at 1 and grows, so 0 could come only from wrapping round.
  return depth == 0 ? 0 : overflow(depth + 1) + static_cast<std::size_t>(frame[0]);
}

// The overflowed stack cannot run the handler: the guarded thread gives it one of its own.
TEST_F(ProcessHook, AGuardedThreadThatOverflowsItsStackLeavesTheMarker) {
  EXPECT_EXIT(start_and([] {
                tolvarine_core::base::SpawnOptions named;
                // The message takes its thread name from the system, so the name has to be set
                // there for "deep-walk" to appear.
                named.name_os_thread = true;
                // The result feeds the exit code, so the recursion cannot be dropped as unused;
                // leaving through that exit would fail the expected death by signal.
                auto thread = tolvarine_core::base::spawn_guarded(
                    "deep-walk", [] { std::exit(static_cast<int>(overflow(1))); }, named);
                thread->join();
              }),
              ::testing::KilledBySignal(SIGSEGV), "");
  const auto got = take(marker());
  ASSERT_TRUE(got) << log_text();
  EXPECT_EQ(got->message, "fatal signal SIGSEGV at thread deep-walk");
}

class CrashNoticeCommands : public RouterTest {};

TEST_F(CrashNoticeCommands, OfferTheNoticeUntilDismissedAndKeepTheCrash) {
  auto notice = [&] {
    const auto got = call("crash_notice");
    EXPECT_TRUE(got.reply.ok) << got.reply.value.dump();
    return got.reply.value;
  };
  // A command that returns no text answers with JSON null, which is how the page learns there is
  // nothing to show.
  EXPECT_EQ(notice(), nullptr) << "no crash last time";

  // Only the version reaches the notice; the message and the backtrace of the crash must not
  // appear in it.
  state_->shared->last_crash.set(CrashInfo{7, "bad at a:1", "b", "0.21.39"});
  EXPECT_EQ(notice(),
            "Just so you know: Tolvarine closed unexpectedly last time (version 0.21.39).\n"
            "Everything is working now. Sending a crash report helps us find out why; nothing "
            "else to do.");
  const auto dismissed = call("dismiss_crash_notice");
  EXPECT_TRUE(dismissed.reply.ok);
  EXPECT_EQ(dismissed.reply.value, nullptr);
  EXPECT_EQ(notice(), nullptr);
  // Dismissing sets a flag of its own and leaves last_crash alone.
  EXPECT_TRUE(state_->shared->last_crash.get()) << "the diagnostics and the report still see it";
}

}  // namespace
}  // namespace tolvarine_desktop::shell::crashmark
