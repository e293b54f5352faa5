#include "usage/recorder.hpp"

#include <limits>
#include <utility>

namespace tolvarine_desktop::usage {

namespace {

// The first event of a key makes its row with count 1; every further one adds its bytes and 1,
// and marks the row own and unreported again.
constexpr const char* kRecord =
    "INSERT INTO usage_daily\n"
    "(device_id, day, category, transport, direction, bytes, count, is_own, dirty, reported_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 1, 1, ?7)\n"
    "ON CONFLICT(device_id, day, category, transport, direction) DO UPDATE SET\n"
    "bytes = bytes + excluded.bytes,\n"
    "count = count + 1,\n"
    "is_own = 1,\n"
    "dirty = 1,\n"
    "reported_at = excluded.reported_at";

// The column is signed: a count beyond it would wrap to a negative total.
std::int64_t as_column(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

Result<void> count_event(db::Statement& s, std::string_view id, std::uint64_t now,
                         std::string_view category, std::string_view transport,
                         std::string_view direction, std::uint64_t bytes) {
  TVR_TRY_VOID(s.bind_text(1, id));
  TVR_TRY_VOID(s.bind_int(2, day_number(now)));
  TVR_TRY_VOID(s.bind_text(3, category));
  TVR_TRY_VOID(s.bind_text(4, transport));
  TVR_TRY_VOID(s.bind_text(5, direction));
  TVR_TRY_VOID(s.bind_int(6, as_column(bytes)));
  TVR_TRY_VOID(s.bind_int(7, as_column(now)));
  return s.run();
}

}  // namespace

Recorder::Recorder(std::shared_ptr<SharedUsageStore> store, std::string device_id,
                   tolvarine_core::base::Clock& clock)
    : store_(std::move(store)), clock_(clock), device_id_(std::move(device_id)) {}

void Recorder::record(std::string_view category, std::string_view transport,
                      std::string_view direction, std::uint64_t bytes) {
  const std::uint64_t now = now_secs();
  const std::string id = device_id();
  store_->with([&](UsageStore& store) {
    if (store.is_disabled()) return;
    auto st = store.statement(kRecord);
    if (!st) return;
    // Any failure leaves the event uncounted; the caller never hears of it.
    static_cast<void>(count_event(**st, id, now, category, transport, direction, bytes));
    (*st)->reset();
  });
}

void Recorder::reset_device_id(std::string device_id) {
  std::lock_guard lock(id_lock_);
  device_id_ = std::move(device_id);
}

std::string Recorder::device_id() const {
  std::lock_guard lock(id_lock_);
  return device_id_;
}

}  // namespace tolvarine_desktop::usage
