// The quit over a running sync loop on a real folder, keychain and X display.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/shell_test_support.hpp"
#include "shell/shutdown.hpp"
#include "support/desktop/app_device.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "sync_control/engine_lifecycle.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace fs = std::filesystem;

std::size_t clip_files(const fs::path& clips) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(clips, ec), end; !ec && it != end; it.increment(ec)) {
    n += it->path().extension() == ".tvr" ? 1 : 0;
  }
  return n;
}

TEST(Quit, StopsSyncAndWritesTheClipsStillQueuedForTheMediumBeforeTheExit) {
  if (tolvarine_test::x11_tools_missing()) GTEST_SKIP() << "Xvfb or xclip missing";
  tolvarine_test::TempHome home;
  tolvarine_test::TempDir root;
  tolvarine_test::LogCapture log;
  sync_control::itest::Device device(root.path());
  auto& state = device.state();
  ASSERT_TRUE(state.sync.start(sync_control::sync_inputs(state)).value_or(false));

  // The medium refuses writes for a while (a folder where the clips folder should be fails
  // even for root), so the copied clip waits in the writer's queue.
  const fs::path clips = root.path() / "clips";
  fs::remove_all(clips);
  { std::ofstream(clips) << "not a folder"; }
  ASSERT_EQ(tolvarine_test::run_program(
                {"sh", "-c",
                 "xclip -display " + device.display() + " -selection clipboard -i >/dev/null 2>&1"},
                "written at quit")
                .exit_code,
            0);
  ASSERT_TRUE(tolvarine_test::wait_until([&] {
    return log.count("to the shared store failed (attempt 1)") == 1;
  })) << log.text();
  fs::remove(clips);
  fs::create_directory(clips);
  ASSERT_EQ(clip_files(clips), 0u);

  testing::RecordingApp app;
  quit_app(state, app);

  // When the quit returns, the loop has stopped and the queued write is on the medium.
  EXPECT_FALSE(state.sync.control().has_value());
  EXPECT_FALSE(state.sync.engine());
  EXPECT_EQ(clip_files(clips), 1u);
  EXPECT_EQ(log.count("gave up writing clip"), 0u);
  EXPECT_TRUE(state.shell.shutting_down());
  EXPECT_EQ(app.what(), (std::vector<std::string>{"post", "remove tray", "exit 0"}));
}

}  // namespace
}  // namespace tolvarine_desktop::shell
