#include "platform/tool_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/temp_dir.hpp"

namespace tolvarine_desktop::platform {
namespace {

using namespace std::chrono_literals;
using tolvarine_test::TempDir;

ToolRun with(std::vector<std::string> argv, std::chrono::milliseconds deadline = 5s) {
  ToolRun r;
  r.argv = std::move(argv);
  r.deadline = deadline;
  return r;
}

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  tolvarine_test::write_file(p, "#!/bin/sh\n" + body + "\n");
  chmod(p.c_str(), 0755);
  return p.string();
}

TEST(ToolRun, CapturesOutputAndExitStatus) {
  TempDir dir;
  const auto ok = run_tool(with({script(dir, "t", "printf 'a\\nb'; exit 3")}));
  EXPECT_TRUE(ok.started);
  EXPECT_TRUE(ok.exited);
  EXPECT_EQ(ok.exit_code, 3);
  EXPECT_EQ(ok.out, "a\nb");
  EXPECT_FALSE(ok.ok());
}

TEST(ToolRun, MissingProgramIsNotStarted) {
  const auto r = run_tool(with({"tvr-no-such-tool-anywhere"}));
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.ok());
}

TEST(ToolRun, HungToolIsKilledAtTheDeadline) {
  TempDir dir;
  // The child of the script holds stdout open too: the kill must reach the whole group.
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = run_tool(with({script(dir, "hang", "sleep 30 & sleep 30")}, 200ms));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(took, 5s);
}

TEST(ToolRun, DrainsLargeInputAndOutputWithoutDeadlock) {
  TempDir dir;
  // cat echoes while we still write: neither pipe may be left to fill up.
  const std::string big(3 << 20, 'x');
  auto run = with({"cat"}, 10s);
  run.stdin_bytes = big;
  run.stdout_cap = std::size_t{8} << 20;
  const auto r = run_tool(run);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_FALSE(r.truncated);
}

TEST(ToolRun, OutputOverTheCapIsDrainedAndCut) {
  auto run = with({"head", "-c", "200000", "/dev/zero"});
  run.stdout_cap = 1000;
  const auto r = run_tool(run);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.truncated);
}

TEST(ToolRun, WriterThatQuitsEarlyIsAFailedInputNotACrash) {
  TempDir dir;
  const std::string big(4 << 20, 'y');
  auto run = with({script(dir, "quit", "exit 0")});
  run.stdin_bytes = big;
  run.capture_stdout = false;
  const auto r = run_tool(run);
  EXPECT_TRUE(r.exited);
  EXPECT_TRUE(r.input_failed);
  EXPECT_FALSE(r.ok());
}

TEST(ToolRun, ForkingServerDoesNotHoldAReaderThatDoesNotWaitForEof) {
  TempDir dir;
  // Like xclip -i: the parent exits at once, a child keeps serving with the pipe open.
  const auto t0 = std::chrono::steady_clock::now();
  auto run = with({script(dir, "fork", "echo hi; (sleep 3) & exit 0")}, 2s);
  run.wait_for_eof = false;
  const auto r = run_tool(run);
  EXPECT_TRUE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

}  // namespace
}  // namespace tolvarine_desktop::platform
