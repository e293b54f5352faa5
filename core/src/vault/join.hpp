// Join codes of legacy passphrase vaults: "tvrjoin1:" and the URL-safe unpadded base64 of the
// compact JSON `JoinBundle` (the format-2 vault file without "v"). A code carries no key; the
// passphrase is checked by unlocking the vault file rebuilt from it. Pure: any thread.
// `decode` fails with `MalformedJoinBundle` and one of three fixed texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_core::join {

inline constexpr std::string_view kPrefix = "tvrjoin1:";

struct JoinBundle {
  std::string vault_id;
  vault::Salt salt{};
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t parallelism = 0;
  vault::CheckValue check_value{};
  bool operator==(const JoinBundle&) const = default;

  std::string encode() const;
  vault::VaultFile to_vault_file() const;
};

Result<JoinBundle> decode(std::string_view code);
JoinBundle from_vault_file(const vault::VaultFile& file);

// The bundle's JSON object form (the LAN vault-metadata answer carries it as a value), read by
// the same rules as a code's body; `MalformedJoinBundle` "invalid bundle json".
base::Json bundle_to_json(const JoinBundle& bundle);
Result<JoinBundle> bundle_from_json(const base::Json& value);

}  // namespace tolvarine_core::join
