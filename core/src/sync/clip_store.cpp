// Local clip store, in a private folder of the local data directory:
//
// Index "clip_store.enc":
//   offset 0, 24 bytes     XChaCha20-Poly1305 nonce, fresh for every write
//   offset 24, n + 16      the sealed envelope JSON (n bytes) with its tag; key = at-rest key
//                          (HKDF of the vault key under kAtRestLabel), associated data = the
//                          file's own name, "clip_store.enc"
// Envelope version 3, compact JSON, members in this order:
//   {"v":3,"records":[{"id":..,"device":..,"ts":..,"mime":..,"pinned":..,"tombstoned":..,
//    "seq":n,"file":"<64 hex digits>" or "" for a tombstone},...],"this_device_seq":n,
//    "version_vector":{..}}
//
// Record file "clip_store.records/<64 hex digits>", one per stored clip:
//   offset 0, 24 bytes     nonce
//   offset 24, n + 16      the sealed clip file (n bytes) under the at-rest key, associated
//                          data = the record file's own name
// The name is HMAC-SHA256 of the clip bytes under a subkey of the at-rest key (kRecordNameLabel),
// so equal bytes share a file, a new key gives new names, and the names say nothing of content.
//
// ".clip_store.enc.staged", only while a change is being written: the change's new index, laid
// out and sealed as "clip_store.enc" (associated data "clip_store.enc" too). A change writes its
// record files and this file, then syncs them all and renames this one onto the index. An
// opening that finds it finishes that change when every record file it adds is whole, and
// removes it otherwise.
//
// Versions 1 and 2 (still read, once) held every clip inline under "tvr_bytes" (1 as arrays of
// numbers 0-255, 2 as base64) and "name_binding_swept"; opening writes their clips as record
// files and then a version 3 index over the old file.
#include "sync/clip_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"
#include "foundation/format.hpp"
#include "sync/backend.hpp"

