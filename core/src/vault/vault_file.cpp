// "vault.json" is UTF-8 JSON, written pretty with two-space indents and no trailing newline:
//
//   {                                   format 3 (VaultFileV3), members in this order
//     "v": 3,                           u32
//     "vault_id": "<uuid>",             text
//     "key_epoch": 0,                   u32
//     "trusted_devices": [              {"device_pub": b64(32), "name": text, "wrap": b64(80)}
//       ...
//     ],
//     "recovery": null,                 legacy record or null: always written
//     "recovery_v2": {...},             only when present
//     "key_history": "<b64>",           only when present
//     "rotated_at_ms": 1700000000000    u64, only when present
//   }
//
// Format 2 (VaultFile) holds "v", "vault_id", "salt" (16 numbers), "m_cost", "t_cost",
// "parallelism" and "check_value" (32 numbers). Byte arrays are JSON arrays of numbers 0-255,
// one per line. Readers take members in any order, skip unknown ones (repeated or not, whatever
// they hold) and refuse a known member twice, a missing required member, and numbers with a
// sign, fraction or exponent or beyond their width.
#include "vault/vault_file.hpp"

#include <utility>

#include "base/strict_json.hpp"

namespace tolvarine_core::vault {
namespace {

using base::Json;
using base::ObjectReader;

// Both failure paths of `parse_vault_v3_bytes` give this one text, so broken syntax and a missing
// member look alike to its caller. The tests compare it word for word.
constexpr std::string_view kNotJson = "vault.json is not valid JSON";

// Success means only that the text is one well-formed JSON value. A number out of range or a
// repeated key passes here and is refused later, when a reader asks for that member. That is how
// `read_version` still returns 3 for a file whose "key_epoch" is -1.
Result<Json> parse(std::string_view bytes) {
  base::StrictJsonOptions options;
  // Unknown members are skipped whatever they hold, repeats included; the members read below
  // judge their own numbers and refuse a repeat.
  options.defer_number_faults = true;
  options.defer_duplicate_keys = true;
  return base::parse_strict(bytes, options);
}

// A missing member and an explicit null count as the same. `write_vault` puts `"recovery": null`
// for a vault without that record, so null has to read back as empty and not as a wrong type.
bool absent(const ObjectReader& r, std::string_view key) {
  const auto it = r.json().find(key);
  return it == r.json().end() || it->is_null();
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> bytes_field(const ObjectReader& r, std::string_view key) {
  TVR_TRY(const Json* arr, r.array(key));
  const std::string where = r.field_path(key);
  // The exact length is settled before the loop, so the loop neither runs past the JSON array nor
  // leaves zeros at the end of `out`. A salt of 15 numbers fails with "expected 16 bytes, found
  // 15".
  if (arr->size() != N) {
    return fail(Case::Json, where + ": expected " + std::to_string(N) + " bytes, found " +
                                std::to_string(arr->size()));
  }
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // The limit of 255 is what makes the narrowing cast below lossless: without it 256 would
    // become 0. The index goes into the path so that the error names the element.
    TVR_TRY(const std::uint64_t b,
            base::json_unsigned((*arr)[i], 255, base::json_path_index(where, i)));
    out[i] = static_cast<std::uint8_t>(b);
  }
  return out;
}

// Carries the four members that the format 2 vault and both recovery records have in common;
// `put_kdf` is its counterpart when writing.
struct Kdf {
  Salt salt{};
  std::uint32_t m_cost = 0, t_cost = 0, parallelism = 0;
};

// Reads from whatever object `r` stands on: the root in format 2, the nested record in format 3.
// The three costs are held only to the width of a u32, so 0 and 4294967295 both pass.
Result<Kdf> kdf_fields(const ObjectReader& r) {
  Kdf k;
  TVR_TRY(k.salt, bytes_field<16>(r, "salt"));
  TVR_TRY(k.m_cost, r.u32("m_cost"));
  TVR_TRY(k.t_cost, r.u32("t_cost"));
  TVR_TRY(k.parallelism, r.u32("parallelism"));
  return k;
}

// The path comes from the caller so that errors name the device, as in "$.trusted_devices[0].wrap:
// duplicate key". The texts are taken as they stand, without decoding base64: "p" reads as a
// `device_pub`.
Result<TrustedDevice> read_device(const Json& value, std::string path) {
  TVR_TRY(const ObjectReader r, ObjectReader::of(value, std::move(path)));
  TrustedDevice d;
  TVR_TRY(d.device_pub, r.string("device_pub"));
  TVR_TRY(d.name, r.string("name"));
  TVR_TRY(d.wrap, r.string("wrap"));
  return d;
}

// Empty is a success here and differs from a failure: a record that is present but lacks a member
// is an error, so a damaged record does not pass for a vault without recovery.
Result<std::optional<RecoveryWrap>> read_recovery(const ObjectReader& parent) {
  if (absent(parent, "recovery")) return std::optional<RecoveryWrap>();
  TVR_TRY(const ObjectReader r, parent.object("recovery"));
  TVR_TRY(const Kdf k, kdf_fields(r));
  // Filled by position, so this depends on the member order of `RecoveryWrap`. The three costs
  // share a type: swapping two of them in the struct would still compile and would mix up their
  // values.
  RecoveryWrap w{k.salt, k.m_cost, k.t_cost, k.parallelism, {}};
  TVR_TRY(w.wrap, r.string("wrap"));
  return std::optional<RecoveryWrap>(std::move(w));
}

Result<std::optional<RecoveryWrapV2>> read_recovery_v2(const ObjectReader& parent) {
  if (absent(parent, "recovery_v2")) return std::optional<RecoveryWrapV2>();
  TVR_TRY(const ObjectReader r, parent.object("recovery_v2"));
  TVR_TRY(const Kdf k, kdf_fields(r));
  // By position again, in the order of `RecoveryWrapV2`; the four empty texts at the end are then
  // filled by name.
  RecoveryWrapV2 w{k.salt, k.m_cost, k.t_cost, k.parallelism, {}, {}, {}, {}};
  TVR_TRY(w.secret_wrap, r.string("secret_wrap"));
  TVR_TRY(w.recovery_pub, r.string("recovery_pub"));
  TVR_TRY(w.key_wrap, r.string("key_wrap"));
  TVR_TRY(w.pub_mac, r.string("pub_mac"));
  return std::optional<RecoveryWrapV2>(std::move(w));
}

template <std::size_t N>
Json byte_array(const std::array<std::uint8_t, N>& bytes) {
  Json arr = Json::array();
  for (const std::uint8_t b : bytes) arr.push_back(b);
  return arr;
}

// Members are written in the order they are assigned, here and in `write_vault`, and that order is
// part of the file layout. Moving a line changes the bytes.
void put_kdf(Json& obj, const Salt& salt, std::uint32_t m, std::uint32_t t, std::uint32_t p) {
  obj["salt"] = byte_array(salt);
  obj["m_cost"] = m;
  obj["t_cost"] = t;
  obj["parallelism"] = p;
}

std::string pretty(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return {};  // unreachable: with `replace` nothing in a built value can throw
  }
}

}  // namespace

