/*
 * Reads folder sync jobs from JSON, writes them back, and checks a job's folders on disk. Reading
 * runs from `read_job_spec` or a `*_from_json` function through `read_spec`, `read_config` and
 * `read_fields`, which picks a `read` overload by the type of the member. A `Place` travels along,
 * so that errors in stored text end with a line and column. Writing goes through `to_json` and
 * shares the name tables with the readers. The readers take any path text without a NUL; whether
 * the folders exist is left to `validate_job`.
 */
#include "foldersync/job.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/record_json.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace tolvarine_core::foldersync {
namespace {

using base::JsonPositions;
using Status = Result<void>;

// Position is meaning here: `read` casts an index into the enum and `name_of` casts back, so the
// order must match the enum declarations ("two_way" at 3 is `TwoWay`). Renaming an entry makes
// jobs stored under the old name unreadable.
constexpr std::array<std::string_view, 4> kModeNames{"copy", "mirror", "move", "two_way"};
constexpr std::array<std::string_view, 5> kConflictNames{"source_wins", "destination_wins",
                                                         "newest_wins", "keep_both", "ask_user"};

Status json_error(std::string text) {
  return fail(Case::Json, std::move(text));
}

// Where the keys of one object of the stored text stand, for messages; empty for a value that
// came without text (a command's argument).
struct Place {
  std::string_view text;
  // Offset in `text` at which the parse that filled `positions` began; 0 for the outermost object.
  std::size_t base = 0;
  JsonPositions positions;

