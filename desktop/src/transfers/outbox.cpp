// An outbox entry, "{id}.outbox.json" in the file-transfer state folder (mode 0600, folder
// 0700), pretty-printed with two spaces:
//
//   {
//     "id": "<transfer id>",          1..64 of [A-Za-z0-9_-]; names the file
//     "to_email": "<recipient>",
//     "paths": ["<file>", ...],        in the order chosen
//     "queued_at_ms": <u64>,           Unix ms the files were first queued
//     "attempts": <u32>                send attempts so far; 0 when missing
//   }
//
// Other keys are ignored on reading; a key given twice refuses the file. Files of other names
// (the resume records beside them, a save's temporary) are never read here.
#include "transfers/outbox.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "foundation/crypto.hpp"
#include "settings/dirs.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace base = tolvarine_core::base;
using base::Json;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::error::Case;

constexpr std::string_view kSuffix = ".outbox.json";
// Far more than any list of files a user picks.
constexpr std::size_t kMaxEntryBytes = 4 << 20;

Error invalid_id() {
  return Error(Case::Api, "invalid outbox id");
}

Result<OutboxEntry> parse_entry(std::string_view text) {
  TVR_TRY(const Json value, base::parse_strict(text));
  TVR_TRY(const auto r, base::ObjectReader::of(value));
  OutboxEntry entry;
  TVR_TRY(entry.id, r.string("id"));
  TVR_TRY(entry.to_email, r.string("to_email"));
  TVR_TRY(const Json* paths, r.array("paths"));
  for (const Json& p : *paths) {
    if (!p.is_string()) return fail(r.field_error("paths", "not a list of strings"));
    entry.paths.push_back(p.get<std::string>());
  }
  TVR_TRY(entry.queued_at_ms, r.u64("queued_at_ms"));
  TVR_TRY(const auto attempts, r.opt_u32("attempts"));
  entry.attempts = attempts.value_or(0);
  return entry;
}

}  // namespace

bool is_valid_outbox_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

Result<std::string> generate_transfer_id(base::RandomSource& random) {
  TVR_TRY(const auto bytes, tolvarine_core::crypto::random_array<16>(random));
  return base::hex_encode(bytes);
}

std::optional<std::filesystem::path> filesend_state_dir(const settings::AppPaths& paths) {
  auto dir = settings::data_dir(paths);
  if (!dir) return std::nullopt;
  return *dir / "filesend_state";
}

std::optional<OutboxStore> OutboxStore::open(const std::filesystem::path& dir) {
  if (!base::harden_dir(dir)) return std::nullopt;
  return OutboxStore(dir);
}

Result<std::filesystem::path> OutboxStore::path_for(std::string_view id) const {
  if (!is_valid_outbox_id(id)) return fail(invalid_id());
  return dir_ / (std::string(id) + std::string(kSuffix));
}

Result<void> OutboxStore::save(const OutboxEntry& entry) const {
  TVR_TRY(const auto path, path_for(entry.id));
  Json json = Json::object();
  json["id"] = entry.id;
  json["to_email"] = entry.to_email;
  json["paths"] = entry.paths;
  json["queued_at_ms"] = entry.queued_at_ms;
  json["attempts"] = entry.attempts;
  std::string text;
  try {
    text = json.dump(2);
  } catch (const std::exception& e) {  // a path that is no UTF-8
    return fail(Error::json(e.what()));
  }
  return base::write_file_atomic(path, text);
}

Result<std::optional<OutboxEntry>> OutboxStore::load(std::string_view id) const {
  TVR_TRY(const auto path, path_for(id));
  auto text = base::read_file_bounded(path, kMaxEntryBytes);
  if (!text) {
    if (text.error().is_io(tolvarine_core::error::IoKind::NotFound)) {
      return std::optional<OutboxEntry>();
    }
    return fail(std::move(text).error());
  }
  TVR_TRY(OutboxEntry entry, parse_entry(*text));
  return std::optional<OutboxEntry>(std::move(entry));
}

Result<void> OutboxStore::remove(std::string_view id) const {
  TVR_TRY(const auto path, path_for(id));
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(Error::io_errno(ec.value(), "remove outbox entry"));
  }
  return {};
}

Result<std::vector<OutboxEntry>> OutboxStore::load_all() const {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir_.c_str()), ::closedir);
  if (!listing) return fail(Error::io_errno(errno, "open outbox folder"));
  std::vector<OutboxEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* found = ::readdir(listing.get());
    if (found == nullptr) {
      if (errno != 0) return fail(Error::io_errno(errno, "list outbox folder"));
      break;
    }
    const std::string_view name = found->d_name;
    if (name.size() < 12 || !name.ends_with(kSuffix) || name.starts_with(".") ||
        !base::is_valid_utf8(name)) {
      continue;
    }
    auto text = base::read_file_bounded(dir_ / std::string(name), kMaxEntryBytes);
    if (!text) continue;
    auto entry = parse_entry(*text);
    if (entry) entries.push_back(std::move(*entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.queued_at_ms < b.queued_at_ms; });
  return entries;
}

}  // namespace tolvarine_desktop::transfers
