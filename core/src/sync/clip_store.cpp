// Local clip store file "clip_store.enc", in a private folder of the local data directory:
//   offset 0, 24 bytes     XChaCha20-Poly1305 nonce, fresh for every write
//   offset 24, n + 16      the sealed envelope JSON (n bytes) with its tag; key = at-rest key
//                          (HKDF of the vault key under kAtRestLabel), associated data = the
//                          file's own name, "clip_store.enc"
// Envelope, compact JSON, members in this order:
//   {"v":2,"records":[{"id":..,"device":..,"ts":..,"mime":..,"pinned":..,"tombstoned":..,
//    "tvr_bytes":"<standard base64>"},...],"this_device_seq":n,"version_vector":{..},
//    "name_binding_swept":true}
// Version 1 files (still read) carry "tvr_bytes" as an array of numbers 0-255, one per byte;
// that costs more than three times the size and a JSON value per byte in memory, so the file
// (local to this device, never exchanged) is written as version 2 only.
#include "sync/clip_store.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/strict_json.hpp"
#include "foundation/device.hpp"
#include "foundation/format.hpp"
#include "sync/backend.hpp"

namespace tolvarine_core::clip_store {
namespace {

namespace fs = std::filesystem;
using base::Json;
using version_vector::VersionVector;

static_assert(kAtRestLabel.size() == 31);

// Past what 100 records of the largest clips could need; only a damaged file gets here.
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 30;

Error malformed(std::string_view detail) { return Error(Case::MalformedClipStore, std::string(detail)); }

std::string doing(std::string_view what, const fs::path& path) {
  return std::string(what) + " " + path.string();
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

Result<ClipRecord> read_record(const Json& value, std::uint32_t version, const std::string& path) {
  TVR_TRY(auto r, base::ObjectReader::of(value, path));
  ClipRecord rec;
  TVR_TRY(rec.id, r.string("id"));
  TVR_TRY(rec.device, r.string("device"));
  TVR_TRY(rec.ts, r.u64("ts"));
  TVR_TRY(rec.mime, r.string("mime"));
  TVR_TRY(rec.pinned, r.boolean("pinned"));
  TVR_TRY(rec.tombstoned, r.boolean("tombstoned"));
  TVR_TRY(const Json* bytes, r.any("tvr_bytes"));
  TVR_TRY(rec.tvr_bytes, read_tvr_bytes(*bytes, version, r.field_path("tvr_bytes")));
  return rec;
}

Result<Envelope> parse_envelope(std::string_view text) {
  base::StrictJsonOptions options;
  options.max_bytes = text.size();
  options.max_depth = 16;
  TVR_TRY(Json json, base::parse_strict(text, options));
  TVR_TRY(auto root, base::ObjectReader::of(json));
  TVR_TRY(std::uint32_t v, root.u32("v"));
  if (v != 1 && v != kEnvelopeVersion) return fail(malformed(kUnsupportedVersion));
  Envelope env;
  TVR_TRY(const Json* records, root.array("records"));
  env.records.reserve(records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    TVR_TRY(ClipRecord rec, read_record((*records)[i], v, base::json_path_index("$.records", i)));
    env.records.push_back(std::move(rec));
  }
  TVR_TRY(auto seq, root.opt_u64("this_device_seq"));
  env.this_device_seq = seq.value_or(0);
  if (root.has("version_vector") && !json["version_vector"].is_null()) {
    TVR_TRY(env.version_vector, VersionVector::from_json(json["version_vector"]));
  }
  TVR_TRY(auto swept, root.opt_boolean("name_binding_swept"));
  env.name_binding_swept = swept.value_or(false);
  return env;
}

Result<std::string> envelope_json(const std::vector<ClipRecord>& records, std::uint64_t seq,
                                  const VersionVector& vv, bool swept) {
  Json list = Json::array();
  for (const ClipRecord& r : records) {
    Json o = Json::object();
    o["id"] = r.id;
    o["device"] = r.device;
    o["ts"] = r.ts;
    o["mime"] = r.mime;
    o["pinned"] = r.pinned;
    o["tombstoned"] = r.tombstoned;
    o["tvr_bytes"] = base::base64_encode(r.tvr_bytes);
    list.push_back(std::move(o));
  }
  Json env = Json::object();
  env["v"] = kEnvelopeVersion;
  env["records"] = std::move(list);
  env["this_device_seq"] = seq;
  env["version_vector"] = vv.to_json();
  env["name_binding_swept"] = swept;
  return base::dump_json(env);
}

std::optional<std::uint64_t> header_seq(const ClipRecord& r) {
  auto parsed = format::parse_header(r.tvr_bytes);
  if (!parsed) return std::nullopt;
  return parsed->header.seq;
}

void replace_or_append(std::vector<ClipRecord>& records, ClipRecord record) {
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const ClipRecord& r) { return r.id == record.id; });
  if (it != records.end()) {
    *it = std::move(record);
  } else {
    records.push_back(std::move(record));
  }
}

// Keeps the bytes for whoever investigates; the next write starts a fresh file.
std::optional<fs::path> move_aside(const fs::path& path) {
  const fs::path aside = path.parent_path() / (std::string(kUnreadablePrefix) +
                                               std::to_string(base::system_clock().now_ms()));
  if (std::rename(path.c_str(), aside.c_str()) != 0) return std::nullopt;
  return aside;
}

// A writer killed between creating its temporary and renaming it leaves the temporary behind;
// the store file itself is whole either way. Only this process writes here, so any temporary
// found at opening is such a leftover.
void remove_stale_temporaries(const fs::path& folder) {
  const std::string prefix = "." + std::string(kStoreFileName) + ".tmp-";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::vector<fs::path> stale;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) stale.push_back(it->path());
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
  crypto::Nonce nonce{};
  std::copy_n(bytes.begin(), crypto::kNonceLen, nonce.begin());
  TVR_TRY(base::SecretBytes plain,
          crypto::decrypt(key.key, nonce, crypto::as_bytes(*aad), bytes.subspan(crypto::kNonceLen)));
  return parse_envelope(plain.view());
}