// The order of the reads does not depend on the order in the file, but it decides which error is
// reported when several members are bad. The record is local until the end, so a failure hands out
// nothing half filled.
Result<VaultFileV3> read_vault_v3(std::string_view bytes) {
  TVR_TRY(const Json root, parse(bytes));
  TVR_TRY(const ObjectReader r, ObjectReader::of(root));
  VaultFileV3 vault;
  TVR_TRY(vault.v, r.u32("v"));
  TVR_TRY(vault.vault_id, r.string("vault_id"));
  TVR_TRY(vault.key_epoch, r.u32("key_epoch"));
  TVR_TRY(const Json* devices, r.array("trusted_devices"));
  const std::string devices_path = r.field_path("trusted_devices");
  // File order and repeated devices are kept. Both matter to `open_v3`, which goes by the first
  // entry with a matching "device_pub".
  for (std::size_t i = 0; i < devices->size(); ++i) {
    TVR_TRY(TrustedDevice d, read_device((*devices)[i], base::json_path_index(devices_path, i)));
    vault.trusted_devices.push_back(std::move(d));
  }
  TVR_TRY(vault.recovery, read_recovery(r));
  TVR_TRY(vault.recovery_v2, read_recovery_v2(r));
  // Missing or null gives an empty optional, while a value of another type, such as the number 5,
  // fails the whole read.
  TVR_TRY(vault.key_history, r.opt_string("key_history"));
  TVR_TRY(vault.rotated_at_ms, r.opt_u64("rotated_at_ms"));
  return vault;
}

