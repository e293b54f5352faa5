// File payloads come out of clips from other devices and from browser uploads. Decoding must
// fail cleanly or split completely, and what splits must encode back to the same bytes when the
// sender wrote it canonically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "foundation/file_payload.hpp"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace format = tolvarine_core::format;
  const std::span<const std::uint8_t> payload(data, size);

  if (auto single = format::decode_file_payload(payload)) {
    require(single->body.data() + single->body.size() == data + size);
    auto again = format::encode_file_payload(single->meta.name, single->meta.mime, single->body);
    require(again.has_value());
    auto back = format::decode_file_payload(*again);
    require(back && back->meta == single->meta && back->body.size() == single->body.size());
  }

  auto files = format::decode_files_payload(payload);
  if (!files) return 0;
  std::vector<std::pair<format::FileEntry, std::span<const std::uint8_t>>> entries;
  std::size_t total = 0;
  for (const auto& [entry, bytes] : *files) {
    require(entry.size == bytes.size());
    total += bytes.size();
    entries.emplace_back(entry, bytes);
  }
  require(total <= size);
  auto again = format::encode_files_payload(entries);
  require(again.has_value());
  auto back = format::decode_files_payload(*again);
  require(back && back->size() == files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    require((*back)[i].first == (*files)[i].first && (*back)[i].second == (*files)[i].second);
  }
  return 0;
}