Result<ClipStore> ClipStore::open(const fs::path& folder, ClipStoreAtRestKey key,
                                  const base::WriteFaults* faults) {
  return open_with_capacity(folder, std::move(key), kDefaultCapacity, faults);
}

Result<ClipStore> ClipStore::open_with_capacity(const fs::path& folder, ClipStoreAtRestKey key,
                                                std::size_t capacity,
                                                const base::WriteFaults* faults) {
  TVR_TRY_VOID(with_context(base::harden_dir(folder), doing("create clip store folder", folder)));
  remove_stale_temporaries(folder);
  ClipStore store(folder / kStoreFileName, std::move(key), capacity, faults);
  auto bytes = base::read_file_bounded(store.path_, kMaxFileBytes);
  if (!bytes) {
    if (!bytes.error().is_io(error::IoKind::NotFound)) {
      return fail(std::move(bytes).error().with_context(doing("read clip store", store.path_)));
    }
    return store;  // absent: a fresh store, written on its first change
  }
  auto env = decrypt_records(store.key_, store.path_, crypto::as_bytes(*bytes));
  if (!env) {
    const Error& e = env.error();
    const bool unreadable = e.code() == Case::Decrypt ||
                            (e.code() == Case::MalformedClipStore && e.text() == kShorterThanNonce);
    if (!unreadable) return fail(std::move(env).error());
    std::cerr << kResetLine << std::endl;
    store.moved_aside_ = move_aside(store.path_);
    store.opened_from_ = OpenedFrom::Reset;
    return store;
  }
  store.opened_from_ = OpenedFrom::Read;
  store.records_ = std::move(env->records);
  store.this_device_seq_ = env->this_device_seq;
  store.version_vector_ = std::move(env->version_vector);
  store.name_binding_swept_ = env->name_binding_swept;
  if (!store.name_binding_swept_) {
    SweepReport report;
    std::vector<ClipRecord> kept;
    for (ClipRecord& r : store.records_) {
      if (r.tombstoned) {
        kept.push_back(std::move(r));
        continue;
      }
      ++report.examined;
      switch (format::classify_stored_clip(r.id, r.tvr_bytes)) {
        case format::NameBinding::Mismatched:
          ++report.dropped;
          continue;
        case format::NameBinding::Unreadable:
          ++report.unjudgeable;
          break;
        case format::NameBinding::Bound:
          break;
      }
      kept.push_back(std::move(r));
    }
    store.records_ = std::move(kept);
    store.name_binding_swept_ = true;
    report.rewrite_ok =
        store.persist_pruned(store.records_, store.this_device_seq_, store.version_vector_)
            .has_value();
    store.last_sweep_ = report;
  }
  return store;
}

const ClipRecord* ClipStore::find(std::string_view name) const {
  for (const ClipRecord& r : records_) {
    if (r.id == name) return &r;
  }
  return nullptr;
}

std::optional<ClipRecord> ClipStore::get(std::string_view name) const {
  if (const ClipRecord* r = find(name)) return *r;
  return std::nullopt;
}

