// The strict reader takes outside input (clip headers, vault files, watermarks): it must never
// crash, and whatever it accepts must read back to the same value once written.
// The first byte picks the options; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strict_json.hpp"

namespace {

using tolvarine_core::base::dump_json;
using tolvarine_core::base::Json;
using tolvarine_core::base::ObjectReader;
using tolvarine_core::base::parse_strict;
using tolvarine_core::base::StrictJsonOptions;

void require(bool ok) {
  if (!ok) std::abort();
}

// Every message names its place, deferred faults included.
template <class T>
void require_clean(const tolvarine_core::Result<T>& r) {
  require(r || (!r.error().text().empty() && r.error().text()[0] == '$'));
}

// The getters must fail cleanly on whatever type they meet.
void read_fields(const Json& value) {
  auto reader = ObjectReader::of(value);
  if (!reader) return;
  for (const auto& item : value.items()) {
    const std::string& k = item.key();
    require_clean(reader->u8(k));
    require_clean(reader->u16(k));
    require_clean(reader->u32(k));
    require_clean(reader->u64(k));
    require_clean(reader->i64(k));
    require_clean(reader->boolean(k));
    require_clean(reader->string(k));
    require_clean(reader->array(k));
    require_clean(reader->opt_u64(k));
    require_clean(reader->opt_string(k));
    if (auto inner = reader->object(k)) require_clean(inner->only_keys({"a", "b"}));
  }
  require_clean(reader->only_keys({"version", "devices"}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  StrictJsonOptions options;
  options.allow_duplicate_keys = (data[0] & 1) != 0;
  options.allow_fractions = (data[0] & 2) != 0;
  options.defer_number_faults = (data[0] & 4) != 0;
  options.defer_duplicate_keys = (data[0] & 8) != 0;
  options.max_depth = 1 + (data[0] >> 4);  // 1 to 16
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto parsed = parse_strict(text, options);
  if (!parsed) {
    // Messages end up in logs and JSON records: never empty, always writable.
    const std::string& message = parsed.error().text();
    require(!message.empty() && message[0] == '$');
    require(dump_json(Json(message)).has_value());
  } else {
    read_fields(*parsed);
  }

  // Deferring only moves refusals to the getters: whatever the strict parse takes, the deferring
  // one takes as the same value, and what it refuses, the strict one refuses too.
  StrictJsonOptions strict = options;
  strict.defer_number_faults = strict.defer_duplicate_keys = false;
  auto strict_parsed = parse_strict(text, strict);
  require(!strict_parsed || (parsed && *parsed == *strict_parsed));
  require(parsed || !strict_parsed);
  if (!strict_parsed) return 0;  // deferred faults have no JSON text to round-trip

  StrictJsonOptions reread = options;
  reread.max_bytes = std::size_t{1} << 30;  // writing may lengthen numbers
  for (const int indent : {-1, 2}) {
    auto written = dump_json(*parsed, indent);
    require(written.has_value());
    auto again = parse_strict(*written, reread);
    require(again.has_value());
    require(*again == *parsed);
  }
  return 0;
}
