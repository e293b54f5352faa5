// "jobs.db" layout (SQLite 3, default journal, mode 0600 with its companions, in a 0700 folder):
//
//   jobs   name TEXT PRIMARY KEY        the job's name, untrimmed
//          spec TEXT NOT NULL           the whole job as compact JSON
//   state  job TEXT NOT NULL            a job's snapshot, one row per file
//          rel TEXT NOT NULL            relative path, the raw name bytes joined by "/"
//          size INTEGER NOT NULL        bytes
//          mtime_ms INTEGER NOT NULL    Unix milliseconds
//          hash BLOB                    32-byte BLAKE3 digest, or NULL       (added later)
//          inode INTEGER                the source file's inode, or NULL     (added later)
//          ctime_ns INTEGER             its change time, Unix ns, or NULL    (added later)
//          PRIMARY KEY (job, rel)
//   runs   id INTEGER PRIMARY KEY AUTOINCREMENT   never reused: higher is later
//          job, started_ms, applied, skipped      TEXT, INTEGER x3, NOT NULL
//          renamed, resumed_bytes                 INTEGER NOT NULL DEFAULT 0 (added later)
//          error TEXT NOT NULL DEFAULT ''         empty for a run that succeeded
//
// Unsigned counts are stored as signed 64-bit integers with the same bits. The tables are tied
// only by job name; runs of a deleted job stay.
#include "jobs/job_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/files.hpp"
#include "settings/dirs.hpp"

