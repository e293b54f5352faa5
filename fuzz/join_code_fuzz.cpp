// Join codes are pasted by users from anywhere: decoding must fail cleanly on any text, and a
// code that decodes must encode back to a code that decodes to the same bundle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vault/join.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvarine_core::join;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bundle = decode(text);
  if (!bundle) {
    if (bundle.error().code() != tolvarine_core::Case::MalformedJoinBundle) std::abort();
    return 0;
  }
  auto again = decode(bundle->encode());
  if (!again || !(*again == *bundle)) std::abort();
  if (!(from_vault_file(bundle->to_vault_file()) == *bundle)) std::abort();
  return 0;
}