namespace tolvarine_core::clip_store {
namespace {

namespace fs = std::filesystem;
using base::Json;
using version_vector::VersionVector;

static_assert(kAtRestLabel.size() == 31);

// An index holds metadata only; only a damaged or hostile file gets near this. A version 1 or
// 2 file held every clip inline, so it may be as large as 100 records of the largest clips.
constexpr std::size_t kMaxIndexBytes = std::size_t{64} << 30;
// A record file is one sealed clip file (at most the clip size cap and its header) and its seal.
constexpr std::size_t kMaxRecordFileBytes = std::size_t{64} << 20;
constexpr std::size_t kRecordNameLen = 64;

Error malformed(std::string_view detail) { return Error(Case::MalformedClipStore, std::string(detail)); }

std::string doing(std::string_view what, const fs::path& path) {
  return std::string(what) + " " + path.string();
}

bool is_record_name(std::string_view name) {
  return name.size() == kRecordNameLen &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<std::vector<std::uint8_t>> read_tvr_bytes(const Json& value, std::uint32_t version,
                                                 const std::string& where) {
  if (version == 1) {
    if (!value.is_array()) return fail(Error::json(where + ": expected an array"));
    std::vector<std::uint8_t> out;
    out.reserve(value.size());
    for (const Json& b : value) {
      TVR_TRY(std::uint64_t n, base::json_unsigned(b, 255, where));
      out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
  }
  if (!value.is_string()) return fail(Error::json(where + ": expected a string"));
  auto decoded = base::base64_decode(value.get_ref<const std::string&>());
  if (!decoded) return fail(Error::json(where + ": " + decoded.error().text()));
  return std::move(decoded).value();
}

// The members every version of a record starts with.
template <class Record>
Result<void> read_common(const base::ObjectReader& r, Record& rec) {
  TVR_TRY(rec.id, r.string("id"));
  TVR_TRY(rec.device, r.string("device"));
  TVR_TRY(rec.ts, r.u64("ts"));
  TVR_TRY(rec.mime, r.string("mime"));
  TVR_TRY(rec.pinned, r.boolean("pinned"));
  TVR_TRY(rec.tombstoned, r.boolean("tombstoned"));
  return {};
}

Result<ClipRecord> read_legacy_record(const Json& value, std::uint32_t version,
                                      const std::string& path) {
  TVR_TRY(auto r, base::ObjectReader::of(value, path));
  ClipRecord rec;
  TVR_TRY_VOID(read_common(r, rec));
  TVR_TRY(const Json* bytes, r.any("tvr_bytes"));
  TVR_TRY(rec.tvr_bytes, read_tvr_bytes(*bytes, version, r.field_path("tvr_bytes")));
  return rec;
}

Result<StoredRecord> read_entry(const Json& value, const std::string& path) {
  TVR_TRY(auto r, base::ObjectReader::of(value, path));
  StoredRecord rec;
  TVR_TRY_VOID(read_common(r, rec));
  TVR_TRY(rec.seq, r.u64("seq"));
  TVR_TRY(rec.file, r.string("file"));
  // The name becomes a path: only our own form, and exactly when there are bytes.
  if (rec.tombstoned ? !rec.file.empty() : !is_record_name(rec.file)) {
    return fail(r.field_error("file", "not a record file name for this entry"));
  }
  return rec;
}

Result<Envelope> parse_envelope(std::string_view text) {
  base::StrictJsonOptions options;
  options.max_bytes = text.size();
  options.max_depth = 16;
  TVR_TRY(Json json, base::parse_strict(text, options));
  TVR_TRY(auto root, base::ObjectReader::of(json));
  TVR_TRY(std::uint32_t v, root.u32("v"));
  if (v != 1 && v != 2 && v != kEnvelopeVersion) return fail(malformed(kUnsupportedVersion));
  Envelope env;
  env.version = v;
  TVR_TRY(const Json* records, root.array("records"));
  for (std::size_t i = 0; i < records->size(); ++i) {
    const std::string where = base::json_path_index("$.records", i);
    if (v == kEnvelopeVersion) {
      TVR_TRY(StoredRecord rec, read_entry((*records)[i], where));
      env.records.push_back(std::move(rec));
    } else {
      TVR_TRY(ClipRecord rec, read_legacy_record((*records)[i], v, where));
      env.legacy.push_back(std::move(rec));
    }
  }
  TVR_TRY(auto seq, root.opt_u64("this_device_seq"));
  env.this_device_seq = seq.value_or(0);
  if (root.has("version_vector") && !json["version_vector"].is_null()) {
    TVR_TRY(env.version_vector, VersionVector::from_json(json["version_vector"]));
  }
  if (v == kEnvelopeVersion) {
    env.name_binding_swept = true;  // written only after the sweep
  } else {
    TVR_TRY(auto swept, root.opt_boolean("name_binding_swept"));
    env.name_binding_swept = swept.value_or(false);
  }
  return env;
}

Result<std::string> envelope_json(const std::vector<StoredRecord>& records, std::uint64_t seq,
                                  const VersionVector& vv) {
  Json list = Json::array();
  for (const StoredRecord& r : records) {
    Json o = Json::object();
    o["id"] = r.id;
    o["device"] = r.device;
    o["ts"] = r.ts;
    o["mime"] = r.mime;
    o["pinned"] = r.pinned;
    o["tombstoned"] = r.tombstoned;
    o["seq"] = r.seq;
    o["file"] = r.file;
    list.push_back(std::move(o));
  }
  Json env = Json::object();
  env["v"] = kEnvelopeVersion;
  env["records"] = std::move(list);
  env["this_device_seq"] = seq;
  env["version_vector"] = vv.to_json();
  return base::dump_json(env);
}

// nonce || seal(plain) under `key` with the file's name as associated data.
Result<std::string> seal_file(const crypto::Key& key, std::string_view name,
                              std::span<const std::uint8_t> plain, base::RandomSource& random) {
  TVR_TRY(crypto::Nonce nonce, crypto::random_array<crypto::kNonceLen>(random));
  TVR_TRY(std::vector<std::uint8_t> sealed,
          crypto::encrypt(key, nonce, crypto::as_bytes(name), plain));
  std::string file;
  file.reserve(nonce.size() + sealed.size());
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  file.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  return file;
}

Result<base::SecretBytes> open_file(const crypto::Key& key, std::string_view name,
                                    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < crypto::kNonceLen) return fail(malformed(kShorterThanNonce));
  crypto::Nonce nonce{};
  std::copy_n(bytes.begin(), crypto::kNonceLen, nonce.begin());
  return crypto::decrypt(key, nonce, crypto::as_bytes(name), bytes.subspan(crypto::kNonceLen));
}

crypto::Key record_name_key(const ClipStoreAtRestKey& key) {
  return crypto::derive_subkey(key.key, kRecordNameLabel);
}

std::string record_name(const crypto::Key& name_key, std::span<const std::uint8_t> bytes) {
  return format::hex_lower(crypto::hmac_sha256(name_key.bytes(), bytes));
}

Result<std::vector<std::uint8_t>> read_record_file(const crypto::Key& key, const fs::path& dir,
                                                   const std::string& name) {
  const fs::path path = dir / name;
  auto bytes = base::read_file_bounded(path, kMaxRecordFileBytes);
  if (!bytes) return fail(std::move(bytes).error().with_context(doing("read clip store record", path)));
  auto plain = open_file(key, name, crypto::as_bytes(*bytes));
  if (!plain) return fail(std::move(plain).error().with_context(doing("open clip store record", path)));
  return std::vector<std::uint8_t>(plain->span().begin(), plain->span().end());
}

std::uint64_t header_seq(std::span<const std::uint8_t> bytes) {
  auto parsed = format::parse_header(bytes);
  return parsed ? parsed->header.seq : 0;
}

void replace_or_append(std::vector<StoredRecord>& records, StoredRecord record) {
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const StoredRecord& r) { return r.id == record.id; });
  if (it != records.end()) {
    *it = std::move(record);
  } else {
    records.push_back(std::move(record));
  }
}

// `records` less the expired tombstones and, beyond kMaxTombstones, the oldest of the rest
// (undated first, then by time, then in list order).
std::vector<StoredRecord> without_stale_tombstones(const std::vector<StoredRecord>& records,
                                                   std::uint64_t now_ms) {
  std::vector<std::pair<std::uint64_t, std::size_t>> tombs;  // (ts, position)
  std::vector<bool> drop(records.size(), false);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i].tombstoned) continue;
    if (tombstone_expired(records[i], now_ms)) {
      drop[i] = true;
    } else {
      tombs.emplace_back(records[i].ts, i);
    }
  }
  if (tombs.size() > kMaxTombstones) {
    std::stable_sort(tombs.begin(), tombs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < tombs.size() - kMaxTombstones; ++i) drop[tombs[i].second] = true;
  }
  std::vector<StoredRecord> kept;
  kept.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!drop[i]) kept.push_back(records[i]);
  }
  return kept;
}

