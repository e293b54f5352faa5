// The scheduler on real folders and a real "jobs.db": when each trigger is due under a fake
// clock, the change test, runs asked for by name, and the thread that a stop cuts short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/strict_json.hpp"
#include "foldersync/scan.hpp"
#include "jobs/scheduler.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/sync_trees.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvarine_core::foldersync::kBlockBytes;
using tolvarine_core::foldersync::kRunStopped;
using tolvarine_core::foldersync::SyncMode;
using tolvarine_test::FakeClock;
using tolvarine_test::read_file;
using tolvarine_test::TempDir;
using tolvarine_test::wait_until;
using tolvarine_test::write_file;

void set_mtime(const fs::path& p, std::int64_t sec) {
  const timespec times[2] = {{0, UTIME_OMIT}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// What the page heard, in order.
class Heard {
 public:
  void operator()(const RunEvent& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<RunEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool any(const std::function<bool(const RunEvent&)>& pred) const {
    for (const auto& e : events()) {
      if (pred(e)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RunEvent> events_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src());
    fs::create_directories(dst());
    write_file(src() / "a.txt", "alpha");
  }
  fs::path src() const { return dir_.path() / "src"; }
  fs::path dst() const { return dir_.path() / "dst"; }
  fs::path db() const { return dir_.path() / "data" / "jobs.db"; }

  JobStore store() {
    auto s = JobStore::open(db());
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }
  JobSpec job(std::string name, std::string trigger, SyncMode mode = SyncMode::Mirror) {
    JobSpec s;
    s.config.name = std::move(name);
    s.config.enabled = true;
    s.config.source = src();
    s.config.destination = dst();
    s.config.mode = mode;
    s.trigger = std::move(trigger);
    return s;
  }
  void save(const JobSpec& s) {
    auto st = store();
    ASSERT_TRUE(st.upsert_job(s));
  }
  std::vector<RunSummary> runs() {
    auto r = store().recent_runs(100);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<RunSummary>{};
  }
  RunWorld world() {
    RunWorld w;
    w.clock = &clock_;
    w.count_usage = [this](std::uint64_t bytes) { counted_ += bytes; };
    w.on_progress = [this](const RunEvent& e) { heard_(e); };
    w.progress_every = 5ms;
    return w;
  }

  TempDir dir_;
  FakeClock clock_;
  std::atomic<std::uint64_t> counted_{0};
  Heard heard_;
};

TEST_F(SchedulerTest, EachTriggerIsDueAfterItsPeriod) {
  struct Case {
    std::string trigger;
    std::uint64_t custom_minutes;
    bool enabled;
    std::optional<std::int64_t> period;  // none: never on its own
  };
  const Case cases[] = {
      {"hourly", 0, true, 3'600},
      {"daily", 0, true, 86'400},
      {"every_5_minutes", 0, true, 300},
      {"every_15_minutes", 0, true, 900},
      {"every_30_minutes", 0, true, 1'800},
      {"custom_minutes", 7, true, 420},
      {"custom_minutes", 0, true, 60},
      {"manual", 0, true, {}},
      {"weekly", 0, true, {}},
      {"hourly", 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger + (c.enabled ? "" : " (disabled)"));
    JobSpec spec = job("job", c.trigger);
    spec.custom_minutes = c.custom_minutes;
    spec.config.enabled = c.enabled;
    Scheduler scheduler(store(), world());
    if (!c.period) {
      EXPECT_FALSE(scheduler.due(spec));
      continue;
    }
    // Due at the first pass, then again only once the whole period has passed since the end
    // of the last run.
    EXPECT_TRUE(scheduler.due(spec));
    save(spec);
    scheduler.run_now("job");
    clock_.advance(std::chrono::seconds(*c.period) - 1ms);
    EXPECT_FALSE(scheduler.due(spec));
    clock_.advance(1ms);
    EXPECT_TRUE(scheduler.due(spec));
    // A clock set back cannot tell how long it has been.
    scheduler.run_now("job");
    clock_.set_now_ms(clock_.now_ms() - 5'000);
    EXPECT_TRUE(scheduler.due(spec));
  }
}

TEST_F(SchedulerTest, APassRunsWhatIsDueInNameOrderAndSkipsTheRest) {
  save(job("b-hourly", "hourly"));
  save(job("a-manual", "manual"));
  JobSpec off = job("c-off", "hourly");
  off.config.enabled = false;
  save(off);
  Scheduler scheduler(store(), world());
  scheduler.scheduled_pass();
  auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].job, "b-hourly");
  EXPECT_EQ(r[0].error, "");
  EXPECT_EQ(read_file(dst() / "a.txt"), "alpha");
  scheduler.scheduled_pass();
  EXPECT_EQ(runs().size(), 1u);

  // Asked for by name, any job runs; a name that matches none does nothing.
  scheduler.run_now("c-off");
  scheduler.run_now("a-manual");
  scheduler.run_now("nobody");
  r = runs();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].job, "a-manual");
  EXPECT_EQ(r[1].job, "c-off");
}

TEST_F(SchedulerTest, OnChangeWatchesTheSourceOfAOneWayJob) {
  const JobSpec spec = job("job", "on_change");
  save(spec);
  Scheduler scheduler(store(), world());
  EXPECT_TRUE(scheduler.due(spec));  // never run: no snapshot
  scheduler.run_now("job");
  EXPECT_FALSE(scheduler.due(spec));

  write_file(dst() / "only-here.txt", "x");
  EXPECT_FALSE(scheduler.due(spec));
  set_mtime(src() / "a.txt", 1'600'000'000);
  EXPECT_TRUE(scheduler.due(spec));
  scheduler.scheduled_pass();
  EXPECT_FALSE(scheduler.due(spec));
  EXPECT_EQ(runs().size(), 2u);

  // Two ways, both folders must be there.
  JobSpec two_way = job("two", "on_change", SyncMode::TwoWay);
  EXPECT_TRUE(scheduler.due(two_way));
  two_way.config.destination = dir_.path() / "unplugged";
  EXPECT_FALSE(scheduler.due(two_way));
  JobSpec gone = job("gone", "on_change");
  gone.config.source = dir_.path() / "unplugged";
  EXPECT_FALSE(scheduler.due(gone));
}

// A two-way job that may not remove anything skips the deletions it plans: they are no change
// to act on, or the job would run, and add a run to the list, on every pass.
TEST_F(SchedulerTest, ATwoWayJobThatKeepsEverythingIsNotDueForTheDeletionsItSkips) {
  for (const bool removes : {false, true}) {
    const std::string name = removes ? "deletes" : "keeps";
    SCOPED_TRACE(name);
    JobSpec spec = job(name, "on_change", SyncMode::TwoWay);
    spec.config.allow_deletes = removes;
    save(spec);
    Scheduler scheduler(store(), world());
    const std::string gone = name + "-gone.txt";
    write_file(src() / gone, "beta");
    scheduler.run_now(name);
    ASSERT_TRUE(fs::exists(dst() / gone));
    EXPECT_FALSE(scheduler.due(spec));

    fs::remove(dst() / gone);
    EXPECT_EQ(scheduler.due(spec), removes);
    scheduler.run_now(name);
    EXPECT_EQ(fs::exists(src() / gone), !removes);
    EXPECT_FALSE(scheduler.due(spec));
    // Something else that changes is still seen.
    write_file(src() / (name + "-new.txt"), "gamma");
    EXPECT_TRUE(scheduler.due(spec));
    scheduler.run_now(name);
  }
}

// An unplugged drive: its folder is gone, or (mounted on a folder of its own) its mount point
// is left empty. The job waits for it, pass after pass, with one line in the runs list, and
// runs again once the folder is back.
TEST_F(SchedulerTest, AnOnChangeJobWaitsForAnUnpluggedFolderAndSaysSoOnce) {
  struct Case {
    std::string name;
    SyncMode mode;
    bool destination;  // the side taken away; else the source
    bool emptied;      // left as an empty folder; else gone
    std::string said;  // the start of the runs list's line
  };
  const Case cases[] = {
      {"mirror-source-gone", SyncMode::Mirror, false, false,
       "the source folder " + src().string() + " cannot be reached"},
      {"mirror-destination-gone", SyncMode::Mirror, true, false,
       "the destination folder " + dst().string() + " cannot be reached"},
      {"two-way-destination-gone", SyncMode::TwoWay, true, false,
       "the destination folder " + dst().string() + " cannot be reached"},
      {"mirror-source-emptied", SyncMode::Mirror, false, true,
       "the source folder " + src().string() + " lists no files"},
      {"two-way-destination-emptied", SyncMode::TwoWay, true, true,
       "the destination folder " + dst().string() + " lists no files"},
  };
  int edits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dst());
    fs::create_directories(dst());
    JobSpec spec = job(c.name, "on_change", c.mode);
    spec.config.allow_deletes = true;
    save(spec);
    Scheduler scheduler(store(), world());
    const auto rows = [&] {
      std::vector<RunSummary> mine;
      for (const auto& r : runs()) {
        if (r.job == c.name) mine.push_back(r);
      }
      return mine;
    };
    scheduler.run_now(c.name);
    ASSERT_EQ(rows().size(), 1u);
    ASSERT_EQ(rows()[0].error, "");

    const fs::path side = c.destination ? dst() : src();
    const fs::path away = dir_.path() / "away";
    const auto unplug = [&] {
      fs::rename(side, away);
      if (c.emptied) fs::create_directories(side);
    };
    const auto plug_in = [&] {
      fs::remove_all(side);
      fs::rename(away, side);
    };
    // Each pass would find the source changed, were the job not waiting.
    const auto edit_source = [&] {
      if (fs::exists(src() / "a.txt"))
        write_file(src() / "a.txt", "edit " + std::to_string(++edits));
    };
    unplug();
    for (int pass = 0; pass < 3; ++pass) {
      edit_source();
      EXPECT_FALSE(scheduler.due(spec));
      scheduler.scheduled_pass();
    }
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].error.rfind(c.said, 0), 0u) << r[0].error;
    EXPECT_EQ(r[0].applied + r[0].skipped, 0u);

    plug_in();
    edit_source();
    scheduler.scheduled_pass();
    r = rows();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].error, "");
    EXPECT_EQ(read_file(dst() / "a.txt"), read_file(src() / "a.txt"));
    scheduler.scheduled_pass();
    EXPECT_EQ(rows().size(), 3u);

    // Gone again: said again, once.
    unplug();
    edit_source();
    scheduler.scheduled_pass();
    scheduler.scheduled_pass();
    EXPECT_EQ(rows().size(), 4u);
    plug_in();
    ASSERT_TRUE(store().delete_job(c.name));
  }

  // A move empties its source by design: nothing to wait for.
  fs::remove_all(dst());
  fs::create_directories(dst());
  save(job("move", "on_change", SyncMode::Move));
  Scheduler scheduler(store(), world());
  scheduler.run_now("move");
  ASSERT_TRUE(fs::is_empty(src()));
  scheduler.scheduled_pass();
  scheduler.scheduled_pass();
  for (const auto& r : runs()) {
    if (r.job == "move") {
      EXPECT_EQ(r.error, "");
    }
  }
}

