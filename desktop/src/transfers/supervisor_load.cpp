/*
 * Rebuilds the list of transfers after a restart from three sources in turn: saved rows, resume
 * records of cut transfers, and the outbox. Later sources are laid over earlier ones, so a saved
 * row gives way to what the record or entry says. The ids gathered from the last two then decide
 * which active rows have nothing behind them and are ended as errors. The row builder for waiting
 * sends and the clean-up of resume state serve the supervisor's tick as well.
 */
#include "transfers/supervisor_load.hpp"

#include <fmt/format.h>

#include <set>
#include <string>

#include "base/utf8.hpp"
#include "transfers/engine_setup.hpp"
#include "transfers/supervisor_rules.hpp"
#include "transfers/transfers_store.hpp"

namespace tolvarine_desktop::transfers {
namespace {

namespace filesend = tolvarine_core::filesend;

FilesendTransfer interrupted_row(std::string id, std::string_view direction, std::string peer,
                                 std::optional<std::string> filename, std::uint64_t now_ms) {
  FilesendTransfer t;
  t.transfer_id = std::move(id);
  t.direction = std::string(direction);
  t.peer_email = std::move(peer);
  t.filename = std::move(filename);
  t.status = std::string(kInterrupted);
  t.transport = "relay";
  t.updated_at = now_ms;
  return t;
}

}  // namespace

FilesendTransfer outbox_row(const OutboxEntry& entry, std::string_view status,
                            std::uint64_t now_ms) {
  FilesendTransfer t;
  t.transfer_id = entry.id;
  t.direction = std::string(kSend);
  t.peer_email = entry.to_email;
  if (!entry.paths.empty()) {
    const auto first = file_name_of(entry.paths.front()).value_or(entry.paths.front());
    t.filename = entry.paths.size() == 1
                     ? first
                     : fmt::format("{} (+{} more)", first, entry.paths.size() - 1);
  }
  t.status = std::string(status);
  t.updated_at = now_ms;
  return t;
}

// Looks for both kinds of record, since the caller need not know the direction. The answer says
// whether a record was found, not whether removing it worked.
bool cleanup_dead_resume_state(filesend::ResumeStore& store, std::string_view transfer_id) {
  bool existed = false;
  if (auto sender = store.load_sender(transfer_id); sender && *sender) {
    existed = true;
    static_cast<void>(store.remove(transfer_id, filesend::ResumeKind::Send));
  }
  if (auto receiver = store.load_receiver(transfer_id); receiver && *receiver) {
    existed = true;
    std::error_code ec;
    // The partial file goes first because its path is known only from the record. An error, such
    // as the file being gone already, is ignored.
    std::filesystem::remove((*receiver)->temp_path, ec);
    static_cast<void>(store.remove(transfer_id, filesend::ResumeKind::Receive));
  }
  return existed;
}

void supervisor_startup_load(TransferList& list, const std::optional<std::filesystem::path>& db,
                             filesend::ResumeStore* resume,
                             const std::optional<OutboxStore>& outbox, std::uint64_t now_ms,
                             const TransferList::LogLine& log) {
  std::optional<TransfersStore> store;
  if (db) {
    // A database that cannot be opened does not stop the start: the rows are then built from
    // resume records and the outbox alone.
    if (auto opened = TransfersStore::open(*db)) store.emplace(std::move(*opened));
  }
  if (store) {
    auto rows = store->list(std::nullopt, kRowsReadAtStart, 0);
    if (rows) {
      list.load(*rows);
    } else {
      log(fmt::format("transfers_store: startup hydrate failed: {}", rows.error().user_message()));
    }
  }

  std::set<std::string, std::less<>> backed;
  if (resume != nullptr) {
    auto entries = resume->list();
    for (const auto& entry : entries ? *entries : std::vector<filesend::ResumeEntry>{}) {
      const std::string& id = entry.transfer_id;
      const auto kind = entry.kind;
      if (store) {
        // A record whose transfer ended for good is of no use to anyone.
        auto row = store->get(id);
        // Asked of the database by id and not of the loaded list, which holds at most
        // `kRowsReadAtStart` rows and may lack an older one.
        if (row && *row && !is_active((*row)->state)) {
          static_cast<void>(resume->remove(id, kind));
          continue;
        }
      }
      backed.insert(id);
      if (kind == filesend::ResumeKind::Send) {
        auto record = resume->load_sender(id);
        // Without a readable record there is no peer or file to show and nothing to carry on from,
        // so it is dropped and no row is made.
        if (!record || !*record) {
          static_cast<void>(resume->remove(id, kind));
          continue;
        }
        list.upsert(interrupted_row(id, kSend, (*record)->to_email,
                                    file_name_of((*record)->file_path), now_ms));
      } else {
        auto record = resume->load_receiver(id);
        if (!record || !*record) {
          static_cast<void>(resume->remove(id, kind));
          continue;
        }
        list.upsert(interrupted_row(id, kReceive, (*record)->from_email, std::nullopt, now_ms));
      }
    }
  }

  std::set<std::string, std::less<>> queued;
  if (outbox) {
    auto entries = outbox->load_all();
    for (const OutboxEntry& entry : entries ? *entries : std::vector<OutboxEntry>{}) {
      queued.insert(entry.id);
      // An expired entry is only shown as such; it stays in the outbox and still counts as backing
      // its row.
      const bool expired = older_than(entry.queued_at_ms, now_ms, kOutboxEntryLifeMs);
      list.upsert(outbox_row(entry, expired ? kExpired : kQueued, now_ms));
    }
  }

  // Must come last, when both sets are full; any earlier, and rows that a record or entry does
  // back would be ended as errors.
  for (const std::string& id : phantom_active_ids(list.statuses(), backed, queued)) {
    log(fmt::format(
        "transfers_store: downgrading phantom active row {} (no resume/outbox backing it after "
        "restart)",
        id));
    list.mark_error(id, kError, std::string(kInterruptedByRestart));
  }
}

}  // namespace tolvarine_desktop::transfers
