// The records of the LAN protocol, each one JSON object in one frame. Writers put the keys in the
// order the fields are declared here and write every field (except where a comment says one is
// left out). `parse` reads strictly: exactly one JSON value, white space around it allowed; keys
// a record does not list are ignored whatever they hold; a listed key given twice, a missing
// required key, a wrong type, or an integer with a fraction, exponent or sign or beyond its
// width refuses the whole record with `Json`. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "lan/ip_addr.hpp"
#include "vault/join.hpp"

namespace tolvarine_core::lan {

#define TVR_LAN_RECORD(R)                \
  Result<std::string> encode() const;    \
  static Result<R> parse(std::string_view payload); \
  bool operator==(const R&) const = default

struct Hello {
  std::uint32_t v = 0;
  std::string device;
  std::string name;
  std::string nonce;
  TVR_LAN_RECORD(Hello);
};

struct Challenge {
  std::uint32_t v = 0;
  std::string device;
  std::string name;
  std::string nonce;
  std::string mac;
  TVR_LAN_RECORD(Challenge);
};

struct AuthProof {
  std::string mac;
  TVR_LAN_RECORD(AuthProof);
};

struct Intent {
  std::string op;
  TVR_LAN_RECORD(Intent);
};

struct HaveList {
  std::vector<std::string> names;
  TVR_LAN_RECORD(HaveList);
};

// Tagged by "t": "clip" {name, size} or "done". "t" is written first and read anywhere.
struct SyncFrame {
  struct Clip {
    std::string name;
    std::uint64_t size = 0;
    bool operator==(const Clip&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  std::variant<Clip, Done> step;
  TVR_LAN_RECORD(SyncFrame);
};

struct ClipMeta {
  std::string name;
  std::uint64_t size = 0;
  TVR_LAN_RECORD(ClipMeta);
};

// A missing "msg" reads as empty; writers always write it.
struct Ack {
  bool ok = false;
  std::string msg;
  TVR_LAN_RECORD(Ack);
};

struct GetByNameRequest {
  std::string name;
  TVR_LAN_RECORD(GetByNameRequest);
};

struct GetByNameResponse {
  bool found = false;
  std::uint64_t size = 0;
  TVR_LAN_RECORD(GetByNameResponse);
};

struct GetVaultMetaRequest {
  std::string t;  // always "get_vault_meta"
  TVR_LAN_RECORD(GetVaultMetaRequest);
};

// The join bundle in its JSON form (the vault file without "v"). Read, never written by us.
struct VaultMetaResponse {
  join::JoinBundle bundle;
  TVR_LAN_RECORD(VaultMetaResponse);
};

struct PairRequest {
  std::string tag;  // always "pair_request"
  std::uint32_t pv = 0;
  std::string joiner_name;
  std::string joiner_mesh_id;  // required, may be empty
  std::string fingerprint;
  // `PairRequest::new`: tag "pair_request", nothing checked.
  static PairRequest make(std::uint32_t pv, std::string joiner_name, std::string joiner_mesh_id,
                          std::string fingerprint);
  TVR_LAN_RECORD(PairRequest);
};

struct PairRequestReply {
  bool accepted = false;
  TVR_LAN_RECORD(PairRequestReply);
};

struct JoinerSeen {
  std::string name;
  std::string fingerprint;
  std::vector<IpAddr> hosts;  // written in text form; a host that is not an address refuses
  std::uint16_t port = 0;
  std::uint32_t pv = 0;
  std::string seen_by;
  std::uint64_t seen_ms = 0;
  TVR_LAN_RECORD(JoinerSeen);
};

struct MarkerEvent {
  std::string name;
  std::string kind;  // "pin", "unpin" or "del"
  std::uint64_t ts = 0;
  TVR_LAN_RECORD(MarkerEvent);
};

// "webdav" is left out when absent; a null reads as absent.
struct ModeEvent {
  std::string mode;  // "lan_only", "folder" or "webdav"
  std::uint64_t ts = 0;
  std::optional<std::string> webdav;
  TVR_LAN_RECORD(ModeEvent);
};

#undef TVR_LAN_RECORD

// The markers frame's payload: a JSON array of MarkerEvent, read with the same rules.
Result<std::string> encode_markers(const std::vector<MarkerEvent>& markers);
Result<std::vector<MarkerEvent>> parse_markers(std::string_view payload);

}  // namespace tolvarine_core::lan