// Keeps the bytes for whoever investigates; the next write starts a fresh store.
std::optional<fs::path> move_aside(const fs::path& path, std::string_view prefix,
                                   std::uint64_t now_ms) {
  const fs::path aside = path.parent_path() / (std::string(prefix) + std::to_string(now_ms));
  if (std::rename(path.c_str(), aside.c_str()) != 0) return std::nullopt;
  return aside;
}

// A writer killed between creating its temporary and renaming it leaves the temporary behind;
// the files themselves are whole either way. Only this process writes here, so any temporary
// found at opening is such a leftover.
void remove_stale_temporaries(const fs::path& dir, std::string_view file_name) {
  const std::string prefix = "." + std::string(file_name);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<fs::path> stale;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.find(".tmp-") != std::string::npos) {
      stale.push_back(it->path());
    }
  }
  for (const fs::path& p : stale) fs::remove(p, ec);
}

}  // namespace

ClipStoreAtRestKey derive_at_rest_key(const crypto::Key& vault_key) {
  return {crypto::derive_subkey(vault_key, kAtRestLabel)};
}

std::optional<std::string> store_file_aad(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !backend::is_valid_utf8(name)) {
    return std::nullopt;
  }
  return name;
}

Result<Envelope> decrypt_records(const ClipStoreAtRestKey& key, const fs::path& path,
                                 std::span<const std::uint8_t> bytes) {
  if (bytes.size() < crypto::kNonceLen) return fail(malformed(kShorterThanNonce));
  const auto aad = store_file_aad(path);
  if (!aad) return fail(malformed(kNoFileName));
  TVR_TRY(base::SecretBytes plain, open_file(key.key, *aad, bytes));
  return parse_envelope(plain.view());
}

ClipStore::ClipStore(const fs::path& folder, ClipStoreAtRestKey key, std::size_t capacity,
                     const base::Clock& clock, base::RandomSource& random,
                     const base::WriteFaults* faults)
    : path_(folder / kStoreFileName),
      records_dir_(folder / kRecordsDirName),
      key_(std::move(key)),
      name_key_(record_name_key(key_)),
      capacity_(capacity),
      faults_(faults),
      clock_(&clock),
      random_(&random) {}

Result<ClipStore> ClipStore::open(const fs::path& folder, ClipStoreAtRestKey key,
                                  const base::Clock& clock, base::RandomSource& random,
                                  const base::WriteFaults* faults) {
  return open_with_capacity(folder, std::move(key), kDefaultCapacity, clock, random, faults);
}

