// A folder sync job: its configuration, its stored form with the trigger, the summary of one run,
// their strict JSON forms, and `validate_job`, which every save and every run passes first.
// Plain values; any thread. Readers fail with `Json` errors in the reader's usual words
// ("missing field `name`"); `validate_job` fails with `LanProtocol` sentences of kind
// "validation" (the user's form is at fault, and retrying changes nothing) or `Io`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tolvarine_core::foldersync {

using base::Json;

enum class SyncMode : std::uint8_t { Copy, Mirror, Move, TwoWay };
enum class ConflictBehavior : std::uint8_t {
  SourceWins,
  DestinationWins,
  NewestWins,
  KeepBoth,
  AskUser
};

std::string_view name_of(SyncMode mode);
std::string_view name_of(ConflictBehavior behavior);

struct JobConfig {
  std::string name;  // the job's key, byte for byte, untrimmed
  bool enabled = false;
  std::filesystem::path source;
  std::filesystem::path destination;
  SyncMode mode = SyncMode::Copy;
  std::vector<std::string> exclude;
  std::uint64_t stable_seconds = 0;
  bool allow_deletes = false;
  std::optional<std::string> archive_folder;
  ConflictBehavior conflicts = ConflictBehavior::KeepBoth;
  // Without it, a run that would take more than half of a side's files away stops and asks:
  // an unmounted or emptied folder looks exactly like a user who deleted everything.
  bool allow_large_deletes = false;
  bool operator==(const JobConfig&) const = default;
};

struct JobSpec {
  JobConfig config;
  std::string trigger;  // any text; the scheduler knows a few
  std::uint64_t custom_minutes = 0;
  bool operator==(const JobSpec&) const = default;
};

struct RunSummary {
  std::string job;
  std::uint64_t started_ms = 0;
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  std::uint64_t renamed = 0;
  std::uint64_t resumed_bytes = 0;
  std::string error;  // empty when the run succeeded
  bool operator==(const RunSummary&) const = default;
};

// Compact JSON, keys in declaration order, every key present (an absent archive folder is null).
// Fails only on text that is not UTF-8 (a path, a name).
Result<Json> to_json(const JobConfig& config);
Result<Json> to_json(const JobSpec& spec);
Result<Json> to_json(const RunSummary& summary);
Result<std::string> write_job_spec(const JobSpec& spec);

// From a value already parsed (a command's argument). Unknown keys are ignored.
Result<JobConfig> job_config_from_json(const Json& value);
Result<JobSpec> job_spec_from_json(const Json& value);
// From stored text: exactly one JSON value; messages end " at line L column C".
Result<JobSpec> read_job_spec(std::string_view text);

// Checks the job against the file system without changing anything: a name, two existing
// directories that do not overlap (compared resolved), a safe relative archive folder.
Result<void> validate_job(const JobConfig& config);

// Whether a job saved again as `after` may keep the snapshot it had as `before`. A snapshot
// describes what two particular folders agreed on; pointed elsewhere, or read with another mode,
// it would turn every unchanged file into a deletion.
bool keeps_snapshot(const JobConfig& before, const JobConfig& after);

}  // namespace tolvarine_core::foldersync
