// The usage rows payload, one compact JSON array, keys in this order:
//   [{"device_id":s,"day":i64,"category":s,"transport":s,"direction":s,
//     "bytes":u64,"count":u64,"reported_at":u64}, ...]
// "day" is the UTC date as YYYYMMDD, "reported_at" Unix seconds. A reader ignores keys it does
// not know; at most 262,144 bytes (the LAN usage exchange's own cap).
#include "usage/exchange.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_desktop::usage {

namespace {

namespace log = tolvarine_core::base::log;
using tolvarine_core::fail;
using tolvarine_core::base::Json;
using tolvarine_core::base::ObjectReader;

// A peer's row is its total for the day, not an increment: taken as it is, but only when it is
// newer than what is stored. `dirty` stays as it is: foreign rows are never reported.
constexpr const char* kPeerRow =
    "INSERT INTO usage_daily\n"
    "(device_id, day, category, transport, direction, bytes, count, is_own, dirty, reported_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, ?8)\n"
    "ON CONFLICT(device_id, day, category, transport, direction) DO UPDATE SET\n"
    "bytes = excluded.bytes,\n"
    "count = excluded.count,\n"
    "is_own = 0,\n"
    "reported_at = excluded.reported_at\n"
    "WHERE excluded.reported_at > usage_daily.reported_at";

constexpr auto kColumnMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Beyond the signed column a value would be stored negative: every later total of its key
// would then be wrong, and an old `reported_at` would let any replay replace the row.
bool fits_columns(const UsageRow& row) {
  return row.bytes <= kColumnMax && row.count <= kColumnMax && row.reported_at <= kColumnMax;
}

// What one device can move in a day: a 10 Gb/s link busy all day is 1.08e14 bytes, and
// 2^32 items is 50,000 a second. A peer's row claiming more is held at these, so that no peer
// can make the sums of everyone's usage meaningless.
constexpr std::uint64_t kPeerDayBytesMax = std::uint64_t{1} << 47;
constexpr std::uint64_t kPeerDayCountMax = std::uint64_t{1} << 32;

// A peer's clock may run ahead of ours, but not by more than a day.
constexpr std::uint64_t kPeerClockLeadMax = 86'400;

UsageRow within_a_day(UsageRow row, std::uint64_t now_secs) {
  row.bytes = std::min(row.bytes, kPeerDayBytesMax);
  row.count = std::min(row.count, kPeerDayCountMax);
  row.reported_at = std::min(row.reported_at, now_secs + kPeerClockLeadMax);
  return row;
}

Result<void> store_peer_row(db::Statement& s, const UsageRow& row) {
  TVR_TRY_VOID(s.bind_text(1, row.device_id));
  TVR_TRY_VOID(s.bind_int(2, row.day));
  TVR_TRY_VOID(s.bind_text(3, row.category));
  TVR_TRY_VOID(s.bind_text(4, row.transport));
  TVR_TRY_VOID(s.bind_text(5, row.direction));
  TVR_TRY_VOID(s.bind_int(6, static_cast<std::int64_t>(row.bytes)));
  TVR_TRY_VOID(s.bind_int(7, static_cast<std::int64_t>(row.count)));
  TVR_TRY_VOID(s.bind_int(8, static_cast<std::int64_t>(row.reported_at)));
  return s.run();
}

Result<UsageRow> row_from(const Json& value, std::size_t index) {
  TVR_TRY(const ObjectReader r,
          ObjectReader::of(value, tolvarine_core::base::json_path_index("$", index)));
  UsageRow row;
  TVR_TRY(row.device_id, r.string("device_id"));
  TVR_TRY(row.day, r.i64("day"));
  TVR_TRY(row.category, r.string("category"));
  TVR_TRY(row.transport, r.string("transport"));
  TVR_TRY(row.direction, r.string("direction"));
  TVR_TRY(row.bytes, r.u64("bytes"));
  TVR_TRY(row.count, r.u64("count"));
  TVR_TRY(row.reported_at, r.u64("reported_at"));
  return row;
}

}  // namespace

Result<std::string> rows_to_json(const std::vector<UsageRow>& rows) {
  Json out = Json::array();
  for (const UsageRow& row : rows) {
    Json j = Json::object();
    j["device_id"] = row.device_id;
    j["day"] = row.day;
    j["category"] = row.category;
    j["transport"] = row.transport;
    j["direction"] = row.direction;
    j["bytes"] = row.bytes;
    j["count"] = row.count;
    j["reported_at"] = row.reported_at;
    out.push_back(std::move(j));
  }
  return tolvarine_core::base::dump_json(out);
}

Result<std::vector<UsageRow>> parse_rows(std::string_view payload) {
  tolvarine_core::base::StrictJsonOptions options;
  // Unknown keys are skipped unjudged; a repeated key is refused wherever it stands.
  options.defer_number_faults = true;
  options.max_bytes = kMaxPayloadBytes;
  TVR_TRY(const Json root, tolvarine_core::base::parse_strict(payload, options));
  if (!root.is_array()) return fail(Error::json("$: expected an array"));
  std::vector<UsageRow> rows;
  rows.reserve(root.size());
  for (std::size_t i = 0; i < root.size(); ++i) {
    TVR_TRY(UsageRow row, row_from(root[i], i));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> own_rows_json(Recorder& recorder, std::uint64_t days_back) {
  const std::int64_t first_day = day_number_back(recorder.now_secs(), days_back);
  const std::string id = recorder.device_id();
  auto rows =
      recorder.store().with([&](UsageStore& store) { return store.own_rows(id, first_day); });
  // An empty window sends nothing; a failure only means nothing is sent this time.
  if (!rows || rows->empty()) return std::nullopt;
  auto payload = rows_to_json(*rows);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

void apply_peer_rows(Recorder& recorder, std::string_view sender,
                     const std::vector<UsageRow>& rows) {
  if (rows.size() > kMaxPeerRows) return;
  const std::string own = recorder.device_id();
  const std::uint64_t now = recorder.now_secs();
  recorder.store().with([&](UsageStore& store) {
    if (store.is_disabled()) return;
    // The store's lock is held throughout, and every recording waits on it: one sync to disk
    // for the whole batch rather than one per row. Without a transaction the rows still go in.
    auto batch = store.begin();
    for (const UsageRow& row : rows) {
      if (row.device_id == own || row.device_id != sender || !fits_columns(row)) continue;
      auto st = store.statement(kPeerRow);
      if (!st) break;
      // A row that fails is left out; the next one is still tried.
      static_cast<void>(store_peer_row(**st, within_a_day(row, now)));
      (*st)->reset();
    }
    if (batch) static_cast<void>(batch->commit());
  });
}

void accept_peer_payload(Recorder& recorder, std::string_view sender, std::string_view payload) {
  auto rows = parse_rows(payload);
  if (!rows) {
    log::log(kBadPayloadLine);
    return;
  }
  apply_peer_rows(recorder, sender, *rows);
}

void accept_peer_payload(Recorder& recorder, std::string_view sender,
                         std::span<const std::uint8_t> payload) {
  accept_peer_payload(
      recorder, sender,
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace tolvarine_desktop::usage