Result<ClipStore> ClipStore::open_with_capacity(const fs::path& folder, ClipStoreAtRestKey key,
                                                std::size_t capacity, const base::Clock& clock,
                                                base::RandomSource& random,
                                                const base::WriteFaults* faults) {
  TVR_TRY_VOID(with_context(base::harden_dir(folder), doing("create clip store folder", folder)));
  remove_stale_temporaries(folder, kStoreFileName);
  ClipStore store(folder, std::move(key), capacity, clock, random, faults);
  std::optional<Envelope> env;
  auto bytes = base::read_file_bounded(store.path_, kMaxIndexBytes);
  if (!bytes) {
    if (!bytes.error().is_io(error::IoKind::NotFound)) {
      return fail(std::move(bytes).error().with_context(doing("read clip store", store.path_)));
    }
    store.finish_staged(env);
    if (!env) {
      // Absent: a fresh store, written on its first change. Record files without an index are
      // what a first write killed before its index left.
      store.remove_unnamed_record_files({});
      return store;
    }
  } else {
    auto read = decrypt_records(store.key_, store.path_, crypto::as_bytes(*bytes));
    bytes->clear();
    bytes->shrink_to_fit();
    if (!read) {
      const Error& e = read.error();
      const bool unreadable =
          e.code() == Case::Decrypt ||
          (e.code() == Case::MalformedClipStore && e.text() == kShorterThanNonce);
      if (!unreadable) return fail(std::move(read).error());
      std::cerr << kResetLine << std::endl;
      const std::uint64_t now = clock.now_ms();
      store.moved_aside_ = move_aside(store.path_, kUnreadablePrefix, now);
      move_aside(store.records_dir_, kUnreadableRecordsPrefix, now);
      std::error_code ec;
      fs::remove(store.staged_index_path(), ec);
      store.opened_from_ = OpenedFrom::Reset;
      return store;
    }
    env = std::move(read).value();
    store.finish_staged(env);
  }
  store.opened_from_ = OpenedFrom::Read;
  store.this_device_seq_ = env->this_device_seq;
  store.version_vector_ = std::move(env->version_vector);
  if (env->version == kEnvelopeVersion) {
    store.records_ = std::move(env->records);
    for (const StoredRecord& r : store.records_) {
      if (!r.file.empty()) store.indexed_files_.insert(r.file);
    }
    remove_stale_temporaries(store.records_dir_, "");
    store.remove_unnamed_record_files(store.records_);
    return store;
  }

  // An older file: sweep it when it was never swept, then convert it to record files.
  std::optional<SweepReport> report;
  if (!env->name_binding_swept) report.emplace();
  std::vector<StoredRecord> converted;
  converted.reserve(env->legacy.size());
  for (ClipRecord& r : env->legacy) {
    if (report && !r.tombstoned) {
      ++report->examined;
      const auto binding = format::classify_stored_clip(r.id, r.tvr_bytes);
      if (binding == format::NameBinding::Mismatched) {
        ++report->dropped;
        continue;
      }
      if (binding == format::NameBinding::Unreadable) ++report->unjudgeable;
    }
    converted.push_back(store.stored_from(std::move(r)));
  }
  env->legacy.clear();
  store.records_ = converted;
  auto wrote = store.persist(converted, store.this_device_seq_, store.version_vector_);
  if (wrote) {
    store.records_ = std::move(converted);
  } else {
    // The old file stays as it was and the next opening converts again; meanwhile the bytes
    // wait in memory and the next write of this store tries once more.
    base::log::log("clip store: could not convert to record files yet: " + wrote.error().text());
  }
  if (report) {
    report->rewrite_ok = wrote.has_value();
    store.last_sweep_ = report;
  }
  return store;
}

StoredRecord ClipStore::stored_from(ClipRecord record) const {
  StoredRecord out{std::move(record.id), std::move(record.device), record.ts,
                   std::move(record.mime), record.pinned, record.tombstoned, 0, {}, nullptr};
  if (!out.tombstoned) {
    out.seq = header_seq(record.tvr_bytes);
    out.file = record_name(name_key_, record.tvr_bytes);
    out.pending = std::make_shared<const std::vector<std::uint8_t>>(std::move(record.tvr_bytes));
  }
  return out;
}

const StoredRecord* ClipStore::find(std::string_view name) const {
  for (const StoredRecord& r : records_) {
    if (r.id == name) return &r;
  }
  return nullptr;
}

Result<std::optional<ClipRecord>> ClipStore::get(std::string_view name) const {
  const StoredRecord* r = find(name);
  if (!r) return std::optional<ClipRecord>{};
  ClipRecord out{r->id, r->device, r->ts, r->mime, r->pinned, r->tombstoned, {}};
  if (r->pending) {
    out.tvr_bytes = *r->pending;
  } else if (!r->tombstoned) {
    TVR_TRY(out.tvr_bytes, read_record_file(key_.key, records_dir_, r->file));
    // The seal binds the file to its name; the name binds it to these bytes.
    if (record_name(name_key_, out.tvr_bytes) != r->file) {
      return fail(malformed(kRecordFileMismatch));
    }
  }
  return std::optional<ClipRecord>{std::move(out)};
}

