// An offer file comes out of the shared folder, written by anyone who can write there: every
// byte string must decode or fail with one of the offer's own errors, a header line that reads
// must write and read back to itself, and a decoded offer's name is always UTF-8.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "filesend/folder_offer.hpp"

namespace {

using namespace tolvarine_core;
using namespace tolvarine_core::filesend;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const auto nl = std::find(file.begin(), file.end(), std::uint8_t{'\n'});
  const std::string_view line(reinterpret_cast<const char*>(data),
                              static_cast<std::size_t>(nl - file.begin()));
  if (auto h = FolderOfferHeader::parse(line)) {
    auto encoded = h->encode();
    if (encoded) {
      auto again = FolderOfferHeader::parse(*encoded);
      require(again && *again == *h);
    }
  }
  static const crypto::Key vault(std::array<std::uint8_t, 32>{7});
  auto offer = decode_folder_offer(vault, file);
  if (!offer) {
    const Case c = offer.error().code();
    require(c == Case::MalformedClip || c == Case::Json || c == Case::UnsupportedVersion ||
            c == Case::TooLarge || c == Case::Base64 || c == Case::MalformedKey ||
            c == Case::Decrypt);
    return 0;
  }
  require(base::is_valid_utf8(offer->name));
  require(offer->size <= kFolderOfferPayloadMax);
  return 0;
}
