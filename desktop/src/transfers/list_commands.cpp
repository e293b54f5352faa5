/*
 * Answers the transfers view by handing its actions to the shared TransfersService and turning the
 * service's state into JSON. Commands that take transfer ids check them before they touch the
 * service. The history is opened anew for each command that reads or clears it; without it, search
 * and clearing report an error, while the file check answers with an empty object. The search
 * joins both sources: stored rows decide which transfers appear, and the live list supplies the
 * fresher version.
 */
#include "transfers/list_commands.hpp"

#include <limits>
#include <map>
#include <utility>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "filesend/resume_store.hpp"
#include "transfers/transfers_store.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace log = tolvarine_core::base::log;
using tolvarine_core::base::Json;
using tolvarine_core::base::Unexpected;

// Values above the signed maximum are held at 9223372036854775807. A plain cast would turn the
// largest unsigned value into -1, and the query would get a negative limit or offset.
std::int64_t as_sql_int(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

// Having no database and failing to open it look the same to the caller; the reason for a failed
// open is dropped here.
std::optional<TransfersStore> open_history(const TransfersService& service) {
  const auto db = service.history_db();
  if (!db) return std::nullopt;
  auto store = TransfersStore::open(*db);
  if (!store) return std::nullopt;
  return std::move(*store);
}

}  // namespace

std::optional<command::CmdError> refuse_transfer_id(std::string_view context,
                                                    std::string_view transfer_id) {
  if (tolvarine_core::filesend::valid_transfer_id(transfer_id)) return std::nullopt;
  return command::cmd_typed(
      context, tolvarine_core::ErrorKind::Validation,
      "invalid transfer id: expected 1 to 64 letters, digits, \"-\" or \"_\"");
}

command::CmdResult<void> filesend_cancel(TransfersService& service,
                                         const std::string& transfer_id) {
  if (auto refused = refuse_transfer_id("filesend_cancel", transfer_id)) {
    return Unexpected(std::move(*refused));
  }
  service.cancel(transfer_id);
  return {};
}

// A missing flag counts as false, so records are cleared only on an explicit true.
std::uint64_t filesend_cancel_all(TransfersService& service, std::optional<bool> clear_history) {
  return service.cancel_all(clear_history.value_or(false));
}

command::CmdResult<void> filesend_resume_now(TransfersService& service,
                                             const std::string& transfer_id) {
  if (auto refused = refuse_transfer_id("filesend_resume_now", transfer_id)) {
    return Unexpected(std::move(*refused));
  }
  service.resume_now(transfer_id);
  return {};
}

bool filesend_poll_now(TransfersService& service) {
  service.poll_now();
  log::debug("filesend poll: an explicit Retry now was requested");
  return true;
}

Json filesend_offers(TransfersService& service) {
  Json out = Json::array();
  for (const auto& [offer, manifest] : service.offers()) out.push_back(offer_dto(offer, manifest));
  return out;
}

Json filesend_transfers(TransfersService& service) {
  Json out = Json::array();
  for (const FilesendTransfer& t : service.list().snapshot()) out.push_back(t);
  return out;
}

command::CmdResult<Json> transfers_search(TransfersService& service,
                                          std::optional<std::string> query, std::uint64_t limit,
                                          std::uint64_t offset) {
  auto store = open_history(service);
  if (!store) return Unexpected(command::cmd_text(std::string(kHistoryUnavailable)));
  // No query and an empty one stay distinct: the first is passed as nullopt, the second as an
  // empty text. The view points into `query`, which outlives the call.
  auto rows = store->list(query ? std::optional<std::string_view>(*query) : std::nullopt,
                          as_sql_int(limit), as_sql_int(offset));
  if (!rows) return Unexpected(command::cmd_error("transfers_search", rows.error()));
  // A transfer the list still holds is answered as the list has it: its error, its transport
  // and its exact progress are not in the row.
  std::map<std::string, FilesendTransfer, std::less<>> live;
  for (FilesendTransfer& t : service.list().snapshot()) {
    // The id is copied out before the transfer is moved into the map, so the key never comes from
    // a moved-from object.
    std::string id = t.transfer_id;
    live.emplace(std::move(id), std::move(t));
  }
  Json out = Json::array();
  // The rows set the order and the page, so a live transfer with no row on this page is not added.
  for (const TransferRow& row : *rows) {
    const auto at = live.find(row.transfer_id);
    out.push_back(at != live.end() ? at->second : filesend_transfer_from_row(row));
  }
  return out;
}

command::CmdResult<void> transfers_clear_finished(TransfersService& service) {
  auto store = open_history(service);
  if (!store) return Unexpected(command::cmd_text(std::string(kHistoryUnavailable)));
  // The store goes first. If it fails, the command returns with the live list untouched, so the
  // view does not lose records that are still stored.
  if (auto cleared = store->clear_finished(); !cleared) {
    return Unexpected(command::cmd_error("transfers_clear_finished", cleared.error()));
  }
  service.list().remove_finished();
  return {};
}

command::CmdResult<void> transfers_remove(TransfersService& service,
                                          const std::string& transfer_id) {
  if (auto refused = refuse_transfer_id("transfers_remove", transfer_id)) {
    return Unexpected(std::move(*refused));
  }
  service.list().remove(transfer_id);
  return {};
}

command::CmdResult<Json> transfers_file_state(TransfersService& service,
                                              const std::vector<std::string>& ids) {
  // Every id is checked before the history is opened, so one bad id refuses the whole call instead
  // of giving a partial answer.
  for (const std::string& id : ids) {
    if (auto refused = refuse_transfer_id("transfers_file_state", id)) {
      return Unexpected(std::move(*refused));
    }
  }
  Json out = Json::object();
  auto store = open_history(service);
  if (!store) return out;
  std::vector<TransferRow> rows;
  for (const std::string& id : ids) {
    auto row = store->get(id);
    // The outer test is for a failed read, the inner one for an id with no row. Either way the id
    // is left out of the answer instead of being reported as missing.
    if (row && *row) rows.push_back(std::move(**row));
  }
  for (const auto& [id, exists] : stat_paths(rows)) out[id] = exists;
  return out;
}

}  // namespace tolvarine_desktop::transfers