Result<std::uint64_t> ClipStore::next_seq_candidate() const {
  if (this_device_seq_ == UINT64_MAX) return fail(malformed(kSeqExhausted));
  return this_device_seq_ + 1;
}

ClipStore::Change ClipStore::staged(std::vector<StoredRecord> records,
                                    std::uint64_t this_device_seq, VersionVector vv,
                                    bool keep_on_failure) {
  Change change;
  change.staged_ = true;
  change.keep_on_failure_ = keep_on_failure;
  change.records_ = std::move(records);
  change.this_device_seq_ = this_device_seq;
  change.version_vector_ = std::move(vv);
  // What earlier changes left for the owner and it did not take. Removed before anything is
  // written, so a file named again is written afresh.
  change.stale_ = std::exchange(unnamed_, {});
  return change;
}

Result<ClipStore::Change> ClipStore::stage_capture(ClipRecord record, std::uint64_t seq) {
  if (this_device_seq_ == UINT64_MAX) return fail(malformed(kSeqExhausted));
  if (seq != this_device_seq_ + 1) return fail(malformed(kNotNextSeq));
  VersionVector vv = version_vector_;
  if (auto parsed = format::parse_header(record.tvr_bytes)) {
    if (parsed->header.seq != seq) return fail(malformed(kRecordSeqMismatch));
    vv.observe(parsed->header.device_id, seq);
  }
  std::vector<StoredRecord> records = records_;  // metadata only
  replace_or_append(records, stored_from(std::move(record)));
  apply_retention_to(records, capacity_);
  return staged(std::move(records), seq, std::move(vv), false);
}

ClipStore::Change ClipStore::stage_upsert(ClipRecord record) {
  VersionVector vv = version_vector_;
  if (auto parsed = format::parse_header(record.tvr_bytes)) {
    vv.observe(parsed->header.device_id, parsed->header.seq);
  }
  std::vector<StoredRecord> records = records_;
  replace_or_append(records, stored_from(std::move(record)));
  apply_retention_to(records, capacity_);
  return staged(std::move(records), this_device_seq_, std::move(vv), true);
}

ClipStore::Change ClipStore::stage_pinned(std::string_view name, bool pinned) {
  if (!find(name)) return {};
  std::vector<StoredRecord> records = records_;
  for (StoredRecord& r : records) {
    if (r.id == name) r.pinned = pinned;
  }
  return staged(std::move(records), this_device_seq_, version_vector_, true);
}

ClipStore::Change ClipStore::stage_tombstoned(std::span<const std::string> names) {
  const std::uint64_t now = clock_->now_ms();
  std::vector<StoredRecord> records = records_;  // metadata only
  const std::size_t old_size = records.size();
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(records.size() + names.size());
  for (std::size_t i = 0; i < records.size(); ++i) index.emplace(records[i].id, i);
  bool changed = false;
  for (const std::string& name : names) {
    auto found = index.find(name);
    if (found == index.end()) {
      StoredRecord bare;
      bare.id = name;
      bare.ts = now;
      bare.tombstoned = true;
      index.emplace(name, records.size());
      records.push_back(std::move(bare));
      continue;
    }
    StoredRecord& r = records[found->second];
    const bool expired = r.tombstoned && (r.ts == 0 || tombstone_expired(r, now));
    if (r.tombstoned && r.file.empty() && !expired) continue;
    changed = true;
    // A tombstone's time is when the deletion was recorded, so that it expires; listed as
    // deleted again, an undated or expired one starts its lifetime now.
    if (!r.tombstoned || expired) r.ts = now;
    r.tombstoned = true;
    r.file.clear();
    r.pending.reset();
  }
  if (!changed && records.size() == old_size) return {};
  return staged(std::move(records), this_device_seq_, version_vector_, false);
}

Result<void> ClipStore::prepare(Change& change) const {
  if (change.empty() || change.prepared_) return {};
  remove_files(change.stale_);
  change.stale_.clear();
  TVR_TRY_VOID(prepare_files(change.records_, change.this_device_seq_, change.version_vector_,
                             change.written_files_));
  change.prepared_ = true;
  return {};
}

Result<void> ClipStore::write(Change& change) const {
  if (change.empty()) return {};
  TVR_TRY_VOID(prepare(change));
  TVR_TRY_VOID(sync_files(change.written_files_));
  change.written_ = true;
  return {};
}

void ClipStore::publish(Change change) {
  if (change.empty() || (!change.written_ && !change.keep_on_failure_)) return;
  if (change.written_) {
    change.records_ = std::move(change.written_files_.kept);
    adopt_written(std::move(change.written_files_.named));
  }
  records_ = std::move(change.records_);
  this_device_seq_ = change.this_device_seq_;
  version_vector_ = std::move(change.version_vector_);
}

