// What an update host sends before anything is downloaded: the release manifest and the
// minisign signature it carries. The first input byte picks what the rest is:
//   even: a manifest; each platform's signature it accepts is read as well;
//   odd:  a signature file's text, and the same text as the manifest's base64 form.
// Only `Update` failures may come back; a signature that parses keeps its comment exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

namespace update = tolvarine_core::update;
using tolvarine_core::Case;

namespace {

void signature(std::string_view text) {
  auto sig = update::parse_signature(text);
  if (!sig && sig.error().code() != Case::Update) std::abort();
  if (sig && text.find("trusted comment: " + sig->trusted_comment) == std::string_view::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    auto manifest = update::parse_manifest(rest);
    if (!manifest) {
      if (manifest.error().code() != Case::Update) std::abort();
      return 0;
    }
    for (const auto& [target, entry] : manifest->platforms) {
      auto sig = update::parse_signature_base64(entry.signature);
      if (!sig && sig.error().code() != Case::Update) std::abort();
    }
    return 0;
  }
  signature(rest);
  const std::string encoded = tolvarine_core::base::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
  auto sig = update::parse_signature_base64(encoded);
  if (!sig && sig.error().code() != Case::Update) std::abort();
  return 0;
}
