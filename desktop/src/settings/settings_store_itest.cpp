// The settings store over a private home's real config.json: readers during a commit held at a
// gate, failed commits at every write step, and many committers at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "settings/config_file.hpp"
#include "settings/settings_store.hpp"
#include "support/gate.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::settings {
namespace {

using tolvarine_test::read_file;
using namespace std::chrono_literals;

Result<void> name_device(AppConfig& c, const std::string& name) {
  c.device_name = name;
  return {};
}

class Store : public ::testing::Test {
 protected:
  Store() {
    auto loaded = load_or_create(paths(), tolvarine_core::base::system_random());
    EXPECT_TRUE(loaded) << loaded.error();
    initial_ = loaded ? *loaded : AppConfig{};
  }
  ~Store() override {
    EXPECT_FALSE(std::filesystem::exists(home_.config_home() / "tolvarine"))
        << "a store wrote where the environment points, not where it was told";
  }
  // Away from the folders the environment names: the store works only where it was told.
  AppPaths paths() const { return AppPaths::below_home(home_.home() / "given"); }
  std::filesystem::path file() const {
    return *paths().config_home / "tolvarine" / kConfigFileName;
  }
  ino_t inode() const {
    struct stat st {};
    return ::stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::vector<std::string> dir_entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(file().parent_path()))
      out.push_back(e.path().filename());
    return out;
  }
  AppConfig on_disk() const {
    auto parsed = parse_app_config(read_file(file()));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : AppConfig{};
  }

  tolvarine_test::TempHome home_;
  AppConfig initial_;
};

// A commit held in its change or in its write: a reader still gets the published record at once,
// and the new one only once the commit is through.
TEST_F(Store, ReadersNeverWaitForACommitInProgress) {
  enum class HeldIn { Change, Write };
  for (const HeldIn held : {HeldIn::Change, HeldIn::Write}) {
    SCOPED_TRACE(held == HeldIn::Change ? "held in the change" : "held in the write");
    tolvarine_test::Gate gate;
    SettingsStore store(paths(), initial_, {}, [&](const AppConfig& c, WriteFaults f) {
      if (held == HeldIn::Write) gate.hold();
      return save(paths(), c, f);
    });
    const auto before = store.snapshot();
    auto commit = std::async(std::launch::async, [&] {
      return store.commit([&](AppConfig& c) {
        if (held == HeldIn::Change) gate.hold();
        return name_device(c, "committed");
      });
    });
    ASSERT_TRUE(gate.wait_until_holding());
    auto read = std::async(std::launch::async, [&] { return store.copy().device_name; });
    const bool answered = read.wait_for(10s) == std::future_status::ready;
    gate.release();
    ASSERT_TRUE(answered) << "a reader waited for the commit";
    EXPECT_EQ(read.get(), initial_.device_name);
    ASSERT_TRUE(commit.get());
    EXPECT_EQ(store.copy().device_name, "committed");
    EXPECT_EQ(on_disk().device_name, "committed");
    EXPECT_EQ(before->device_name, initial_.device_name) << "a snapshot never changes";
  }
}

// A view (what a sync thread holds) follows every publication, failed saves publish nothing to
// it, and it still answers after the store is gone.
TEST_F(Store, AViewFollowsThePublishedRecordAndOutlivesTheStore) {
  std::optional<SettingsView> view;
  {
    SettingsStore store(paths(), initial_);
    view = store.view();
    ASSERT_TRUE(store.commit([](AppConfig& c) { return name_device(c, "first"); }));
    EXPECT_EQ(view->snapshot()->device_name, "first");
    store.update([](AppConfig& c) { c.notifications = !c.notifications; });
    EXPECT_EQ(view->snapshot()->notifications, !initial_.notifications);
    store.set_faults(WriteFaults{1});
    EXPECT_FALSE(store.commit([](AppConfig& c) { return name_device(c, "never"); }));
    EXPECT_EQ(view->snapshot()->device_name, "first");
  }
  EXPECT_EQ(view->snapshot()->device_name, "first");
}