Result<void> ClipStore::apply(Change change) {
  auto wrote = write(change);
  publish(std::move(change));
  return wrote;
}

Result<void> ClipStore::commit_capture(ClipRecord record, std::uint64_t seq) {
  TVR_TRY(Change change, stage_capture(std::move(record), seq));
  return apply(std::move(change));
}

Result<void> ClipStore::upsert(ClipRecord record) {
  return apply(stage_upsert(std::move(record)));
}

Result<void> ClipStore::mark_pinned(std::string_view name, bool pinned) {
  return apply(stage_pinned(name, pinned));
}

Result<void> ClipStore::mark_tombstoned(std::string_view name) {
  const std::string one(name);
  return mark_tombstoned_all(std::span<const std::string>(&one, 1));
}

Result<void> ClipStore::mark_tombstoned_all(std::span<const std::string> names) {
  return apply(stage_tombstoned(names));
}

Result<void> ClipStore::raise_sequence_floor(std::uint64_t seq) {
  if (seq <= this_device_seq_) return {};
  return apply(staged(records_, seq, version_vector_, false));
}

std::vector<std::string> ClipStore::names_for_ranges(const std::vector<SeqRange>& ranges) const {
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>, std::less<>> by_device;
  for (const SeqRange& r : ranges) {
    if (r.first <= r.last) by_device[r.device_id].emplace_back(r.first, r.last);
  }
  if (by_device.empty()) return {};
  std::map<std::pair<std::string, std::uint64_t>, std::string> found;
  for (const StoredRecord& r : records_) {
    if (r.tombstoned || r.seq == 0) continue;
    auto dev = by_device.find(r.device);
    if (dev == by_device.end()) continue;
    const bool wanted = std::any_of(dev->second.begin(), dev->second.end(), [&](const auto& range) {
      return range.first <= r.seq && r.seq <= range.second;
    });
    if (wanted) found[{r.device, r.seq}] = r.id;
  }
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [key, name] : found) out.push_back(std::move(name));
  return out;
}

watermark::RecentMap ClipStore::recent_seq_names(std::string_view device_id,
                                                 std::size_t limit) const {
  watermark::RecentMap out;
  for (const StoredRecord& r : records_) {
    if (r.device != device_id || r.tombstoned || r.seq == 0) continue;
    out[r.seq] = r.id;
  }
  watermark::bound_recent_map(out, limit);
  return out;
}

fs::path ClipStore::staged_index_path() const {
  return path_.parent_path() / ("." + std::string(kStoreFileName) + std::string(kStagedSuffix));
}

void ClipStore::finish_staged(std::optional<Envelope>& current) {
  const fs::path staged = staged_index_path();
  std::error_code ec;
  auto bytes = base::read_file_bounded(staged, kMaxIndexBytes);
  if (!bytes) {
    if (!bytes.error().is_io(error::IoKind::NotFound)) fs::remove(staged, ec);
    return;
  }
  auto drop = [&](std::string_view why) {
    base::log::log(std::string("clip store: dropped an unfinished change: ") + std::string(why));
    fs::remove(staged, ec);
  };
  // Sealed for the index's own name, as the index it was to become.
  auto env = decrypt_records(key_, path_, crypto::as_bytes(*bytes));
  if (!env || env->version != kEnvelopeVersion) return drop("unreadable");
  if (current && (current->version != kEnvelopeVersion ||
                  env->this_device_seq < current->this_device_seq)) {
    return drop("older than the index");
  }
  std::set<std::string, std::less<>> old_files;
  if (current) {
    for (const StoredRecord& r : current->records) old_files.insert(r.file);
  }
  std::vector<fs::path> files;
  for (const StoredRecord& r : env->records) {
    if (r.file.empty() || old_files.count(r.file)) continue;
    auto clip = read_record_file(key_.key, records_dir_, r.file);
    if (!clip || record_name(name_key_, *clip) != r.file) return drop("a record file is not whole");
    files.push_back(records_dir_ / r.file);
  }
  const bool new_records = !files.empty();
  files.push_back(staged);
  auto synced = base::sync_files(files);
  if (synced && new_records) synced = base::sync_dir(records_dir_);
  if (synced) synced = base::rename_file(staged, path_);
  if (!synced) return drop(synced.error().text());
  (void)base::sync_dir(path_.parent_path());
  base::log::log("clip store: finished a change the last process left unfinished");
  current = std::move(env).value();
}

