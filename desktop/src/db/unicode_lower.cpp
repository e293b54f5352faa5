/*
 * Lower-cases UTF-8 text and offers that to a connection as an SQL function. Pure ASCII takes a
 * short path without ICU; when ICU fails or the text is over the size limit, it comes back
 * unchanged.
 */
#include "db/unicode_lower.hpp"

#include <unicode/ucasemap.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace tolvarine_desktop::db {

std::string lower_full(std::string_view text) {
  bool ascii = true;
  for (const unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
  }
  // ICU counts in int32_t; anything near that is no text a user searches.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
    return std::string(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status) || !map) return std::string(text);
  // Lower-casing can lengthen text: "İ" grows from 2 bytes to 3. The buffer allows half as much
  // again plus 4, here 7 bytes.
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const std::int32_t n =
        ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                             text.data(), static_cast<std::int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // On overflow ICU returns the length it needs, so the second attempt has room.
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status) || n < 0) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

Result<void> add_unicode_lower(Database& db) {
  return db.define_text_function("unicode_lower", lower_full);
}

}  // namespace tolvarine_desktop::db