namespace tolvarine_desktop::jobs {
namespace {

using tolvarine_core::foldersync::Digest;
using tolvarine_core::foldersync::keeps_snapshot;
using tolvarine_core::foldersync::read_job_spec;
using tolvarine_core::foldersync::SnapEntry;
using tolvarine_core::foldersync::write_job_spec;

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS jobs (name TEXT PRIMARY KEY, spec TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS state (job TEXT NOT NULL, rel TEXT NOT NULL, size INTEGER NOT "
    "NULL, mtime_ms INTEGER NOT NULL, hash BLOB, PRIMARY KEY (job, rel));"
    "CREATE TABLE IF NOT EXISTS runs (id INTEGER PRIMARY KEY AUTOINCREMENT, job TEXT NOT NULL, "
    "started_ms INTEGER NOT NULL, applied INTEGER NOT NULL, skipped INTEGER NOT NULL, renamed "
    "INTEGER NOT NULL DEFAULT 0, resumed_bytes INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL "
    "DEFAULT '');";

constexpr std::string_view kJobs = "SELECT spec FROM jobs ORDER BY name";
constexpr std::string_view kJobSpecOf = "SELECT spec FROM jobs WHERE name = ?1";
constexpr std::string_view kUpsertJob =
    "INSERT INTO jobs (name, spec) VALUES (?1, ?2) ON CONFLICT(name) DO UPDATE SET spec = ?2";
constexpr std::string_view kLoadState =
    "SELECT rel, size, mtime_ms, hash, inode, ctime_ns FROM state WHERE job = ?1";
constexpr std::string_view kRecentRuns =
    "SELECT job, started_ms, applied, skipped, renamed, resumed_bytes, error FROM runs ORDER BY "
    "id DESC LIMIT ?1";
constexpr std::string_view kDeleteState = "DELETE FROM state WHERE job = ?1";
constexpr std::string_view kInsertState =
    "INSERT INTO state (job, rel, size, mtime_ms, hash, inode, ctime_ns) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?6, ?7)";
constexpr std::string_view kInsertRun =
    "INSERT INTO runs (job, started_ms, applied, skipped, renamed, resumed_bytes, error) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kDeleteJob = "DELETE FROM jobs WHERE name = ?1";

std::int64_t as_stored(std::uint64_t v) {
  return static_cast<std::int64_t>(v);
}
std::uint64_t as_read(std::int64_t v) {
  return static_cast<std::uint64_t>(v);
}

Result<RunSummary> read_run(const db::Statement& st) {
  RunSummary r;
  TVR_TRY(r.job, st.column_text(0));
  TVR_TRY(const std::int64_t started, st.column_int(1));
  TVR_TRY(const std::int64_t applied, st.column_int(2));
  TVR_TRY(const std::int64_t skipped, st.column_int(3));
  TVR_TRY(const std::int64_t renamed, st.column_int(4));
  TVR_TRY(const std::int64_t resumed, st.column_int(5));
  TVR_TRY(r.error, st.column_text(6));
  r.started_ms = as_read(started);
  r.applied = as_read(applied);
  r.skipped = as_read(skipped);
  r.renamed = as_read(renamed);
  r.resumed_bytes = as_read(resumed);
  return r;
}

}  // namespace

std::optional<std::filesystem::path> jobs_db(const settings::AppPaths& paths) {
  auto dir = settings::data_dir(paths);
  if (!dir) return std::nullopt;
  return *dir / "jobs.db";
}

Result<void> JobStore::add_column(db::Database& db, std::string_view table, std::string_view column,
                                  std::string_view declaration) {
  TVR_TRY(db::Statement info, db.prepare(fmt::format("PRAGMA table_info({})", table)));
  for (;;) {
    auto row = info.step();
    // Rows past a failure to step are as unreadable as a name that is no text: passed over.
    if (!row || !*row) break;
    auto name = info.column_text(1);
    if (name && *name == column) return {};
  }
  return db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
}

Result<JobStore> JobStore::open(const std::filesystem::path& path) {
  // A folder that cannot be made private still takes the file, which is made private below.
  if (path.has_parent_path())
    static_cast<void>(tolvarine_core::base::harden_dir(path.parent_path()));
  TVR_TRY(db::Database db, db::Database::open(path));
  // Before the first statement: SQLite gives its companions the mode of the file.
  tolvarine_core::base::harden_file(path);
  TVR_TRY_VOID(db.exec(kSchema));
  TVR_TRY_VOID(add_column(db, "state", "hash", "BLOB"));
  TVR_TRY_VOID(add_column(db, "state", "inode", "INTEGER"));
  TVR_TRY_VOID(add_column(db, "state", "ctime_ns", "INTEGER"));
  TVR_TRY_VOID(add_column(db, "runs", "renamed", "INTEGER NOT NULL DEFAULT 0"));
  TVR_TRY_VOID(add_column(db, "runs", "resumed_bytes", "INTEGER NOT NULL DEFAULT 0"));
  return JobStore(std::move(db));
}

Result<std::vector<JobSpec>> JobStore::jobs() {
  TVR_TRY(db::Statement st, db_.prepare(kJobs));
  std::vector<JobSpec> out;
  for (;;) {
    TVR_TRY(const bool row, st.step());
    if (!row) break;
    TVR_TRY(const std::string text, st.column_text(0));
    TVR_TRY(JobSpec spec, read_job_spec(text));
    out.push_back(std::move(spec));
  }
  return out;
}

Result<void> JobStore::upsert_job(const JobSpec& spec) {
  TVR_TRY(const std::string json, write_job_spec(spec));
  const std::string& name = spec.config.name;
  TVR_TRY(db::Transaction tx, db::Transaction::begin(db_, db::Transaction::Mode::Immediate));
  // A snapshot is kept only for the same folders and mode. One left behind without its job
  // (a delete that stopped halfway) is no one's either.
  bool keep = false;
  {
    TVR_TRY(db::Statement before, db_.prepare(kJobSpecOf));
    TVR_TRY_VOID(before.bind_text(1, name));
    TVR_TRY(const bool row, before.step());
    if (row) {
      auto text = before.column_text(0);
      if (text) {
        auto stored = read_job_spec(*text);
        keep = stored && keeps_snapshot(stored->config, spec.config);
      }
    }
  }
  if (!keep) {
    TVR_TRY(db::Statement drop, db_.prepare(kDeleteState));
    TVR_TRY_VOID(drop.bind_text(1, name));
    TVR_TRY_VOID(drop.run());
  }
  TVR_TRY(db::Statement st, db_.prepare(kUpsertJob));
  TVR_TRY_VOID(st.bind_text(1, name));
  TVR_TRY_VOID(st.bind_text(2, json));
  TVR_TRY_VOID(st.run());
  return tx.commit();
}

Result<void> JobStore::delete_job(std::string_view name) {
  TVR_TRY(db::Statement job, db_.prepare(kDeleteJob));
  TVR_TRY_VOID(job.bind_text(1, name));
  TVR_TRY_VOID(job.run());
  TVR_TRY(db::Statement state, db_.prepare(kDeleteState));
  TVR_TRY_VOID(state.bind_text(1, name));
  return state.run();
}

Result<Snapshot> JobStore::load_state(std::string_view job) {
  TVR_TRY(db::Statement st, db_.prepare(kLoadState));
  TVR_TRY_VOID(st.bind_text(1, job));
  Snapshot out;
  for (;;) {
    TVR_TRY(const bool row, st.step());
    if (!row) break;
    SnapEntry e;
    if (st.column_type(3) == db::ColumnType::Blob) {
      TVR_TRY(const std::string hash, st.column_bytes(3));
      // Any other length is no digest of ours: the file is hashed again.
      if (hash.size() == 32) {
        Digest d{};
        std::copy(hash.begin(), hash.end(), reinterpret_cast<char*>(d.data()));
        e.hash = d;
      }
    } else if (st.column_type(3) != db::ColumnType::Null) {
      // Text is no digest either; a number is a row of the wrong type.
      if (auto other = st.column_bytes(3); !other) return tolvarine_core::fail(other.error());
    }
    TVR_TRY(std::string rel, st.column_text(0));
    TVR_TRY(const std::int64_t size, st.column_int(1));
    TVR_TRY(const std::int64_t mtime, st.column_int(2));
    e.size = as_read(size);
    e.mtime_ms = as_read(mtime);
    // Both or nothing: a row of an older version has neither, and its file is judged by size
    // and time as it was then.
    if (st.column_type(4) == db::ColumnType::Integer &&
        st.column_type(5) == db::ColumnType::Integer) {
      TVR_TRY(const std::int64_t inode, st.column_int(4));
      TVR_TRY(const std::int64_t ctime_ns, st.column_int(5));
      e.id = tolvarine_core::foldersync::FileId{as_read(inode), ctime_ns};
    }
    // The primary key's index hands rows over in byte order: each one goes at the end.
    out.insert_or_assign(out.end(), std::move(rel), e);
  }
  return out;
}

Result<void> JobStore::save_state(std::string_view job, const Snapshot& snapshot) {
  TVR_TRY(db::Transaction tx, db::Transaction::begin(db_, db::Transaction::Mode::Immediate));
  TVR_TRY(db::Statement drop, db_.prepare(kDeleteState));
  TVR_TRY_VOID(drop.bind_text(1, job));
  TVR_TRY_VOID(drop.run());
  TVR_TRY(db::Statement insert, db_.prepare(kInsertState));
  TVR_TRY_VOID(insert.bind_text(1, job));
  for (const auto& [rel, e] : snapshot) {
    insert.reset();
    TVR_TRY_VOID(insert.bind_text(2, rel));
    TVR_TRY_VOID(insert.bind_int(3, as_stored(e.size)));
    TVR_TRY_VOID(insert.bind_int(4, as_stored(e.mtime_ms)));
    if (e.hash) {
      TVR_TRY_VOID(insert.bind_blob(
          5, std::string_view(reinterpret_cast<const char*>(e.hash->data()), e.hash->size())));
    } else {
      TVR_TRY_VOID(insert.bind_null(5));
    }
    if (e.id) {
      TVR_TRY_VOID(insert.bind_int(6, as_stored(e.id->inode)));
      TVR_TRY_VOID(insert.bind_int(7, e.id->ctime_ns));
    } else {
      TVR_TRY_VOID(insert.bind_null(6));
      TVR_TRY_VOID(insert.bind_null(7));
    }
    TVR_TRY_VOID(insert.run());
  }
  return tx.commit();
}

Result<void> JobStore::record_run(const RunSummary& r) {
  TVR_TRY(db::Statement st, db_.prepare(kInsertRun));
  TVR_TRY_VOID(st.bind_text(1, r.job));
  TVR_TRY_VOID(st.bind_int(2, as_stored(r.started_ms)));
  TVR_TRY_VOID(st.bind_int(3, as_stored(r.applied)));
  TVR_TRY_VOID(st.bind_int(4, as_stored(r.skipped)));
  TVR_TRY_VOID(st.bind_int(5, as_stored(r.renamed)));
  TVR_TRY_VOID(st.bind_int(6, as_stored(r.resumed_bytes)));
  TVR_TRY_VOID(st.bind_text(7, r.error));
  return st.run();
}

Result<std::vector<RunSummary>> JobStore::recent_runs(std::uint64_t limit) {
  TVR_TRY(db::Statement st, db_.prepare(kRecentRuns));
  TVR_TRY_VOID(st.bind_int(1, as_stored(limit)));
  std::vector<RunSummary> out;
  for (;;) {
    auto row = st.step();
    if (!row || !*row) break;  // what was read so far stands
    if (auto run = read_run(st)) out.push_back(std::move(*run));
  }
  return out;
}

}  // namespace tolvarine_desktop::jobs
