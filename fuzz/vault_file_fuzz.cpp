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
  // The probe agrees with the readers it stands for.
  const VaultBytesKind probe = probe_vault_bytes(bytes);
  auto version = read_version(bytes);
  if (probe.kind == VaultBytesKind::Kind::Legacy) {
    if (!version || *version != kFormatV2 || !read_vault_v2(bytes)) std::abort();
  }
  if (version && *version != kFormatV2) {
    if (!(probe == VaultBytesKind{VaultBytesKind::Kind::OtherVersion, *version})) std::abort();
  }
  if (auto legacy = read_vault_v2(bytes)) {
    const std::string text = write_vault(*legacy);
    auto again = read_vault_v2(text);
    if (!again || !(*again == *legacy) || write_vault(*again) != text) std::abort();
  }
  if (auto vault = parse_vault_v3_bytes(bytes)) {
    if (!(probe == VaultBytesKind{VaultBytesKind::Kind::OtherVersion, kFormatV3})) std::abort();
    const std::string text = write_vault(*vault);
    auto again = parse_vault_v3_bytes(text);
    if (!again || !(*again == *vault) || write_vault(*again) != text) std::abort();
  }
  return 0;
}