Result<VaultFile> read_vault_v2(std::string_view bytes) {
  TVR_TRY(const Json root, parse(bytes));
  TVR_TRY(const ObjectReader r, ObjectReader::of(root));
  VaultFile vault;
  TVR_TRY(vault.v, r.u32("v"));
  TVR_TRY(vault.vault_id, r.string("vault_id"));
  TVR_TRY(const Kdf k, kdf_fields(r));
  vault.salt = k.salt;
  vault.m_cost = k.m_cost;
  vault.t_cost = k.t_cost;
  vault.parallelism = k.parallelism;
  TVR_TRY(vault.check_value, bytes_field<32>(r, "check_value"));
  return vault;
}

// The whole text is still parsed, so broken syntax after "v" fails too, whereas `{"v": 3}` alone
// gives 3.
Result<std::uint32_t> read_version(std::string_view bytes) {
  TVR_TRY(const Json root, parse(bytes));
  TVR_TRY(const ObjectReader r, ObjectReader::of(root));
  return r.u32("v");
}

std::string write_vault(const VaultFileV3& vault) {
  Json root = Json::object();
  root["v"] = vault.v;
  root["vault_id"] = vault.vault_id;
  root["key_epoch"] = vault.key_epoch;
  Json devices = Json::array();
  for (const auto& d : vault.trusted_devices) {
    Json entry = Json::object();
    entry["device_pub"] = d.device_pub;
    entry["name"] = d.name;
    entry["wrap"] = d.wrap;
    devices.push_back(std::move(entry));
  }
  root["trusted_devices"] = std::move(devices);
  if (vault.recovery) {
    Json rec = Json::object();
    const auto& w = *vault.recovery;
    put_kdf(rec, w.salt, w.m_cost, w.t_cost, w.parallelism);
    rec["wrap"] = w.wrap;
    root["recovery"] = std::move(rec);
  } else {
    root["recovery"] = nullptr;
  }
  if (vault.recovery_v2) {
    Json rec = Json::object();
    const auto& w = *vault.recovery_v2;
    put_kdf(rec, w.salt, w.m_cost, w.t_cost, w.parallelism);
    rec["secret_wrap"] = w.secret_wrap;
    rec["recovery_pub"] = w.recovery_pub;
    rec["key_wrap"] = w.key_wrap;
    rec["pub_mac"] = w.pub_mac;
    root["recovery_v2"] = std::move(rec);
  }
  // An empty optional leaves no member behind, so a file that held `"key_history": null` loses
  // that member when it is read and written again.
  if (vault.key_history) root["key_history"] = *vault.key_history;
  if (vault.rotated_at_ms) root["rotated_at_ms"] = *vault.rotated_at_ms;
  return pretty(root);
}

std::string write_vault(const VaultFile& vault) {
  Json root = Json::object();
  root["v"] = vault.v;
  root["vault_id"] = vault.vault_id;
  put_kdf(root, vault.salt, vault.m_cost, vault.t_cost, vault.parallelism);
  root["check_value"] = byte_array(vault.check_value);
  return pretty(root);
}

Result<VaultFileV3> parse_vault_v3_bytes(std::string_view bytes) {
  auto version = read_version(bytes);
  if (!version) return fail(Case::MalformedVault, std::string(kNotJson));
  // Checked before the other members are read, so a file of another format is reported by its
  // number and not as corrupt: format 4 gives version 4 whatever its remaining members hold.
  if (*version != kFormatV3) return fail(Error::incompatible_vault_version(*version));
  auto vault = read_vault_v3(bytes);
  if (!vault) return fail(Case::MalformedVault, std::string(kNotJson));
  return std::move(vault).value();
}

VaultBytesKind probe_vault_bytes(std::string_view bytes) {
  using Kind = VaultBytesKind::Kind;
  auto version = read_version(bytes);
  if (!version) return {Kind::Corrupt, 0};
  // Format 3 lands here as well, and its other members are not looked at: `{"v": 3}` gives
  // `OtherVersion` with 3, although `parse_vault_v3_bytes` refuses the same text.
  if (*version != kFormatV2) return {Kind::OtherVersion, *version};
  // `Legacy` promises a complete format 2 record, so a short salt or a byte of 256 makes the file
  // `Corrupt` even though its version was readable.
  if (!read_vault_v2(bytes)) return {Kind::Corrupt, 0};
  return {Kind::Legacy, 0};
}

}  // namespace tolvarine_core::vault
