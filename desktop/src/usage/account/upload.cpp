#include "usage/account/upload.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "account/client.hpp"
#include "account_link/service.hpp"
#include "base/log.hpp"
#include "settings/settings_store.hpp"

namespace tolvarine_desktop::usage {
namespace {

namespace account = tolvarine_core::account;
namespace log = tolvarine_core::base::log;

// A row is reported only as it was read: an event recorded into it since, in a later second or
// in the same one, has changed its time or its count, and keeps it for the next upload.
constexpr const char* kMarkPushed =
    "UPDATE usage_daily SET dirty = 0\n"
    "WHERE device_id = ?1 AND day = ?2 AND category = ?3\n"
    "AND transport = ?4 AND direction = ?5\n"
    "AND reported_at <= ?6 AND count = ?7";

Result<void> mark_pushed(db::Statement& st, std::string_view device_id, const UsageRow& row) {
  TVR_TRY_VOID(st.bind_text(1, device_id));
  TVR_TRY_VOID(st.bind_int(2, row.day));
  TVR_TRY_VOID(st.bind_text(3, row.category));
  TVR_TRY_VOID(st.bind_text(4, row.transport));
  TVR_TRY_VOID(st.bind_text(5, row.direction));
  TVR_TRY_VOID(st.bind_int(6, static_cast<std::int64_t>(row.reported_at)));
  TVR_TRY_VOID(st.bind_int(7, static_cast<std::int64_t>(row.count)));
  return st.run();
}

// Marks the chunk's rows up to the first that fails, which is returned.
Result<void> mark_chunk(UsageStore& store, std::string_view device_id,
                        std::span<const UsageRow> chunk) {
  // One sync to disk for the chunk; without a transaction the rows are still marked.
  auto batch = store.begin();
  Result<void> marked;
  for (const UsageRow& row : chunk) {
    auto st = store.statement(kMarkPushed);
    if (!st) {
      marked = tolvarine_core::fail(st.error());
      break;
    }
    marked = mark_pushed(**st, device_id, row);
    (*st)->reset();
    if (!marked) break;
  }
  if (!batch) return marked;
  auto committed = batch->commit();
  return marked ? committed : marked;
}

}  // namespace

account::UsageReportRow usage_row_to_report(const UsageRow& row) {
  return account::UsageReportRow{.day = row.day,
                                 .category = row.category,
                                 .transport = row.transport,
                                 .direction = row.direction,
                                 .bytes = row.bytes,
                                 .count = row.count,
                                 .reported_at = row.reported_at};
}

void push_usage_if_linked(account_link::AccountService& account, settings::SettingsStore& settings,
                          Recorder& usage) {
  auto creds = account.credentials(settings);
  if (!creds) return;
  const std::string device_id = settings.snapshot()->device_id;
  auto rows = usage.store().with([&](UsageStore& store) { return store.dirty_rows(device_id); });
  if (!rows) {
    log::log(kReadDirtyFailedLine);
    return;
  }
  if (rows->empty()) return;
  auto client = account.client(creds->base);
  if (!client) {
    log::log(kPushFailedLine);
    return;
  }
  const std::span<const UsageRow> all(*rows);
  for (std::size_t at = 0; at < all.size(); at += kReportChunk) {
    const auto chunk = all.subspan(at, std::min(kReportChunk, all.size() - at));
    std::vector<account::UsageReportRow> report;
    report.reserve(chunk.size());
    for (const UsageRow& row : chunk) report.push_back(usage_row_to_report(row));
    if (auto sent = client->usage_report(creds->token.view(), report); !sent) {
      log::log(kPushFailedLine);
      return;
    }
    const auto marked = usage.store().with([&](UsageStore& store) -> Result<void> {
      if (store.is_disabled()) return {};
      return mark_chunk(store, device_id, chunk);
    });
    if (!marked) log::log(kMarkFailedLine);
  }
}

}  // namespace tolvarine_desktop::usage
