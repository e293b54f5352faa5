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

// The getters must fail cleanly on whatever type they meet.
void read_fields(const Json& value) {
  auto reader = ObjectReader::of(value);
  if (!reader) return;
  for (const auto& item : value.items()) {
    const std::string& k = item.key();
    (void)reader->u8(k);
    (void)reader->u16(k);
    (void)reader->u32(k);
    (void)reader->u64(k);
    (void)reader->i64(k);
    (void)reader->boolean(k);
    (void)reader->string(k);
    (void)reader->array(k);
    (void)reader->opt_u64(k);
    (void)reader->opt_string(k);
    if (auto inner = reader->object(k)) (void)inner->only_keys({"a", "b"});
  }
  (void)reader->only_keys({"version", "devices"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  StrictJsonOptions options;
  options.allow_duplicate_keys = (data[0] & 1) != 0;
  options.allow_fractions = (data[0] & 2) != 0;
  options.max_depth = 1 + (data[0] >> 2);  // 1 to 64
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto parsed = parse_strict(text, options);
  if (!parsed) {
    // Messages end up in logs and JSON records: never empty, always writable.
    require(!parsed.error().empty() && parsed.error()[0] == '$');
    require(dump_json(Json(parsed.error())).has_value());
    return 0;
  }
  read_fields(*parsed);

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
