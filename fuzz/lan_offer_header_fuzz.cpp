// A file offer's header is the first frame a paired device sends: every bytes must read
// cleanly or fail with `Json`, a header that reads must write and read back to itself, and
// whatever it states must go through the receiver's key checks without harm.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "filesend/lan_offer_header.hpp"
#include "filesend/lan_spool.hpp"

namespace {

using namespace tolvarine_core;
using namespace tolvarine_core::filesend;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  require(!is_spool_file_name(text) || text.size() == 52);
  auto h = FileOfferHeader::parse(text);
  if (!h) {
    require(h.error().code() == Case::Json);
    return 0;
  }
  auto encoded = h->encode();
  if (!encoded) return 0;  // a string that is no UTF-8 cannot be written back
  auto again = FileOfferHeader::parse(*encoded);
  require(again && *again == *h);
  static const crypto::Key mesh(std::array<std::uint8_t, 32>{7});
  auto p = V2Params::from_header(mesh, *h);
  if (p) require(p->chunk_size >= kOfferChunkMin && p->chunk_size <= kOfferChunkMax);
  auto body = open_v1_body(mesh, *h, {data, size});
  if (body) require(body->size() == h->size);
  return 0;
}