std::vector<ClipRecord>::iterator ClipStore::find_mut(std::string_view name) {
  return std::find_if(records_.begin(), records_.end(),
                      [&](const ClipRecord& r) { return r.id == name; });
}

Result<std::uint64_t> ClipStore::next_seq_candidate() const {
  if (this_device_seq_ == UINT64_MAX) return fail(malformed(kSeqExhausted));
  return this_device_seq_ + 1;
}

Result<void> ClipStore::commit_capture(ClipRecord record, std::uint64_t seq) {
  if (this_device_seq_ == UINT64_MAX) return fail(malformed(kSeqExhausted));
  if (seq != this_device_seq_ + 1) return fail(malformed(kNotNextSeq));
  std::vector<ClipRecord> records = records_;
  VersionVector vv = version_vector_;
  if (auto parsed = format::parse_header(record.tvr_bytes)) {
    if (parsed->header.seq != seq) return fail(malformed(kRecordSeqMismatch));
    vv.observe(parsed->header.device_id, seq);
  }
  replace_or_append(records, std::move(record));
  apply_retention_to(records, capacity_);
  TVR_TRY_VOID(persist_pruned(records, seq, vv));
  records_ = std::move(records);
  version_vector_ = std::move(vv);
  this_device_seq_ = seq;
  return {};
}

Result<void> ClipStore::upsert(ClipRecord record) {
  if (auto parsed = format::parse_header(record.tvr_bytes)) {
    version_vector_.observe(parsed->header.device_id, parsed->header.seq);
  }
  replace_or_append(records_, std::move(record));
  apply_retention_to(records_, capacity_);
  return persist_pruned(records_, this_device_seq_, version_vector_);
}

Result<void> ClipStore::mark_pinned(std::string_view name, bool pinned) {
  auto it = find_mut(name);
  if (it == records_.end()) return {};
  it->pinned = pinned;
  return persist_pruned(records_, this_device_seq_, version_vector_);
}

Result<void> ClipStore::mark_tombstoned(std::string_view name) {
  const std::string one(name);
  return mark_tombstoned_all(std::span<const std::string>(&one, 1));
}

Result<void> ClipStore::mark_tombstoned_all(std::span<const std::string> names) {
  struct Undo {
    std::size_t index;
    bool tombstoned;
    std::uint64_t ts;
    std::vector<std::uint8_t> bytes;
  };
  const std::uint64_t now = clock_->now_ms();
  const std::size_t old_size = records_.size();
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(records_.size() + names.size());
  for (std::size_t i = 0; i < records_.size(); ++i) index.emplace(records_[i].id, i);
  std::vector<Undo> undo;
  for (const std::string& name : names) {
    auto found = index.find(name);
    if (found == index.end()) {
      ClipRecord bare;
      bare.id = name;
      bare.ts = now;
      bare.tombstoned = true;
      index.emplace(name, records_.size());
      records_.push_back(std::move(bare));
      continue;
    }
    ClipRecord& r = records_[found->second];
    const bool bare_expired =
        r.tombstoned && r.device.empty() && (r.ts == 0 || tombstone_expired(r, now));
    if (r.tombstoned && r.tvr_bytes.empty() && !bare_expired) continue;
    undo.push_back({found->second, r.tombstoned, r.ts, std::move(r.tvr_bytes)});
    r.tombstoned = true;
    r.tvr_bytes = {};
    // Listed as deleted again: an undated or expired tombstone starts its lifetime now.
    if (bare_expired) r.ts = now;
  }
  if (undo.empty() && records_.size() == old_size) return {};
  auto wrote = persist_pruned(records_, this_device_seq_, version_vector_);
  if (!wrote) {
    records_.resize(old_size);
    for (Undo& u : undo) {
      ClipRecord& r = records_[u.index];
      r.tombstoned = u.tombstoned;
      r.ts = u.ts;
      r.tvr_bytes = std::move(u.bytes);
    }
  }
  return wrote;
}

Result<void> ClipStore::raise_sequence_floor(std::uint64_t seq) {
  if (seq <= this_device_seq_) return {};
  TVR_TRY_VOID(persist_pruned(records_, seq, version_vector_));
  this_device_seq_ = seq;
  return {};
}

std::vector<std::string> ClipStore::names_for_ranges(const std::vector<SeqRange>& ranges) const {
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>, std::less<>> by_device;
  for (const SeqRange& r : ranges) {
    if (r.first <= r.last) by_device[r.device_id].emplace_back(r.first, r.last);
  }
  if (by_device.empty()) return {};
  std::map<std::pair<std::string, std::uint64_t>, std::string> found;
  for (const ClipRecord& r : records_) {
    if (r.tombstoned) continue;
    auto dev = by_device.find(r.device);
    if (dev == by_device.end()) continue;
    const auto seq = header_seq(r);
    if (!seq || *seq == 0) continue;
    const bool wanted = std::any_of(dev->second.begin(), dev->second.end(), [&](const auto& range) {
      return range.first <= *seq && *seq <= range.second;
    });
    if (wanted) found[{r.device, *seq}] = r.id;
  }
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [key, name] : found) out.push_back(std::move(name));
  return out;
}