  std::string at_key(std::string_view key) const {
    if (text.empty()) return {};
    const auto at = positions.root_key_at(key);
    return at ? base::text_place(text, base + *at) : std::string();
  }
  // For errors that have no key to point at, such as a missing field.
  std::string at_end() const {
    return text.empty() ? std::string() : base::text_place(text, base + positions.root_end);
  }
};

Status read(const Json& v, bool& out) {
  if (!v.is_boolean()) return json_error(base::invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Status read(const Json& v, std::string& out) {
  if (!v.is_string()) return json_error(base::invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

Status read(const Json& v, std::uint64_t& out) {
  TVR_TRY(out, base::record_unsigned(v, UINT64_MAX, "u64"));
  return {};
}

Status read(const Json& v, std::filesystem::path& out) {
  if (!v.is_string()) return json_error(base::invalid_type(v, "path string"));
  const auto& text = v.get_ref<const std::string&>();
  // The system would read the path only up to a NUL; what is stored must be what is used.
  if (text.find('\0') != std::string::npos) {
    return json_error("invalid value: a path with a NUL character, expected path string");
  }
  out = std::filesystem::path(text);
  return {};
}

// After a bad item `out` keeps the items read before it; that does no damage because `read_config`
// then drops the whole config.
Status read(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return json_error(base::invalid_type(v, "a sequence"));
  out.clear();
  for (const auto& item : v) {
    std::string s;
    TVR_TRY_VOID(read(item, s));
    out.push_back(std::move(s));
  }
  return {};
}

// Null and an absent key both end as no value, which is how `to_json` and this reader agree on a
// missing archive folder.
Status read(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  TVR_TRY_VOID(read(v, s));
  out = std::move(s);
  return {};
}

Status read(const Json& v, SyncMode& out) {
  TVR_TRY(const std::size_t i, base::record_variant(v, kModeNames));
  out = static_cast<SyncMode>(i);
  return {};
}

Status read(const Json& v, ConflictBehavior& out) {
  TVR_TRY(const std::size_t i, base::record_variant(v, kConflictNames));
  out = static_cast<ConflictBehavior>(i);
  return {};
}

// One row of a reading table. The reader is a plain function pointer, which a lambda without
// captures converts to, so the table can be constexpr.
template <class R>
struct Field {
  std::string_view key;
  bool required;
  Status (*read)(const Json&, R&);
};

// clang-format off
#define TVR_FIELD(R, name, required) \
  Field<R> { #name, required, [](const Json& j, R& r) { return read(j, r.name); } }
// clang-format on

constexpr auto kConfigFields = std::to_array<Field<JobConfig>>({
    TVR_FIELD(JobConfig, name, true),
    TVR_FIELD(JobConfig, enabled, true),
    TVR_FIELD(JobConfig, source, true),
    TVR_FIELD(JobConfig, destination, true),
    TVR_FIELD(JobConfig, mode, true),
    TVR_FIELD(JobConfig, exclude, true),
    TVR_FIELD(JobConfig, stable_seconds, true),
    TVR_FIELD(JobConfig, allow_deletes, true),
    TVR_FIELD(JobConfig, archive_folder, false),
    TVR_FIELD(JobConfig, conflicts, false),
    TVR_FIELD(JobConfig, allow_large_deletes, false),
});

#undef TVR_FIELD

// Keys in the order the text gives them, as a streaming reader meets them; then the first
// missing key in field order.
template <class R, std::size_t N>
Status read_fields(const Json& v, std::string_view type_name, const std::array<Field<R>, N>& fields,
                   const Place& place, R& out) {
  if (!v.is_object()) {
    return json_error(base::invalid_type(v, fmt::format("struct {}", type_name)) + place.at_end());
  }
  // A key without a row matches nothing and is passed over. The first bad value ends the walk, so
  // `{"name":1}` is reported for the type of the name and not for the missing `enabled`.
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (const auto& f : fields) {
      if (f.key != it.key()) continue;
      if (auto s = f.read(it.value(), out); !s) {
        return json_error(s.error().text() + place.at_key(it.key()));
      }
    }
  }
  for (const auto& f : fields) {
    if (f.required && !v.contains(f.key)) {
      return json_error(fmt::format("missing field `{}`", f.key) + place.at_end());
    }
  }
  return {};
}

// Starts from a default `JobConfig`: keys that are not required keep the struct's defaults when
// absent, such as `KeepBoth` for conflicts.
Result<JobConfig> read_config(const Json& v, const Place& place) {
  JobConfig config;
  TVR_TRY_VOID(read_fields(v, "JobConfig", kConfigFields, place, config));
  return config;
}

// The positions of the keys of the "config" object, from a second look at its text.
Place config_place(const Place& spec) {
  Place out;
  if (spec.text.empty()) return out;
  const auto key = spec.positions.root_key_at("config");
  if (!key) return out;
  // The recorded position is just past the key's closing quote, so the loop steps over the colon
  // and white space to the value. In `{"config":`, a newline, two spaces and `{`, the key ends at
  // offset 9 and `at` stops at 13.
  std::size_t at = spec.base + *key;
  while (at < spec.text.size() &&
         (spec.text[at] == ':' || spec.text[at] == ' ' || spec.text[at] == '\t' ||
          spec.text[at] == '\n' || spec.text[at] == '\r')) {
    ++at;
  }
  base::StrictJsonOptions options;
  // Must match `read_job_spec`: otherwise a fraction in the config would stop this parse before
  // the later keys are recorded.
  options.allow_fractions = true;
  options.positions = &out.positions;
  // The text after the object makes this parse fail; the positions up to its end stand.
  [[maybe_unused]] const auto parsed = base::parse_strict(spec.text.substr(at), options);
  // The whole text is kept and only the base moves, so lines are still counted from the top of the
  // stored text.
  out.text = spec.text;
  out.base = at;
  return out;
}

Result<JobSpec> read_spec(const Json& v, const Place& place) {
  if (!v.is_object()) {
    return fail(Case::Json, base::invalid_type(v, "struct JobSpec") + place.at_end());
  }
  JobSpec spec;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (key == "config") {
      // Errors from the config already carry their place and pass through unchanged; the other two
      // keys get theirs added here.
      TVR_TRY(spec.config, read_config(it.value(), config_place(place)));
    } else if (key == "trigger") {
      if (auto s = read(it.value(), spec.trigger); !s) {
        return fail(Case::Json, s.error().text() + place.at_key(key));
      }
    } else if (key == "custom_minutes") {
      if (auto s = read(it.value(), spec.custom_minutes); !s) {
        return fail(Case::Json, s.error().text() + place.at_key(key));
      }
    }
  }
  // `custom_minutes` is not asked for and stays 0 when absent. An empty object is reported as
  // missing `config`, the first in this list.
  for (std::string_view key : {"config", "trigger"}) {
    if (!v.contains(key)) {
      return fail(Case::Json, fmt::format("missing field `{}`", key) + place.at_end());
    }
  }
  return spec;
}

// A POSIX path is a string of bytes and need not be UTF-8, but JSON text must be. Failing here
// avoids storing a replaced spelling that would name a different file.
Result<Json> path_json(const std::filesystem::path& p) {
  if (!base::is_valid_utf8(p.native())) {
    return fail(Case::Json, "path contains invalid UTF-8 characters");
  }
  return Json(p.native());
}

// A resolved directory path, every link followed.
Result<std::string> resolve(const std::filesystem::path& p) {
  // With a null buffer `realpath` allocates the result by malloc, hence the `std::free` deleter. A
  // folder that does not exist fails here, as an I/O error and not as a validation sentence.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) return fail(Error::io_errno(errno));
  return std::string(real.get());
}

// True only strictly below, so callers test equality themselves; both paths must be resolved. The
// slash test separates siblings: `/data/ab` starts with `/data/a`, but its next character is `b`.
// The root has its own branch because it already ends in the slash.
bool inside(std::string_view outer, std::string_view inner) {
  if (outer == "/") return inner.size() > 1;
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

bool is_directory(const std::string& resolved) {
  struct stat st {};
  return ::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Judges the text alone, part by part. `..` is refused at any position and `.` only in front, so
// `a/./b` passes and `./archive` does not. Empty parts are passed over: `a//b` gives `a`, an empty
// part and `b`.
bool safe_archive_folder(std::string_view a) {
  if (a.empty() || a.front() == '/') return false;
  bool first = true;
  bool any = false;
  while (true) {
    const auto slash = a.find('/');
    const std::string_view part = a.substr(0, slash);
    if (part == "..") return false;
    if (part == "." && first) return false;
    if (!part.empty() && part != ".") any = true;
    first = false;
    if (slash == std::string_view::npos) break;
    a.remove_prefix(slash + 1);
  }
  return any;
}

}  // namespace

std::string_view name_of(SyncMode mode) {
  return kModeNames.at(static_cast<std::size_t>(mode));
}

std::string_view name_of(ConflictBehavior behavior) {
  return kConflictNames.at(static_cast<std::size_t>(behavior));
}

Result<Json> to_json(const JobConfig& c) {
  // The order of these assignments is the order of the keys in the stored text.
  Json j = Json::object();
  j["name"] = c.name;
  j["enabled"] = c.enabled;
  TVR_TRY(j["source"], path_json(c.source));
  TVR_TRY(j["destination"], path_json(c.destination));
  j["mode"] = std::string(name_of(c.mode));
  j["exclude"] = c.exclude;
  j["stable_seconds"] = c.stable_seconds;
  j["allow_deletes"] = c.allow_deletes;
  j["archive_folder"] = c.archive_folder ? Json(*c.archive_folder) : Json(nullptr);
  j["conflicts"] = std::string(name_of(c.conflicts));
  j["allow_large_deletes"] = c.allow_large_deletes;
  return j;
}

Result<Json> to_json(const JobSpec& s) {
  Json j = Json::object();
  TVR_TRY(j["config"], to_json(s.config));
  j["trigger"] = s.trigger;
  j["custom_minutes"] = s.custom_minutes;
  return j;
}

Result<Json> to_json(const RunSummary& r) {
  Json j = Json::object();
  j["job"] = r.job;
  j["started_ms"] = r.started_ms;
  j["applied"] = r.applied;
  j["skipped"] = r.skipped;
  j["renamed"] = r.renamed;
  j["resumed_bytes"] = r.resumed_bytes;
  j["error"] = r.error;
  return j;
}

Result<std::string> write_job_spec(const JobSpec& spec) {
  // `to_json` checks only the paths for UTF-8; the name and other strings are left to
  // `base::dump_json`.
  TVR_TRY(const Json j, to_json(spec));
  return base::dump_json(j);
}

Result<JobConfig> job_config_from_json(const Json& value) {
  return read_config(value, Place{});
}

Result<JobSpec> job_spec_from_json(const Json& value) {
  return read_spec(value, Place{});
}

Result<JobSpec> read_job_spec(std::string_view text) {
  Place place;
  place.text = text;
  base::StrictJsonOptions options;
  // A fraction reaches the typed reader, which names it where an integer is due.
  options.allow_fractions = true;
  // The parser writes into `place` while it reads, and the positions are used after a failed parse
  // too, for the message.
  options.positions = &place.positions;
  auto doc = base::parse_strict(text, options);
  if (!doc) {
    return fail(Case::Json, base::parse_failure_text(text, place.positions, doc.error()));
  }
  return read_spec(*doc, place);
}

Result<void> validate_job(const JobConfig& c) {
  const auto refuse = [](std::string_view sentence) {
    return fail(Error(Case::LanProtocol, std::string(sentence)).as_validation());
  };
  // Trimming serves this test only; a name like " x " passes and keeps its spaces.
  if (base::trim_white_space(c.name).empty()) return refuse("folder sync job needs a name");
  // The order of the checks decides which message is shown: a blank name is reported even when
  // both folders are missing. Resolving first lets the text comparison below see through links and
  // `.` parts.
  TVR_TRY(const std::string source, resolve(c.source));
  TVR_TRY(const std::string destination, resolve(c.destination));
  if (!is_directory(source) || !is_directory(destination)) {
    return refuse("folder sync source and destination must be directories");
  }
  // Refused in both directions, since with nested folders a file written to one side would also
  // lie in the tree of the other.
  if (source == destination || inside(source, destination) || inside(destination, source)) {
    return refuse("folder sync source and destination must not overlap");
  }
  if (c.archive_folder && !safe_archive_folder(*c.archive_folder)) {
    return refuse("folder sync archive folder must be a safe relative path");
  }
  return {};
}

// Paths are compared as written, not resolved, so changing `/data/a` to `/data/./a` gives up the
// snapshot although the folder is the same.
bool keeps_snapshot(const JobConfig& before, const JobConfig& after) {
  return before.source == after.source && before.destination == after.destination &&
         before.mode == after.mode;
}

}  // namespace tolvarine_core::foldersync