Result<void> ClipStore::write_record_file(const std::string& name,
                                          std::span<const std::uint8_t> bytes, int index) const {
  if (!records_dir_ready_) {
    TVR_TRY_VOID(with_context(base::harden_dir(records_dir_),
                              doing("create clip store records folder", records_dir_)));
    records_dir_ready_ = true;
  }
  TVR_TRY(std::string file, seal_file(key_.key, name, bytes, *random_));
  const fs::path path = records_dir_ / name;
  return with_context(base::write_file_unsynced(path, file, false, faults_at(index)),
                      doing("write clip store record", path));
}

base::WriteFaults ClipStore::faults_at(int index) const {
  return faults_ ? faults_->at(index) : base::WriteFaults{};
}

Result<void> ClipStore::write_index(const std::vector<StoredRecord>& records,
                                    std::uint64_t this_device_seq, const VersionVector& vv,
                                    int index) const {
  TVR_TRY(std::string json, envelope_json(records, this_device_seq, vv));
  const auto aad = store_file_aad(path_);
  if (!aad) return fail(malformed(kNoFileName));
  auto file = seal_file(key_.key, *aad, crypto::as_bytes(json), *random_);
  base::wipe(json.data(), json.size());
  if (!file) return fail(std::move(file).error());
  if (!path_.has_parent_path()) return fail(malformed(kNoParent));
  const fs::path staged = staged_index_path();
  return with_context(base::write_file_unsynced(staged, *file, true, faults_at(index)),
                      doing("write clip store", staged));
}

Result<void> ClipStore::persist(std::vector<StoredRecord>& records, std::uint64_t this_device_seq,
                                const VersionVector& vv) {
  remove_files(std::exchange(unnamed_, {}));
  Written written;
  TVR_TRY_VOID(prepare_files(records, this_device_seq, vv, written));
  TVR_TRY_VOID(sync_files(written));
  records = std::move(written.kept);
  adopt_written(std::move(written.named));
  return {};
}

Result<void> ClipStore::prepare_files(const std::vector<StoredRecord>& records,
                                      std::uint64_t this_device_seq, const VersionVector& vv,
                                      Written& out) const {
  out = {};
  int index = 0;
  std::set<std::string> written;
  for (const StoredRecord& r : records) {
    if (!r.pending) continue;
    ++index;
    if (!written.insert(r.file).second) continue;
    TVR_TRY_VOID(write_record_file(r.file, *r.pending, index));
    out.record_files.push_back(records_dir_ / r.file);
    out.record_faults.push_back(faults_at(index));
  }
  out.kept = without_stale_tombstones(records, clock_->now_ms());
  if (auto wrote = write_index(out.kept, this_device_seq, vv, index + 1); !wrote) {
    std::error_code ec;
    fs::remove(staged_index_path(), ec);
    return wrote;
  }
  out.index_faults = faults_at(index + 1);
  for (StoredRecord& r : out.kept) {
    r.pending.reset();
    if (!r.file.empty()) out.named.insert(r.file);
  }
  return {};
}

Result<void> ClipStore::sync_files(const Written& w) const {
  // Each record file is durable, and so is its name in the records folder, before the index
  // that names it replaces the old one. Every file was written before the first sync, so the
  // syncs before the rename share one journal commit where the file system allows it.
  auto synced = [&]() -> Result<void> {
    std::vector<fs::path> files = w.record_files;
    std::vector<base::WriteFaults> faults = w.record_faults;
    files.push_back(staged_index_path());
    faults.push_back(w.index_faults);
    TVR_TRY_VOID(with_context(base::sync_files(files, faults), doing("sync clip store", path_)));
    if (!w.record_files.empty()) {
      // One sync of the folder for all of the change's record files.
      base::WriteFaults dir_faults;
      for (const base::WriteFaults& f : w.record_faults) {
        if (f.fail_at_step == 5) dir_faults = f;
      }
      if (!dir_faults.before_step && !w.record_faults.empty()) {
        dir_faults.before_step = w.record_faults.back().before_step;
      }
      TVR_TRY_VOID(with_context(base::sync_dir(records_dir_, dir_faults),
                                doing("sync clip store records folder", records_dir_)));
    }
    TVR_TRY_VOID(with_context(base::rename_file(staged_index_path(), path_, w.index_faults),
                              doing("write clip store", path_)));
    return {};
  };
  if (auto done = synced(); !done) {
    std::error_code ec;
    fs::remove(staged_index_path(), ec);
    return done;
  }
  // The new index is in place; a failed sync of its folder is reported all the same.
  return with_context(base::sync_dir(path_.parent_path(), w.index_faults),
                      doing("sync clip store folder", path_.parent_path()));
}

