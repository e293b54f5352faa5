// Watermark files come from the shared medium. The first input byte picks what the rest is:
//   even: a whole file, read under a fixed key (framing and MAC checks);
//   odd:  a payload, signed here so that the JSON reader behind the MAC is reached too; whatever
//         it accepts must build again and read back to the same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "foundation/watermark.hpp"

namespace wm = tolvarine_core::watermark;
namespace crypto = tolvarine_core::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const crypto::Key key{std::array<std::uint8_t, crypto::kKeyLen>{1, 2, 3}};
  const std::span<const std::uint8_t> rest(data + 1, size - 1);

  if ((data[0] & 1) == 0) {
    auto read = wm::verify_and_parse(key, rest);
    if (!read && read.error().code() != tolvarine_core::Case::MalformedWatermark &&
        read.error().code() != tolvarine_core::Case::AuthFailed) {
      std::abort();
    }
    return 0;
  }

  const crypto::Digest mac = wm::watermark_mac_ctx(key, rest).finish();
  std::vector<std::uint8_t> file(rest.begin(), rest.end());
  file.push_back('\n');
  file.insert(file.end(), mac.begin(), mac.end());
  auto read = wm::verify_and_parse(key, file);
  if (!read) return 0;

  auto rebuilt = wm::build(key, read->device_id, read->watermark, read->recent, read->updated_ms,
                           read->vault_pub);
  if (!rebuilt) std::abort();  // a payload we accepted must be writable
  auto again = wm::verify_and_parse(key, *rebuilt);
  wm::WatermarkPayload expected = *read;
  wm::bound_recent_map(expected.recent, wm::kRecentLimit);
  if (!again || !(*again == expected)) std::abort();
  return 0;
}