watermark::RecentMap ClipStore::recent_seq_names(std::string_view device_id,
                                                 std::size_t limit) const {
  watermark::RecentMap out;
  for (const ClipRecord& r : records_) {
    if (r.device != device_id || r.tombstoned) continue;
    const auto seq = header_seq(r);
    if (!seq || *seq == 0) continue;
    out[*seq] = r.id;
  }
  watermark::bound_recent_map(out, limit);
  return out;
}

Result<void> ClipStore::persist_pruned(std::vector<ClipRecord>& records,
                                       std::uint64_t this_device_seq, const VersionVector& vv) {
  const std::uint64_t now = clock_->now_ms();
  std::vector<std::pair<std::size_t, ClipRecord>> expired;  // (position, record)
  std::size_t out = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (tombstone_expired(records[i], now)) {
      expired.emplace_back(i, std::move(records[i]));
    } else {
      if (out != i) records[out] = std::move(records[i]);
      ++out;
    }
  }
  records.resize(out);
  auto wrote = persist_snapshot(records, this_device_seq, vv);
  if (!wrote) {
    for (auto& [pos, r] : expired) records.insert(records.begin() + pos, std::move(r));
  }
  return wrote;
}

Result<void> ClipStore::persist_snapshot(const std::vector<ClipRecord>& records,
                                         std::uint64_t this_device_seq,
                                         const VersionVector& vv) const {
  TVR_TRY(std::string json, envelope_json(records, this_device_seq, vv, name_binding_swept_));
  const auto aad = store_file_aad(path_);
  if (!aad) return fail(malformed(kNoFileName));
  TVR_TRY(crypto::Nonce nonce, crypto::random_array<crypto::kNonceLen>());
  auto sealed = crypto::encrypt(key_.key, nonce, crypto::as_bytes(*aad), crypto::as_bytes(json));
  base::wipe(json.data(), json.size());
  if (!sealed) return fail(std::move(sealed).error());
  if (!path_.has_parent_path()) return fail(malformed(kNoParent));
  std::string file;
  file.reserve(nonce.size() + sealed->size());
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  file.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  const base::WriteFaults faults = faults_ ? *faults_ : base::WriteFaults{};
  TVR_TRY_VOID(with_context(base::write_file_atomic(path_, file, 0600, faults),
                            doing("write clip store", path_)));
  ++writes_;
  return {};
}

Result<bool> reseal_store(const fs::path& folder, const ClipStoreAtRestKey& old_key,
                          const ClipStoreAtRestKey& new_key, const base::WriteFaults* faults) {
  const fs::path path = folder / kStoreFileName;
  auto bytes = base::read_file_bounded(path, kMaxFileBytes);
  if (!bytes) {
    if (bytes.error().is_io(error::IoKind::NotFound)) return false;
    return fail(std::move(bytes).error().with_context(doing("read clip store", path)));
  }
  auto env = decrypt_records(old_key, path, crypto::as_bytes(*bytes));
  if (env) {
    ClipStore store(path, new_key.clone(), kDefaultCapacity, faults);
    store.name_binding_swept_ = env->name_binding_swept;
    TVR_TRY_VOID(store.persist_snapshot(env->records, env->this_device_seq, env->version_vector));
    return true;
  }
  if (env.error().code() != Case::Decrypt) return fail(std::move(env).error());
  auto under_new = decrypt_records(new_key, path, crypto::as_bytes(*bytes));
  if (!under_new) return fail(std::move(under_new).error());
  return true;
}

bool tombstone_expired(const ClipRecord& record, std::uint64_t now_ms) {
  if (!record.tombstoned || !record.device.empty() || record.pinned || record.ts == 0) return false;
  return now_ms - std::min(now_ms, record.ts) >= kTombstoneLifetimeMs;
}

void apply_retention_to(std::vector<ClipRecord>& records, std::size_t capacity) {
  if (records.size() <= capacity) return;
  std::vector<std::pair<std::uint64_t, std::size_t>> candidates;  // (ts, position)
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i].pinned && !records[i].tombstoned) candidates.emplace_back(records[i].ts, i);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t excess = std::min(records.size() - capacity, candidates.size());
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
