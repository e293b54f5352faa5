// A resumable copy's ledger lies beside the user's files, where anything may have written it.
// Reading never fails loudly and never trusts a size from the text: it is a ledger or none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foldersync/copy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ledger = tolvarine_core::foldersync::parse_ledger(text);
  if (ledger && ledger->hashes.size() > size) __builtin_trap();
  return 0;
}