void ClipStore::adopt_written(std::set<std::string, std::less<>> named) {
  ++writes_;
  for (const std::string& f : indexed_files_) {
    if (!named.count(f)) unnamed_.push_back(records_dir_ / f);
  }
  indexed_files_ = std::move(named);
}

void remove_files(const std::vector<fs::path>& paths) {
  std::error_code ec;
  for (const fs::path& p : paths) fs::remove(p, ec);
}

void ClipStore::remove_unnamed_record_files(const std::vector<StoredRecord>& keep) const {
  std::set<std::string, std::less<>> named;
  for (const StoredRecord& r : keep) {
    if (!r.file.empty()) named.insert(r.file);
  }
  std::error_code ec;
  fs::directory_iterator it(records_dir_, ec);
  std::vector<fs::path> unnamed;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_record_name(name) && !named.count(name)) unnamed.push_back(it->path());
  }
  // A file left behind costs only space; the next opening looks again.
  for (const fs::path& p : unnamed) fs::remove(p, ec);
}

Result<bool> reseal_store(const fs::path& folder, const ClipStoreAtRestKey& old_key,
                          const ClipStoreAtRestKey& new_key, const base::Clock& clock,
                          base::RandomSource& random, const base::WriteFaults* faults) {
  const fs::path path = folder / kStoreFileName;
  auto bytes = base::read_file_bounded(path, kMaxIndexBytes);
  if (!bytes) {
    if (bytes.error().is_io(error::IoKind::NotFound)) return false;
    return fail(std::move(bytes).error().with_context(doing("read clip store", path)));
  }
  auto env = decrypt_records(old_key, path, crypto::as_bytes(*bytes));
  if (!env) {
    if (env.error().code() != Case::Decrypt) return fail(std::move(env).error());
    auto under_new = decrypt_records(new_key, path, crypto::as_bytes(*bytes));
    if (!under_new) return fail(std::move(under_new).error());
    return true;
  }
  ClipStore store(folder, new_key.clone(), kDefaultCapacity, clock, random, faults);
  if (env->version != kEnvelopeVersion) {
    // Converted under the new key by the next opening, which also sweeps it when it must.
    const auto aad = store_file_aad(path);
    if (!aad) return fail(malformed(kNoFileName));
    TVR_TRY(base::SecretBytes plain, open_file(old_key.key, *aad, crypto::as_bytes(*bytes)));
    TVR_TRY(std::string file, seal_file(new_key.key, *aad, plain.span(), random));
    TVR_TRY_VOID(with_context(
        base::write_file_atomic(path, file, 0600, faults ? faults->at(1) : base::WriteFaults{}),
        doing("write clip store", path)));
    return true;
  }
  std::vector<StoredRecord> records;
  records.reserve(env->records.size());
  for (StoredRecord& r : env->records) {
    if (!r.tombstoned) {
      auto clip = read_record_file(old_key.key, store.records_dir_, r.file);
      if (!clip) {
        // Nothing can open it under any key now; the clip itself is still in the medium.
        base::log::log("clip store: dropped a record that could not be read while resealing: " +
                       clip.error().text());
        continue;
      }
      r.file = record_name(store.name_key_, *clip);
      r.pending = std::make_shared<const std::vector<std::uint8_t>>(std::move(clip).value());
    }
    records.push_back(std::move(r));
  }
  // One record at a time would hold less, but a reseal happens once per re-key and the clips
  // are bounded by the store's capacity.
  TVR_TRY_VOID(store.persist(records, env->this_device_seq, env->version_vector));
  store.remove_unnamed_record_files(records);  // the files under the old names
  return true;
}

bool tombstone_expired(const StoredRecord& record, std::uint64_t now_ms) {
  if (!record.tombstoned || record.ts == 0) return false;
  return now_ms - std::min(now_ms, record.ts) >= kTombstoneLifetimeMs;
}

void apply_retention_to(std::vector<StoredRecord>& records, std::size_t capacity) {
  const auto live = static_cast<std::size_t>(std::count_if(
      records.begin(), records.end(), [](const StoredRecord& r) { return !r.tombstoned; }));
  if (live <= capacity) return;
  std::vector<std::pair<std::uint64_t, std::size_t>> candidates;  // (ts, position)
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i].pinned && !records[i].tombstoned) candidates.emplace_back(records[i].ts, i);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t excess = std::min(live - capacity, candidates.size());
  std::vector<bool> drop(records.size(), false);
  for (std::size_t i = 0; i < excess; ++i) drop[candidates[i].second] = true;
  std::size_t out = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (drop[i]) continue;
    if (out != i) records[out] = std::move(records[i]);
    ++out;
  }
  records.resize(out);
}

}  // namespace tolvarine_core::clip_store
