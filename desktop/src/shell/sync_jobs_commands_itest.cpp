// The Folder sync tab's commands as the page calls them, through the router, on real folders
// and a real "jobs.db": what each answers, and that a refusal saves nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "jobs/commands.hpp"
#include "jobs/job_store.hpp"
#include "shell/router_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::shell {
namespace {

namespace fs = std::filesystem;
using tolvarine_core::base::Json;
using tolvarine_test::wait_until;

// Exercises the job commands from saving a spec to running and deleting it, with the router's
// replies as the main evidence. The fixture lays out a source and a destination folder under the
// temporary home, and `spec` builds a valid job on them that each test can bend. Commands and
// scheduler share `state_`, while progress events land in `app_`. Saving, listing and deleting
// work without the scheduler, so only tests that run a job start it.
class SyncJobCommands : public RouterTest {
 protected:
  void SetUp() override {
    fs::create_directories(src());
    fs::create_directories(dst());
    tolvarine_test::write_file(src() / "report.txt", "quarterly");
    // Older than the job's 10 s: a file still being written would be held back.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
    // modification time to a fixed past second, so the file is eligible on the very first run.
    ASSERT_EQ(::utimensat(AT_FDCWD, (src() / "report.txt").c_str(), times, 0), 0);
    // Where the scheduler's progress goes.
    state_->shell.set_app(std::shared_ptr<command::AppHandle>(&app_, [](command::AppHandle*) {}));
  }
  // Runs while `app_` still exists, which matters because the shell holds it through a pointer
  // that does not own it. Tests that never started the scheduler, or already stopped it, come
  // through here too.
  void TearDown() override { state_->jobs.stop(); }
  // As the set-up hook starts it.
  tolvarine_core::Result<void> start_scheduler() {
    // The callback asks the shell for its app at each call instead of keeping one. It holds the
    // address of `state_->shell`, so `state_` must outlive the scheduler.
    return jobs::start_jobs_scheduler(state_->jobs, state_->paths(), state_->clock(), state_->usage,
                                      [shell = &state_->shell] { return shell->app(); });
  }
  fs::path src() const { return home_.home() / "Documents"; }
  fs::path dst() const { return home_.home() / "usb"; }

  // The spec the tab sends for a copy job, with `edit` applied to its JSON.
  Json spec(const std::function<void(Json&)>& edit = {}) const {
    Json s = Json::parse(R"({"config": {"name": "USB Backup", "enabled": true, "source": "",
        "destination": "", "mode": "copy", "exclude": [".DS_Store", "*.tmp"],
        "stable_seconds": 10, "allow_deletes": false, "archive_folder": ".sync_archive",
        "conflicts": "keep_both", "allow_large_deletes": false},
        "trigger": "manual", "custom_minutes": 10})");
    s["config"]["source"] = src().string();
    s["config"]["destination"] = dst().string();
    // Applied last, so an edit can replace even the two folder paths filled in above. The test
    // guards against an empty function, which would throw if called.
    if (edit) edit(s);
    return s;
  }
  Answered upsert(const Json& s) { return call("sync_job_upsert", Json{{"spec", s}}.dump()); }
  // Uses EXPECT because ASSERT cannot return from a function with a value. On failure the error
  // reply is returned, so the caller's comparison normally fails as well.
  Json listed() {
    auto got = call("sync_jobs_list");
    EXPECT_TRUE(got.reply.ok) << got.reply.value.dump();
    return got.reply.value;
  }
  Json runs() {
    auto got = call("sync_runs_recent");
    EXPECT_TRUE(got.reply.ok) << got.reply.value.dump();
    return got.reply.value;
  }
};

TEST_F(SyncJobCommands, SavesListsRunsAndDeletesAJob) {
  auto saved = upsert(spec());
  ASSERT_TRUE(saved.reply.ok) << saved.reply.value.dump();
  EXPECT_EQ(saved.reply.value, nullptr);
  // The listing must give back the whole spec, trigger and minutes included, not just the name.
  ASSERT_EQ(listed(), Json::array({spec()}));

  ASSERT_TRUE(start_scheduler());
  auto ran = call("sync_job_run", R"({"name": "USB Backup"})");
  ASSERT_TRUE(ran.reply.ok) << ran.reply.value.dump();
  // An ok reply does not mean the copy is done, so the test polls until the run is on record.
  ASSERT_TRUE(wait_until([&] { return runs().size() == 1; }));
  const Json run = runs()[0];
  EXPECT_EQ(run["job"], "USB Backup");
  // One file, report.txt, was there to copy.
  EXPECT_EQ(run["applied"], 1);
  EXPECT_EQ(run["error"], "");
  EXPECT_EQ(tolvarine_test::read_file(dst() / "report.txt"), "quarterly");
  ASSERT_TRUE(wait_until([&] {
    for (const auto& [name, payload] : app_.events()) {
      if (name == "sync-job-progress" && payload["running"] == false) return true;
    }
    return false;
  }));

  auto deleted = call("sync_job_delete", R"({"name": "USB Backup"})");
  ASSERT_TRUE(deleted.reply.ok) << deleted.reply.value.dump();
  EXPECT_EQ(listed(), Json::array());
  // The run history outlives the job it belongs to.
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_TRUE(fs::exists(dst() / "report.txt")) << "no file is touched";
}

