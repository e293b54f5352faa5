/*
 * Runs the configuration file's load, migration and save code against a real file system below a
 * temporary home. The tests plant a state on disk, call the load or save entry points, and then
 * compare the returned record, the file's bytes, its inode and the directory listing. The inode
 * tells a rewrite from a plain read, and the listing shows whether a temporary file was left
 * behind. Failures are provoked with damaged text, special files, a random source that runs dry
 * and a write that breaks at a chosen step. The last tests cover the directories, the log and the
 * downloads folder found below the same home.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "settings/config_file.hpp"
#include "settings/dirs.hpp"
#include "support/desktop/config.hpp"
#include "support/failing_random.hpp"
#include "support/run.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::settings {
namespace {

using tolvarine_core::base::Json;
using tolvarine_test::mode_bits;
using tolvarine_test::read_file;
using tolvarine_test::TempHome;
using tolvarine_test::write_file;

// The file's keys, in the order every write gives them.
const std::vector<std::string> kKeys = {"device_id",
                                        "sync_root",
                                        "max_clip_bytes",
                                        "history_limit",
                                        "display_limit",
                                        "text_only",
                                        "paused",
                                        "sync_pins",
                                        "lan_enabled",
                                        "auto_update",
                                        "update_frequency",
                                        "last_update_check",
                                        "lan_port",
                                        "trusted_devices",
                                        "webdav_url",
                                        "webdav_user",
                                        "sync_mode",
                                        "sync_mode_ts",
                                        "manual_peers",
                                        "save_dir",
                                        "auto_save_received",
                                        "notifications",
                                        "hotkey",
                                        "hotkey_enabled",
                                        "skip_sensitive",
                                        "ignore_patterns",
                                        "account",
                                        "receiving_mode",
                                        "trusted_contacts",
                                        "blocked_contacts",
                                        "filesend_pinned_keys",
                                        "privacy_mode",
                                        "per_contact_direct",
                                        "telemetry_id",
                                        "telemetry_enabled",
                                        "telemetry_last_ping",
                                        "device_name",
                                        "device_identity_created_at",
                                        "pending_selfheal",
                                        "media_budget_bytes",
                                        "media_max_age_days",
                                        "text_retention_days",
                                        "sensitive_mode",
                                        "sensitive_ttl_minutes",
                                        "autostart_default_applied",
                                        "main_window_open",
                                        "auto_send_reports",
                                        "last_auto_report_ms",
                                        "web_permission"};

// gtest builds this fixture anew for each test, so tests do not share a home. The path helpers
// only compute names from `home_`; calling dir() does not create the directory.
class ConfigFile : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return home_.config_home() / "tolvarine"; }
  std::filesystem::path file() const { return dir() / kConfigFileName; }

  // A new inode means the file was replaced.
  ino_t inode() const {
    struct stat st {};
    // A failed stat gives 0, so a file that was absent before and present after also counts as
    // changed.
    return ::stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  void put(const std::string& text) {
    // A test may plant its file before any load has made the directory; when it already exists
    // this call does nothing.
    std::filesystem::create_directories(dir());
    write_file(file(), text);
  }
  // Parses the stored text directly and not through parse_app_config, so a check sees the keys as
  // they are on disk.
  Json on_disk() const { return Json::parse(read_file(file())); }
  std::vector<std::string> dir_entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir()))
      out.push_back(e.path().filename());
    // directory_iterator promises no order, so the names are sorted before they are compared with
    // a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempHome home_;
};

// `extra` is pasted in just before the closing brace, so it has to begin with a comma, as in `,
// "lan_port": 70000`. A key that is already among the six here would become a duplicate, not a
// replacement; tests that need another value set it on the parsed object instead.
std::string minimal(const std::string& extra = {}) {
  return R"({"device_id": "0a1b2c3d", "max_clip_bytes": 1000, "history_limit": 100, "text_only": false,)"
         R"( "telemetry_id": "00112233445566778899aabbccddeeff", "update_frequency": "hourly")" +
         extra + "}";
}

TEST_F(ConfigFile, FirstStartWritesEveryKeyInOrderAsPythonReadsIt) {
  const auto first = testing::load_or_create();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(mode_bits(file()), 0600u);
  EXPECT_EQ(first->sync_mode, settings::SyncMethod::LanOnly);
  EXPECT_EQ(first->sensitive_mode, SensitiveMode::Off);
  EXPECT_EQ(first->telemetry_id.size(), 32u);

  // Debian's own python3 (not a pyenv one earlier on PATH) as the independent reader and writer.
  const std::string script =
      "import json, sys\n"
      "text = open(sys.argv[1], encoding='utf-8').read()\n"
      "pairs = json.loads(text, object_pairs_hook=lambda p: p)\n"
      "obj = json.loads(text)\n"
      "print('same' if json.dumps(obj, indent=2, ensure_ascii=False) == text else 'differs')\n"
      "for k, _ in pairs: print(k)\n";
  // The skip leaves the whole test, so without this interpreter the second-start checks at the end
  // do not run either.
  if (!tolvarine_test::have_program("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  // With -c, Python puts "-c" in sys.argv[0], so the file's path arrives as sys.argv[1].
  const auto run = tolvarine_test::run_program({"/usr/bin/python3", "-c", script, file().string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> lines;
  std::string line;
  // print ends each line with a newline, so `line` is empty once the loop is done and no last
  // piece is lost.
  for (const char ch : run.out) {
    if (ch == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += ch;
    }
  }
  // Has to be an ASSERT: front() and begin() + 1 below are undefined on an empty vector.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "same");
  // The pairs hook hands over a list and not a dict, so a repeated key would show up here as well
  // as a misplaced one.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), kKeys);

  // A second start reads the file and leaves it alone.
  const ino_t before = inode();
  const std::string bytes = read_file(file());
  const auto second = testing::load_or_create();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  // Catches a rewrite that produced the same bytes, which the comparison of contents alone would
  // miss.
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(read_file(file()), bytes);
}

TEST_F(ConfigFile, MigrationsRewriteOnceAndOnlyWhenNeeded) {
  struct Case {
    const char* what;
    const char* overrides;  // keys that replace those of the minimal file
    // Whether the load has to replace the file; checked through the inode, not through the
    // contents.
    bool rewritten;
    std::function<void(const AppConfig&)> check;
  } cases[] = {
      {"startup checks become hourly", R"({"update_frequency": "startup"})", true,
       [](const AppConfig& c) { EXPECT_EQ(c.update_frequency, "hourly"); }},
      {"empty telemetry id is minted", R"({"telemetry_id": ""})", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.telemetry_id.size(), 32u);
         // npos means that no character falls outside the lower-case hexadecimal digits.
         EXPECT_EQ(c.telemetry_id.find_first_not_of("0123456789abcdef"), std::string::npos);
       }},
      {"odd but present telemetry id is kept", R"({"telemetry_id": "XyZ"})", false,
       [](const AppConfig& c) { EXPECT_EQ(c.telemetry_id, "XyZ"); }},
      {"nothing to migrate", "{}", false, [](const AppConfig&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json j = Json::parse(minimal());
    const Json overrides = Json::parse(c.overrides);
    // Assigning by key replaces the value in place, so the planted text holds no duplicate. The
    // "{}" row changes nothing and leaves the minimal file's values as they are.
    for (const auto& [k, v] : overrides.items()) j[k] = v;
    put(j.dump(2));
    // Read after put(), so that only a replacement made by the load itself is counted.
    const ino_t before = inode();
    const auto loaded = testing::load_or_create();
    ASSERT_TRUE(loaded) << loaded.error();
    c.check(*loaded);
    EXPECT_EQ(inode() != before, c.rewritten);
    if (c.rewritten) {
      // The planted file has six keys; reaching kFieldCount shows that the rewrite stored the full
      // record and not just the migrated key.
      EXPECT_EQ(on_disk().size(), kFieldCount);
      const ino_t after = inode();
      // The second load starts from the migrated file. An unchanged inode shows that the first
      // rewrite removed the reason to migrate, so later starts do not write again.
      const auto again = testing::load_or_create();
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *loaded);
      EXPECT_EQ(inode(), after) << "a migration ran twice";
    }
  }
}

TEST_F(ConfigFile, AbsentTelemetryIdIsMintedAndStored) {
  // The telemetry key is missing altogether here, while the migration table covers one that is
  // present but empty.
  put(R"({"device_id": "0a1b2c3d", "max_clip_bytes": 1, "history_limit": 1, "text_only": true})");
  const auto loaded = testing::load_or_create();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->telemetry_id.size(), 32u);
  // The id handed to the caller and the one on disk must agree, or the next start would run under
  // a different id.
  EXPECT_EQ(on_disk()["telemetry_id"], loaded->telemetry_id);
  EXPECT_EQ(on_disk()["sync_mode"], "");  // an old file's empty method stays empty
}

// The start-up refuses these and exits; the user's file must stay exactly as it was.
TEST_F(ConfigFile, UnusableFileIsLeftByteIdenticalWithItsError) {
  struct Case {
    const char* what;
    std::string text;
    // Compared as a prefix only, so the parser may add its own details, such as a position, after
    // it.
    std::string message;
  } cases[] = {
      {"duplicate key", minimal(R"(, "paused": true, "paused": false)"),
       "json error: duplicate field `paused` at line 1"},
      {"missing required keys", R"({"max_clip_bytes": 1, "history_limit": 1})",
       "json error: missing field `device_id`"},
      {"null where not allowed", minimal(R"(, "notifications": null)"),
       "json error: invalid type: null, expected a boolean"},
      {"port out of range", minimal(R"(, "lan_port": 70000)"),
       "json error: invalid value: integer `70000`, expected u16"},
      {"unknown enumeration name", minimal(R"(, "receiving_mode": "sometimes")"),
       "json error: unknown variant `sometimes`, expected one of"},
      {"text after the closing brace", minimal() + "\n# edited by hand\n",
       "json error: syntax error while parsing value"},
      {"empty file", "", "json error: syntax error while parsing value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.text);
    const auto r = testing::load_or_create();
    ASSERT_FALSE(r);
    // substr cuts the actual message to the expected length; a message that is shorter than
    // expected stays shorter and fails the comparison.
    EXPECT_EQ(r.error().user_message().substr(0, c.message.size()), c.message) << r.error();
    EXPECT_EQ(load_failure_line(r.error()), "error: load config: " + r.error().user_message());
    EXPECT_EQ(read_file(file()), c.text);
    // The config file must be the only entry: neither a backup nor a temporary file may appear
    // beside it.
    EXPECT_EQ(dir_entries(), std::vector<std::string>{kConfigFileName});
  }
}

TEST_F(ConfigFile, DirectoryInTheWayIsAnIoErrorAndStaysUntouched) {
  // Creating "inside" makes its parent, the config file's own path, a directory. The child also
  // lets the last check show that nothing was removed.
  std::filesystem::create_directories(file() / "inside");
  const auto r = testing::load_or_create();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), tolvarine_core::Case::Io);
  // This is the system's English text for EISDIR, so the check depends on the language of the
  // messages.
  EXPECT_NE(r.error().user_message().find("Is a directory"), std::string::npos) << r.error();
  EXPECT_TRUE(std::filesystem::is_directory(file() / "inside"));
}

// Start-up reads config.json before anything else: a FIFO or a device in its place must end
// the load at once with an error that says so. A link the user made is followed.
TEST_F(ConfigFile, OnlyARegularFileIsLoadedAndNothingIsWaitedOn) {
  std::filesystem::create_directories(dir());
  // Both link targets lie outside dir(), so clearing the config path between cases does not touch
  // them.
  const auto fifo = home_.config_home() / "fifo";
  const auto real = home_.config_home() / "real.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(real, minimal());
  struct Case {
    const char* what;
    // Returns void because gtest's ASSERT macros need that. A failed ASSERT inside one of these
    // leaves only the lambda, and the test goes on with the load.
    std::function<void()> plant;
    bool loads;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, false},
      {"a link to a FIFO", [&] { std::filesystem::create_symlink(fifo, file()); }, false},
      {"a link to a device", [&] { std::filesystem::create_symlink("/dev/zero", file()); }, false},
      {"a link to a regular file", [&] { std::filesystem::create_symlink(real, file()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a link itself and not what it points to. On the first pass nothing is there, and
    // remove just returns false.
    std::filesystem::remove(file());
    c.plant();
    // The load gets its own thread because a blocked open() or an endless read could not be timed
    // out from the thread that is stuck in it.
    auto pending = std::async(std::launch::async, [] { return testing::load_or_create(); });
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "load still blocked after 5 s";
      // Opening the write end releases a reader stuck in open().
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // The reader may hang on the FIFO planted at the config path or on the one behind the link,
      // so both are opened. With O_NONBLOCK, a FIFO that has no reader gives -1 at once and does
      // not block this thread, hence the checks before close().
      const int w2 = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);
      (void)pending.get();
      if (w >= 0) ::close(w);
      if (w2 >= 0) ::close(w2);
      continue;
    }
    const auto r = pending.get();
    if (c.loads) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->device_id, "0a1b2c3d");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), tolvarine_core::Case::Io);
    // The message has to name the configured path, even where that is a link and the unsuitable
    // object is its target.
    EXPECT_NE(r.error().user_message().find("read " + file().string() + ": not a regular file"),
              std::string::npos)
        << r.error();
    EXPECT_EQ(load_failure_line(r.error()), "error: load config: " + r.error().user_message());
  }
}

TEST_F(ConfigFile, UnreadableFileIsAnIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  put(minimal());
  ::chmod(file().c_str(), 0);
  // The mode is restored straight after the load and before any ASSERT can leave the test, and
  // read_file below needs it.
  const auto r = testing::load_or_create();
  ::chmod(file().c_str(), 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().user_message().find("Permission denied"), std::string::npos);
  EXPECT_EQ(read_file(file()), minimal());
}

TEST_F(ConfigFile, NoHomeMeansNoConfigDirectory) {
  // Both variables have to go, because the configuration home can come from either:
  // XDG_CONFIG_HOME itself, or .config below HOME when that is unset.
  home_.set_env("HOME", std::nullopt);
  home_.set_env("XDG_CONFIG_HOME", std::nullopt);
  const auto r = testing::load_or_create();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_message(), "io error: no platform config directory");
  // A save needs the same directory, so it has to report failure too.
  EXPECT_FALSE(testing::save(AppConfig{}));

  // A relative XDG directory does not count either: it would follow the working directory.
  home_.set_env("XDG_CONFIG_HOME", "relative/dir");
  // HOME is still unset here, so no fallback can hide the refusal of the relative value.
  EXPECT_FALSE(testing::load_or_create());
}

// A save writes exactly the record: a time or notice the record dropped is dropped on disk
// too (the settings store relies on it to clear a notice), and garbage on disk never fails it.
TEST_F(ConfigFile, SaveWritesExactlyTheRecordOverWhateverIsThere) {
  const std::string notice = R"({"at_ms": 17, "what": "identity", "sentence": "Repaired."})";
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file at all
    // The first row stores 1234 and a notice on disk but saves 0 and nullopt. A save that merged
    // with the stored file would bring 1234 back and fail the comparison at the end of the loop.
    std::uint64_t given_time;
    std::optional<SelfHealRecord> given_notice;
  } cases[] = {
      {"dropped over stored ones",
       minimal(R"(, "device_identity_created_at": 1234, "pending_selfheal": )" + notice), 0,
       std::nullopt},
      {"the record's own values",
       minimal(R"(, "device_identity_created_at": 1234, "pending_selfheal": )" + notice), 99,
       SelfHealRecord{5, "dedupe", "Mine."}},
      {"garbage on disk", std::string("not json"), 7, std::nullopt},
      {"no file", std::nullopt, 0, SelfHealRecord{6, "identity", "New."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the directory as well as the file, so in the "no file" row the save has to create the
    // directory itself.
    std::filesystem::remove_all(dir());
    if (c.file) put(*c.file);
    AppConfig given = *testing::fresh_config();
    given.device_identity_created_at = c.given_time;
    given.pending_selfheal = c.given_notice;
    const AppConfig copy = given;
    ASSERT_TRUE(testing::save(given));
    EXPECT_EQ(given, copy) << "save changed its argument";
    const auto back = parse_app_config(read_file(file()));
    ASSERT_TRUE(back) << back.error();
    // Compares whole records, so a field that is lost or altered on the way through the file fails
    // here, not just the two set above.
    EXPECT_EQ(*back, given);
    EXPECT_EQ(mode_bits(file()), 0600u);
  }
}

TEST_F(ConfigFile, LeftoverTemporaryFileDoesNotDisturb) {
  put(minimal());
  write_file(dir() / "config.json.tmp", "{ half a write");
  const auto loaded = testing::load_or_create();
  ASSERT_TRUE(loaded) << loaded.error();
  // The minimal file needs no migration, so it is this save, and not the load, that has to write
  // while the leftover lies there.
  ASSERT_TRUE(testing::save(*loaded));
  EXPECT_TRUE(parse_app_config(read_file(file())));
  // Unchanged bytes show that the save neither wrote its own data under this name nor removed the
  // file.
  EXPECT_EQ(read_file(dir() / "config.json.tmp"), "{ half a write");
}

TEST_F(ConfigFile, FailedWriteKeepsTheOldFile) {
  put(minimal());
  // With nothing to migrate, the load leaves the planted bytes alone, so the comparison with
  // minimal() in the loop sees only what the failed saves did.
  AppConfig c = *testing::load_or_create();
  c.device_name = "changed";
  // Counting starts at 1 because a step of 0 means that no write fails. The bound is exclusive, so
  // the step numbered kAtomicWriteSteps is not tried here.
  for (int step = 1; step < tolvarine_core::base::kAtomicWriteSteps; ++step) {
    SCOPED_TRACE(step);
    const auto r = testing::save(c, WriteFaults{step});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), tolvarine_core::Case::Io);
    EXPECT_EQ(read_file(file()), minimal());
    // A failed save has to take its temporary file away again, or it would be listed here beside
    // the config file.
    EXPECT_EQ(dir_entries(), std::vector<std::string>{kConfigFileName});
  }
}

// A start that cannot finish keeps nothing: no half-made file, no migration on disk.
TEST_F(ConfigFile, FailedFirstRunOrMigrationLeavesTheDirectoryAsItWas) {
  // Both migrations are due in this file. Only the telemetry id needs randomness; the update
  // frequency is a plain replacement.
  Json old_json = Json::parse(minimal());
  old_json["update_frequency"] = "startup";
  old_json["telemetry_id"] = "";
  const std::string old_file = old_json.dump(2);
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: a first run
    // A first run draws the device id and then the telemetry id: 0 fails on the first, 1 on the
    // second, and 2 lets both succeed so that the write is reached. The migration draws only the
    // telemetry id, so there 1 is enough to reach the write.
    std::size_t good_draws;           // random fills before the source fails
    int write_step;                   // 0: writes succeed
    std::string message;              // the start of the error's message
  } cases[] = {
      {"first run, no device id", std::nullopt, 0, 0,
       "generate device id: could not get randomness: entropy gone"},
      {"first run, no telemetry id", std::nullopt, 1, 0,
       "generate telemetry id: could not get randomness: entropy gone"},
      {"first run, write fails", std::nullopt, 2, 2, "io error: write "},
      {"migration, no telemetry id", old_file, 0, 0,
       "generate telemetry id: could not get randomness: entropy gone"},
      {"migration, rename fails", old_file, 1, 4, "io error: write "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir());
    if (c.file) put(*c.file);
    tolvarine_test::FailingRandom random("entropy gone", c.good_draws);
    // The full overload is called because it accepts the failing random source and the write
    // fault; the paths still come from the test's environment.
    const auto r = load_or_create(testing::env_paths(), random, WriteFaults{c.write_step});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().user_message().substr(0, c.message.size()), c.message) << r.error();
    EXPECT_EQ(load_failure_line(r.error()), "error: load config: " + r.error().user_message());
    if (c.file) {
      EXPECT_EQ(read_file(file()), *c.file);
      EXPECT_EQ(dir_entries(), std::vector<std::string>{kConfigFileName});
    } else {
      // directory_iterator throws on a missing directory, so this also requires that the failed
      // load has created the directory, only with nothing in it.
      EXPECT_TRUE(dir_entries().empty());
    }
  }
}

TEST_F(ConfigFile, DirectoriesAndTheirModes) {
  // Built from the home path directly, not from the environment, and expected to give the same
  // folders as the fixture's helpers.
  const AppPaths paths = AppPaths::below_home(home_.home());
  const auto app = app_dir(paths);
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(*app, dir());

  const auto root = lan_only_root(paths);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, home_.data_home() / "tolvarine" / "localsync");
  EXPECT_EQ(mode_bits(*root), 0700u);

  init_log(paths);
  tolvarine_core::base::log::log("settings test line");
  const auto logs = home_.data_home() / "tolvarine" / "logs";
  EXPECT_EQ(log_dir(paths), logs);
  EXPECT_EQ(mode_bits(logs), 0700u);
  EXPECT_EQ(mode_bits(logs / "tolvarine.log"), 0600u);
  // The leading space and the newline pin the message to the end of its line, with something such
  // as a prefix in front of it.
  EXPECT_NE(read_log_tail(paths, 1000).find(" settings test line\n"), std::string::npos);
  // The log is shared by the whole process; without this, later tests would go on logging into
  // this test's temporary home.
  tolvarine_core::base::log::init(std::nullopt);

  // A regular file now takes the directory's name, so creating the directory has to fail.
  std::filesystem::remove_all(dir());
  write_file(dir(), "a file where the directory belongs");
  EXPECT_FALSE(app_dir(paths));

  // A root that cannot be made private is still the method's root, and the log says why.
  const auto other_logs = home_.home() / "other-logs";
  // The usual log directory lies below the data directory, which is about to be replaced by a
  // file, so the warning is sent elsewhere to be readable.
  tolvarine_core::base::log::init(other_logs);
  std::filesystem::remove_all(home_.data_home() / "tolvarine");
  write_file(home_.data_home() / "tolvarine", "a file where the data directory belongs");
  EXPECT_EQ(lan_only_root(paths), home_.data_home() / "tolvarine" / "localsync");
  // The expected text stops after "private: " because the system's reason follows there.
  EXPECT_NE(tolvarine_core::base::log::read_tail(other_logs, 4000)
                .find("warn: settings: could not make " +
                      (home_.data_home() / "tolvarine" / "localsync").string() + " private: "),
            std::string::npos);
  tolvarine_core::base::log::init(std::nullopt);
}

TEST_F(ConfigFile, EffectiveSaveDirFallsBackToTheDownloadsFolder) {
  const AppPaths paths = AppPaths::below_home(home_.home());
  AppConfig c;
  // Neither a configured folder nor a user-dirs.dirs file exists yet, so there is nothing to fall
  // back on.
  EXPECT_EQ(effective_save_dir(paths, c), std::nullopt);

  std::filesystem::create_directories(home_.config_home());
  // The comment and the desktop entry have to be passed over, and the space inside the quotes has
  // to survive: "$HOME/Down loads" becomes "Down loads" below the home.
  write_file(home_.config_home() / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/Down loads\"\n");
  EXPECT_EQ(effective_save_dir(paths, c), home_.home() / "Down loads");

  // user-dirs.dirs is still in place, so this shows that the configured folder takes precedence
  // over it.
  c.save_dir = "/srv/inbox";
  EXPECT_EQ(effective_save_dir(paths, c), std::filesystem::path("/srv/inbox"));
}

}  // namespace
}  // namespace tolvarine_desktop::settings