TEST_F(SchedulerTest, ARunIsRecordedCountedAndLogged) {
  tolvarine_test::LogCapture log;
  write_file(src() / "b.txt", "bravo!");
  JobStore s = store();
  const RunSummary ok = run_job(s, job("job", "manual"), world());
  EXPECT_EQ(ok, (RunSummary{"job", FakeClock::kStartMs, 2, 0, 0, 0, ""}));
  EXPECT_EQ(counted_.load(), 11u);
  EXPECT_EQ(log.count("sync job: applied=2 skipped=0 renamed=0 resumed_bytes=0 ok"), 1u);
  // The page heard the start, the plan, and the end after the run row was written.
  const auto events = heard_.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(
      events.front().to_json().dump(),
      R"({"job":"job","running":true,"phase":"scanning","files_done":0,"files_total":0,"bytes_done":0,"bytes_total":0})");
  EXPECT_EQ(
      events.back().to_json().dump(),
      R"({"job":"job","running":false,"phase":"copying","files_done":2,"files_total":2,"bytes_done":11,"bytes_total":11})");

  // A failure is the summary's text with its chain; nothing is counted.
  JobSpec missing = job("job", "manual");
  missing.config.source = dir_.path() / "unplugged";
  const RunSummary failed = run_job(s, missing, world());
  EXPECT_EQ(failed.applied, 0u);
  EXPECT_EQ(failed.error.rfind("validate folder sync job: io error: ", 0), 0u) << failed.error;
  EXPECT_EQ(counted_.load(), 11u);
  EXPECT_EQ(log.count("sync job: applied=0 skipped=0 renamed=0 resumed_bytes=0 failed"), 1u);
  EXPECT_EQ(runs().size(), 2u);
}

