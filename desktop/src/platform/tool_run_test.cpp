/*
 * Runs short shell scripts and stock commands through run_tool and checks both layers of the
 * answer: the raw ToolOutcome, and the single error that tool_result makes of it. The tests build
 * their ToolRun with `with`, then change just the fields they are about. A script lives in a
 * TempDir, which has to stay alive until the run is over. The timed tests use bounds far below the
 * sleeps in their scripts, so a run that waits for a sleeping child fails instead of passing
 * slowly.
 */
#include "platform/tool_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/temp_dir.hpp"

namespace tolvarine_desktop::platform {
namespace {

using namespace std::chrono_literals;
using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::error::IoKind;
using tolvarine_test::TempDir;

// Replaces ToolRun's own 750 ms deadline with 5 s, so a slow machine does not turn an unrelated
// test into a timeout.
ToolRun with(std::vector<std::string> argv, std::chrono::milliseconds deadline = 5s) {
  ToolRun r;
  r.argv = std::move(argv);
  r.deadline = deadline;
  return r;
}

// The result is a path and not a bare name, so the expected messages below are built from
// run.argv[0].
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  tolvarine_test::write_file(p, "#!/bin/sh\n" + body + "\n");
  chmod(p.c_str(), 0755);
  return p.string();
}

TEST(ToolRun, CapturesOutputAndExitStatus) {
  TempDir dir;
  const auto run = with({script(dir, "t", "printf 'a\\nb'; exit 3")});
  const auto ok = run_tool(run);
  EXPECT_TRUE(ok.started);
  EXPECT_TRUE(ok.exited);
  EXPECT_EQ(ok.exit_code, 3);
  EXPECT_EQ(ok.out, "a\nb");
  EXPECT_EQ(ok.err, "");  // stderr goes nowhere unless asked for
  EXPECT_FALSE(ok.ok());
  EXPECT_EQ(tool_result(run, ok).error(), Error(Case::Platform, run.argv[0] + " failed"));
}

TEST(ToolRun, StderrIsKeptWhenAskedForAndNamesTheFailure) {
  TempDir dir;
  auto run =
      with({script(dir, "t", "echo out; printf '\\n  no display here  \\nmore\\n' >&2; exit 1")});
  run.stderr_cap = 1000;
  const auto r = run_tool(run);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "\n  no display here  \nmore\n");
  // The first stderr line is blank, so the message takes the next one and trims the spaces around
  // it.
  EXPECT_EQ(tool_result(run, r).error(),
            Error(Case::Platform, run.argv[0] + " failed: no display here"));

  // 100000 bytes are more than a Linux pipe holds by default, so the tool can only exit if stderr
  // is drained past the 10 bytes kept.
  run.argv = {script(dir, "loud", "head -c 100000 /dev/zero >&2")};
  run.stderr_cap = 10;
  const auto loud = run_tool(run);
  EXPECT_TRUE(loud.ok());
  EXPECT_EQ(loud.err.size(), 10u);
  // Cutting stderr is no error; only stdout over its cap is.
  EXPECT_TRUE(tool_result(run, loud));
}

TEST(ToolRun, MissingProgramIsNotStarted) {
  const auto run = with({"tvr-no-such-tool-anywhere"});
  const auto r = run_tool(run);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(tool_result(run, r).error(),
            Error(Case::Platform, "tvr-no-such-tool-anywhere is not installed"));
}

TEST(ToolRun, HungToolIsKilledAtTheDeadline) {
  TempDir dir;
  // The child of the script holds stdout open too: the kill must reach the whole group.
  const auto t0 = std::chrono::steady_clock::now();
  const auto run = with({script(dir, "hang", "sleep 30 & sleep 30")}, 200ms);
  const auto r = run_tool(run);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_FALSE(r.ok());
  // Far above the 200 ms deadline and far below the 30 s sleeps.
  EXPECT_LT(took, 5s);
  const auto e = tool_result(run, r);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is_io(IoKind::TimedOut)) << e.error();
  EXPECT_EQ(e.error().text(), run.argv[0] + " did not finish in time");
}

TEST(ToolRun, DrainsLargeInputAndOutputWithoutDeadlock) {
  TempDir dir;
  // cat echoes while we still write: neither pipe may be left to fill up.
  const std::string big(3 << 20, 'x');
  auto run = with({"cat"}, 10s);
  run.stdin_bytes = big;
  // An 8 MiB cap for 3 MiB of output, so nothing may be cut.
  run.stdout_cap = std::size_t{8} << 20;
  const auto r = run_tool(run);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_FALSE(r.truncated);
  EXPECT_TRUE(tool_result(run, r));
}

TEST(ToolRun, OutputOverTheCapIsDrainedAndCut) {
  auto run = with({"head", "-c", "200000", "/dev/zero"});
  run.stdout_cap = 1000;
  const auto r = run_tool(run);
  // ok() does not look at `truncated`; tool_result does, and turns it into TooLarge.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.out_bytes, 200000u);
  // A cut-off output is no answer: the caller is told how much there was.
  EXPECT_EQ(tool_result(run, r).error(), Error::too_large(200000, 1000));
}

TEST(ToolRun, WriterThatQuitsEarlyIsAFailedInputNotACrash) {
  TempDir dir;
  // 4 MiB do not fit in a pipe, so the write cannot complete before the script has gone.
  const std::string big(4 << 20, 'y');
  auto run = with({script(dir, "quit", "exit 0")});
  run.stdin_bytes = big;
  run.capture_stdout = false;
  const auto r = run_tool(run);
  EXPECT_TRUE(r.exited);
  EXPECT_TRUE(r.input_failed);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(tool_result(run, r).error(),
            Error(Case::Platform, run.argv[0] + " did not take its input"));
}

TEST(ToolRun, ForkingServerDoesNotHoldAReaderThatDoesNotWaitForEof) {
  TempDir dir;
  // Like xclip -i: the parent exits at once, a child keeps serving with the pipe open.
  const auto t0 = std::chrono::steady_clock::now();
  // The child holds stdout for 20 s. Waiting for it to close would run into the 10 s deadline, and
  // the 6 s bound below catches that.
  auto run = with({script(dir, "fork", "echo hi; (sleep 20) & exit 0")}, 10s);
  run.wait_for_eof = false;
  const auto r = run_tool(run);
  EXPECT_TRUE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
}

}  // namespace
}  // namespace tolvarine_desktop::platform