// A write failing before its rename keeps record and file; one failing after it (the folder's
// flush) has replaced the file, so the record follows it; both report the failure. A change
// that fails writes nothing.
TEST_F(Store, FailedCommitLeavesRecordAndFileAsTheyWere) {
  SettingsStore store(paths(), initial_);
  const std::string file_before = read_file(file());
  for (int step = 1; step <= tolvarine_core::base::kAtomicWriteSteps; ++step) {
    SCOPED_TRACE(step);
    const bool replaced = step == tolvarine_core::base::kAtomicWriteSteps;
    store.set_faults(WriteFaults{step});
    const auto r =
        store.commit([&](AppConfig& c) { return name_device(c, "step " + std::to_string(step)); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), tolvarine_core::Case::Io);
    EXPECT_EQ(dir_entries(), std::vector<std::string>{kConfigFileName});
    if (replaced) {
      EXPECT_EQ(store.copy().device_name, "step " + std::to_string(step));
      EXPECT_EQ(on_disk(), store.copy());
    } else {
      EXPECT_EQ(store.copy(), initial_);
      EXPECT_EQ(read_file(file()), file_before);
    }
  }

  store.set_faults({});
  const auto now = store.copy();
  const ino_t untouched = inode();
  const auto refused = store.commit([](AppConfig& c) -> Result<void> {
    c.device_name = "half-made";
    return tolvarine_core::fail(tolvarine_core::Error::message("refused"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().user_message(), "refused");
  EXPECT_EQ(store.copy(), now);
  EXPECT_EQ(inode(), untouched);
}

TEST_F(Store, CommitIfChangedWritesOnlyAChange) {
  SettingsStore store(paths(), initial_);
  const SelfHealRecord notice{1, "dedupe", "Fixed."};
  const auto set_notice = [&](AppConfig& c) -> Result<void> {
    c.pending_selfheal = notice;
    return {};
  };
  const auto clear_notice = [](AppConfig& c) -> Result<void> {
    c.pending_selfheal.reset();
    return {};
  };
  ino_t seen = inode();
  ASSERT_TRUE(store.commit_if_changed(clear_notice));
  EXPECT_EQ(inode(), seen) << "nothing to clear";
  ASSERT_TRUE(store.commit_if_changed(set_notice));
  EXPECT_NE(inode(), seen);
  EXPECT_EQ(on_disk().pending_selfheal, notice);
  seen = inode();
  ASSERT_TRUE(store.commit(set_notice));
  EXPECT_NE(inode(), seen) << "a plain commit always writes";
  ASSERT_TRUE(store.commit_if_changed(clear_notice));
  EXPECT_FALSE(on_disk().pending_selfheal);
  EXPECT_FALSE(store.copy().pending_selfheal);
}

// Eight committers at once, each adding its own entries, and one changing the record in memory
// only: every entry lands, every version of the file a reader sees parses whole, and the count
// on disk never goes down.
TEST_F(Store, ConcurrentCommitsAllLand) {
  SettingsStore store(paths(), initial_);
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  std::atomic<int> went_down{0};
  std::atomic<int> failed{0};
  std::thread reader([&] {
    std::size_t seen = 0;
    while (!done) {
      auto parsed = parse_app_config(read_file(file()));
      if (!parsed) {
        broken++;
        continue;
      }
      if (parsed->ignore_patterns.size() < seen) went_down++;
      seen = std::max(seen, parsed->ignore_patterns.size());
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = store.commit([&](AppConfig& c) -> Result<void> {
          c.ignore_patterns.push_back(std::to_string(t) + "-" + std::to_string(i));
          return {};
        });
        if (!r) failed++;
        if (t == 0) store.update([&](AppConfig& c) { c.last_update_check += 1; });
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(went_down.load(), 0);
  const AppConfig last = store.copy();
  const std::set<std::string> entries(last.ignore_patterns.begin(), last.ignore_patterns.end());
  EXPECT_EQ(entries.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(last.ignore_patterns.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(last.last_update_check, initial_.last_update_check + kEach);
  AppConfig disk = on_disk();
  EXPECT_EQ(disk.ignore_patterns, last.ignore_patterns);
  EXPECT_EQ(dir_entries(), std::vector<std::string>{kConfigFileName});
}

}  // namespace
}  // namespace tolvarine_desktop::settings