// The counts of what was done stand, but the run is no success, and the snapshot it had stays:
// one saved in part would bring deleted files back.
TEST_F(SchedulerTest, ASnapshotThatCannotBeSavedFailsTheRun) {
  JobSpec spec = job("job", "manual", SyncMode::TwoWay);
  JobStore s = store();
  ASSERT_TRUE(run_job(s, spec, world()).error.empty());
  const Snapshot before = *s.load_state("job");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(
      s.database().exec("CREATE TRIGGER full BEFORE INSERT ON state BEGIN "
                        "SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  write_file(src() / "new.txt", "n");
  const RunSummary r = run_job(s, spec, world());
  EXPECT_EQ(r.applied, 1u);
  EXPECT_EQ(r.error, "save the job's snapshot: database or disk is full");
  EXPECT_EQ(*s.load_state("job"), before);
}

TEST_F(SchedulerTest, TheThreadRunsRequestsAndAStopCutsALongCopyShort) {
  const std::string big = tolvarine_test::pattern(16 * kBlockBytes, 3);
  write_file(src() / "big.bin", big);
  save(job("job", "manual"));
  SchedulerSlot slot;
  EXPECT_EQ(slot.request_run("job"), SchedulerSlot::Sent::NotRunning);

  std::atomic<int> blocks{0};
  RunWorld w = world();
  // The first block waits until the stop is under way, so the run ends at the second.
  w.hooks.after_block = [&](std::uint64_t) {
    if (++blocks == 1) {
      EXPECT_TRUE(wait_until([&] { return !slot.running(); }));
    }
  };
  ASSERT_TRUE(slot.start(store(), w, 1h));
  EXPECT_EQ(slot.request_run("job"), SchedulerSlot::Sent::Queued);
  ASSERT_TRUE(wait_until([&] { return blocks.load() == 1; }));
  slot.stop();
  EXPECT_TRUE(heard_.any([](const RunEvent& e) { return e.progress.bytes_done >= kBlockBytes; }));
  EXPECT_EQ(blocks.load(), 1);
  EXPECT_EQ(slot.request_run("job"), SchedulerSlot::Sent::NotRunning);
  auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, kRunStopped);
  EXPECT_FALSE(fs::exists(dst() / "big.bin"));

  // Started again, the next run keeps the block already written.
  ASSERT_TRUE(slot.start(store(), world(), 1h));
  EXPECT_EQ(slot.request_run("job"), SchedulerSlot::Sent::Queued);
  ASSERT_TRUE(wait_until([&] { return runs().size() == 2; }));
  r = runs();
  EXPECT_EQ(r[0].error, "");
  EXPECT_EQ(r[0].resumed_bytes, kBlockBytes);
  EXPECT_TRUE(read_file(dst() / "big.bin") == big);
}

TEST_F(SchedulerTest, AThreadThatEndedLeavesAClosedChannel) {
  save(job("job", "manual"));
  RunWorld w = world();
  w.on_progress = [](const RunEvent&) { throw std::runtime_error("page gone"); };
  SchedulerSlot slot;
  ASSERT_TRUE(slot.start(store(), w, 1h));
  EXPECT_EQ(slot.request_run("job"), SchedulerSlot::Sent::Queued);
  ASSERT_TRUE(wait_until([&] { return slot.request_run("job") == SchedulerSlot::Sent::Closed; }));
  EXPECT_TRUE(slot.running());
}

TEST_F(SchedulerTest, ScheduledPassesComeAfterQuietWaits) {
  save(job("job", "hourly"));
  SchedulerSlot slot;
  ASSERT_TRUE(slot.start(store(), world(), 20ms));
  ASSERT_TRUE(wait_until([&] { return runs().size() == 1; }));
  slot.stop();
  EXPECT_EQ(runs().size(), 1u);
}

}  // namespace
}  // namespace tolvarine_desktop::jobs