TEST_F(SyncJobCommands, RefusesBadJobsInTheirOwnWordsAndSavesNothing) {
  const std::string invalid = "invalid args `spec` for command `sync_job_upsert`: ";
  struct Case {
    const char* what;
    std::string args;  // the whole call's arguments
    Json answer;
  };
  const auto refused = [](std::string message) {
    return Json{{"kind", "internal"},
                {"message", message},
                {"detail", ""},
                {"retryable", false},
                {"context", "sync_job_upsert"}};
  };
  // Unlike `refused`, this kind repeats the message in `detail`.
  const auto validation = [](std::string message) {
    return Json{{"kind", "validation"},
                {"message", message},
                {"detail", message},
                {"retryable", false},
                {"context", "sync_job_upsert"}};
  };
  // Edited as text because a Json object cannot hold the same key twice. The extra name goes just
  // before "enabled", inside `config`, beside the real one.
  std::string duplicate = Json{{"spec", spec()}}.dump();
  duplicate.insert(duplicate.find(R"("enabled")"), R"("name":"Other",)");
  const Case cases[] = {
      {"a key given twice", duplicate, refused(invalid + "duplicate field `name`")},
      {"a mode spelt as on screen",
       Json{{"spec", spec([](Json& s) { s["config"]["mode"] = "Mirror"; })}}.dump(),
       refused(invalid +
               "unknown variant `Mirror`, expected one of `copy`, `mirror`, `move`, `two_way`")},
      {"a negative number",
       Json{{"spec", spec([](Json& s) { s["config"]["stable_seconds"] = -1; })}}.dump(),
       refused(invalid + "invalid value: integer `-1`, expected u64")},
      {"no name", Json{{"spec", spec([](Json& s) { s["config"]["name"] = "  "; })}}.dump(),
       validation("lan protocol error: folder sync job needs a name")},
      {"a destination inside the source",
       Json{{"spec", spec([&](Json& s) {
               // The folder is created as well, so its absence cannot be what gets the job
               // refused.
               s["config"]["destination"] = (src() / "copy").string();
               fs::create_directories(src() / "copy");
             })}}
           .dump(),
       validation("lan protocol error: folder sync source and destination must not overlap")},
      {"an archive folder outside",
       Json{{"spec", spec([](Json& s) { s["config"]["archive_folder"] = "../x"; })}}.dump(),
       validation("lan protocol error: folder sync archive folder must be a safe relative path")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = call("sync_job_upsert", c.args);
    EXPECT_FALSE(got.reply.ok);
    EXPECT_EQ(got.reply.value, c.answer);
    // Checked after each case, so a job saved by mistake is first reported under the case that
    // saved it.
    EXPECT_EQ(listed(), Json::array());
  }
}

TEST_F(SyncJobCommands, AnUnreadableJobFailsTheListButNotItsDelete) {
  ASSERT_TRUE(upsert(spec()).reply.ok);
  {
    auto store = jobs::JobStore::open(*jobs::jobs_db(state_->paths()));
    ASSERT_TRUE(store);
    // Still valid JSON, but `config` is a number where an object belongs, so reading the job fails
    // on its type. The store closes at the end of this block, before the commands run.
    ASSERT_TRUE(store->database().exec("UPDATE jobs SET spec = '{\"config\": 1}'"));
  }
  auto list = call("sync_jobs_list");
  ASSERT_FALSE(list.reply.ok);
  // The stored text is 13 characters long: the 1 is the twelfth and the closing brace the
  // thirteenth.
  EXPECT_EQ(list.reply.value["message"],
            "json error: invalid type: integer `1`, expected struct JobConfig at line 1 column 13");
  // Deleting goes by name and must not depend on reading the spec, or a damaged job could never be
  // removed and would keep the list failing.
  ASSERT_TRUE(call("sync_job_delete", R"({"name": "USB Backup"})").reply.ok);
  EXPECT_EQ(listed(), Json::array());
}

TEST_F(SyncJobCommands, RunNeedsTheScheduler) {
  const Json not_running{{"kind", "internal"},
                         {"message", "scheduler not running"},
                         {"detail", "scheduler not running"},
                         {"retryable", false},
                         {"context", "command"}};
  EXPECT_EQ(call("sync_job_run", R"({"name": "x"})").reply.value, not_running);
  ASSERT_TRUE(start_scheduler());
  // An unknown name is still accepted: ok only says the request was queued, and the last check
  // shows that it leaves no run behind.
  auto queued = call("sync_job_run", R"({"name": "no such job"})");
  EXPECT_TRUE(queued.reply.ok);
  state_->jobs.stop();
  // After a stop the answer is the same as before the first start.
  EXPECT_EQ(call("sync_job_run", R"({"name": "x"})").reply.value, not_running);
  EXPECT_EQ(runs(), Json::array());
}

}  // namespace
}  // namespace tolvarine_desktop::shell
