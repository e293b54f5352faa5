// The vault file comes from a shared folder or server anyone with access can write: every
// reader must refuse bad bytes cleanly, and what it accepts must survive a rewrite unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vault/vault_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvarine_core::vault;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)probe_vault_bytes(bytes);
  if (auto legacy = read_vault_v2(bytes)) {
    const std::string text = write_vault(*legacy);
    auto again = read_vault_v2(text);
    if (!again || !(*again == *legacy) || write_vault(*again) != text) std::abort();
  }
  if (auto vault = parse_vault_v3_bytes(bytes)) {
    const std::string text = write_vault(*vault);
    auto again = parse_vault_v3_bytes(text);
    if (!again || !(*again == *vault) || write_vault(*again) != text) std::abort();
  }
  return 0;
}
