// What the supervisor does once at start-up: the newest history rows back into the list, each
// resume record and outbox entry as the transfer it stands for, and every row that claims to
// run with nothing behind it marked failed, so that nothing reads "sending" for ever after a
// crash. Runs on the supervisor's thread; never fails (what cannot be read is logged or passed
// over).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "filesend/resume_store.hpp"
#include "transfers/outbox.hpp"
#include "transfers/transfer_list.hpp"

namespace tolvarine_desktop::transfers {

inline constexpr std::int64_t kRowsReadAtStart = 200;
inline constexpr std::string_view kInterruptedByRestart = "interrupted by restart";

// The record of a waiting send: its first file's name ("{} (+{} more)" with several).
FilesendTransfer outbox_row(const OutboxEntry& entry, std::string_view status,
                            std::uint64_t now_ms);

// Deletes the id's records (and a receive's partial file); true when one existed.
bool cleanup_dead_resume_state(tolvarine_core::filesend::ResumeStore& store,
                               std::string_view transfer_id);

void supervisor_startup_load(TransferList& list, const std::optional<std::filesystem::path>& db,
                             tolvarine_core::filesend::ResumeStore* resume,
                             const std::optional<OutboxStore>& outbox, std::uint64_t now_ms,
                             const TransferList::LogLine& log);

}  // namespace tolvarine_desktop::transfers
