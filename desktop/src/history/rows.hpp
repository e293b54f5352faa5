// Row reading shared by the history's operations: which failures skip a row, which end the
// operation, and the stepping loop. Internal to the history.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/log.hpp"
#include "db/database.hpp"

namespace tolvarine_desktop::history::rows {

using tolvarine_core::Error;
using tolvarine_core::Result;

// SQLite reads a negative LIMIT as "no limit"; a huge unsigned count must not wrap to one.
inline std::int64_t as_i64(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

// Whether every column of a row was read. A value of another storage class (written by
// another program) only means the row is skipped: false. Any other failure ends the operation.
template <class... Cols>
Result<bool> readable(const Cols&... cols) {
  bool all = true;
  std::optional<Error> failure;
  auto look = [&](const auto& col) {
    if (col) return;
    all = false;
    if (!failure && !db::is_wrong_type(col.error())) failure = col.error();
  };
  (look(cols), ...);
  if (failure) return tolvarine_core::fail(std::move(*failure));
  return all;
}

// Steps through every row, handing each to `on_row` (which returns a Result<void>); the
// first failure of either ends the walk.
template <class F>
Result<void> for_each_row(db::Statement& st, F&& on_row) {
  while (true) {
    TVR_TRY(const bool row, st.step());
    if (!row) return {};
    TVR_TRY_VOID(on_row(st));
  }
}

// The trace of a step that failed where the operation goes on.
inline void log_failure(std::string_view what, const Error& e) {
  tolvarine_core::base::log::log("warn: history " + std::string(what) + ": " + e.user_message());
}

}  // namespace tolvarine_desktop::history::rows
