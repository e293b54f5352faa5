// The transfers the window shows: at most kLiveTransfersMax records in the order they came,
// each change written through to transfers.db so the history outlives the process. A running
// transfer is never pushed out of the list, and a change of state for one the list no longer
// holds still reaches its row. Progress is written at most once a second per transfer; the
// record in memory always has the newest figures. Any thread; the list lock is held for the
// short table work and the state-change writes, never across network I/O. A write that fails
// is logged and the list keeps the change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "transfers/outbox.hpp"
#include "transfers/transfer.hpp"

namespace tolvarine_desktop::transfers {

inline constexpr std::size_t kLiveTransfersMax = 200;
inline constexpr std::uint64_t kProgressWriteEveryMs = 1'000;

class TransferList {
 public:
  using LogLine = std::function<void(std::string_view)>;
  // `db`: transfers.db, opened afresh for each write (none: the list alone). `outbox`: where
  // the entry of a removed send is deleted.
  TransferList(std::optional<std::filesystem::path> db, std::optional<OutboxStore> outbox,
               const tolvarine_core::base::Clock& clock, LogLine log);

  // Replaces the record of that id in place, or appends it; a full list then lets go of its
  // oldest record that is not active (the database keeps it).
  void upsert(FilesendTransfer record);
  // The new state, now as its time; the error cleared, or set to `error`.
  void mark_status(std::string_view transfer_id, std::string_view status);
  void mark_error(std::string_view transfer_id, std::string_view status,
                  std::optional<std::string> error);
  void update_progress(std::string_view transfer_id, std::uint64_t sent, std::uint64_t total);
  std::optional<std::string> current_status(std::string_view transfer_id) const;
  // Gone from the list, the database and the outbox; a running transfer is not stopped.
  void remove(std::string_view transfer_id);

  std::vector<FilesendTransfer> snapshot() const;
  // (id, direction) of each interrupted record, in list order.
  std::vector<std::pair<std::string, std::string>> interrupted() const;
  // (id, status) of each record, in list order.
  std::vector<std::pair<std::string, std::string>> statuses() const;

  // At start-up: the newest stored rows as the store lists them (newest first) join the list
  // oldest first, skipping ids it holds, so that the oldest are the first to make room.
  void load(const std::vector<TransferRow>& newest_first);
  // Every record in a finished state leaves the list (the database is the caller's).
  void remove_finished();
  // A reset of the device, or a cancel of everything that clears the history: nothing is kept
  // in memory (the database is the caller's).
  void clear();

 private:
  void write_through(const FilesendTransfer& record) const;
  void write_state(std::string_view transfer_id, std::string_view status, std::uint64_t at) const;
  void append_locked(FilesendTransfer record);  // with mu_ held

  std::optional<std::filesystem::path> db_;
  std::optional<OutboxStore> outbox_;
  const tolvarine_core::base::Clock& clock_;
  LogLine log_;

  mutable std::mutex mu_;
  std::vector<FilesendTransfer> list_;
  mutable std::mutex progress_mu_;
  std::map<std::string, std::uint64_t, std::less<>> progress_written_at_;
};

}  // namespace tolvarine_desktop::transfers
