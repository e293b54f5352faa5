// Text compared without regard to case across all of Unicode, in searches SQLite runs: its own
// LOWER() and LIKE fold ASCII only. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "db/database.hpp"

namespace tolvarine_desktop::db {

// The full Unicode lower-case mapping of UTF-8 `text` (root locale, so "İ" and final sigma
// follow the standard, not a language); ill-formed bytes pass through.
std::string lower_full(std::string_view text);

// `lower_full` as the SQL function "unicode_lower" of `db`.
Result<void> add_unicode_lower(Database& db);

}  // namespace tolvarine_desktop::db
