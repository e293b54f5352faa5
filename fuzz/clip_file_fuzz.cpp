// Clip files arrive from the shared folder, WebDAV and peers. Whatever the bytes, reading the
// header, classifying the name and opening must fail cleanly; a header that parses must agree
// with itself everywhere. The first byte picks what is fuzzed:
//   even: the input is a whole clip file, opened with a fixed key set (epochs 0..3);
//   odd:  the input is a payload, sealed and opened again, which must give it back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"
#include "foundation/format.hpp"

namespace {

using namespace tolvarine_core;

void require(bool ok) {
  if (!ok) std::abort();
}

crypto::Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, crypto::kKeyLen> bytes{};
  bytes.fill(fill);
  return crypto::Key(bytes);
}

const crypto::VaultKeys& keys() {
  static const crypto::VaultKeys k = [] {
    crypto::VaultKeys ks{key_of(3), 3, {}};
    for (std::uint8_t e = 0; e < 3; ++e) ks.history.emplace_back(e, key_of(e));
    return ks;
  }();
  return k;
}

void fuzz_file(std::span<const std::uint8_t> file) {
  auto parsed = format::parse_header(file);
  auto opened = format::decode_clip_with_keys(keys(), file);
  if (!parsed) {
    require(!opened);
    require(opened.error() == parsed.error());
  }
  if (!parsed) {
    require(format::classify_stored_clip("1-0a1b2c3d-0000.tvr", file) ==
            format::NameBinding::Unreadable);
  } else if (device::is_valid_device_id(parsed->header.device_id)) {
    const format::ClipName own{parsed->header.created_at, parsed->header.device_id, "0000"};
    require(format::classify_stored_clip(own.to_filename(), file) == format::NameBinding::Bound);
  }
  auto resealed = format::reseal_clip_to_current_epoch(keys(), file, base::system_random());
  if (resealed && *resealed) {
    auto again = format::decode_clip_with_keys(keys(), **resealed);
    require(again && opened);
    require(again->plaintext.view() == opened->plaintext.view());
    require(again->header.clip_id == opened->header.clip_id);
  }
}

void fuzz_payload(std::span<const std::uint8_t> payload) {
  const std::uint32_t epoch = payload.empty() ? 0 : payload[0] % 5;  // 4 is not held
  const crypto::Key& key = epoch < 3 ? keys().history[epoch].second : keys().current;
  auto file =
      format::encode_clip_with_seq_at_epoch(key, "0a1b2c3d", 1700000000000, 1, "text/plain",
                                            payload, epoch % 2 == 1, epoch, base::system_random());
  require(file.has_value());
  auto opened = format::decode_clip_with_keys(keys(), *file);
  if (epoch == 4) {
    require(!opened && opened.error().code() == Case::UnknownKeyEpoch);
    return;
  }
  require(opened &&
          opened->plaintext.view() ==
              std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  require(format::classify_stored_clip("1700000000000-0a1b2c3d-abcd.tvr", *file) ==
          format::NameBinding::Bound);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    fuzz_file(rest);
  } else {
    fuzz_payload(rest);
  }
  return 0;
}
