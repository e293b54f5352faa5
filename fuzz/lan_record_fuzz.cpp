// LAN records arrive from any host on the network. Every reader must fail cleanly on any bytes,
// a record that reads must write and read back to itself, and the checks that judge what a peer
// announces must take whatever a reader lets through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "lan/records.hpp"
#include "lan/wire_checks.hpp"

namespace {

using namespace tolvarine_core;
using namespace tolvarine_core::lan;

// A fixed clock in milliseconds, so that the time checks below judge the same input the same way
// on every run.
constexpr std::uint64_t kNow = 1'700'000'000'000;

void require(bool ok) {
  if (!ok) std::abort();
}

// Returns a pointer into the caller's slot, valid only while that slot lives, or null when the
// text was refused. A refusal must carry Case::Json; any other code aborts.
template <class R>
const R* round_trip(std::string_view text, std::optional<R>& slot) {
  auto r = R::parse(text);
  if (!r) {
    require(r.error().code() == Case::Json);
    return nullptr;
  }
  auto encoded = r->encode();
  require(encoded.has_value());
  auto again = R::parse(*encoded);
  require(again && *again == *r);
  // The move has to come after the comparison above, which still reads *r.
  slot = std::move(*r);
  return &*slot;
}

void judge_names(std::string_view device, std::string_view name) {
  const auto id = check_wire_device_id(device);
  // Refusing the id is a valid outcome, but only with the LanProtocol code.
  require(id || id.error().code() == Case::LanProtocol);
  // size() counts bytes, and this limit allows four of them for each unit of kWirePeerNameMax; the
  // pair request name is held to its limit in bytes directly.
  require(bound_wire_peer_name(name).size() <= 4 * kWirePeerNameMax);
  require(bound_pair_request_name(name).size() <= kPairRequestNameMax);
}

}  // namespace

// Every reader gets the same bytes, whether or not the ones before it refused them, and each fills
// a slot of its own.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Hello> hello;
  if (const auto* h = round_trip(text, hello)) judge_names(h->device, h->name);
  std::optional<Challenge> challenge;
  if (const auto* c = round_trip(text, challenge)) judge_names(c->device, c->name);
  std::optional<AuthProof> proof;
  round_trip(text, proof);
  std::optional<Intent> intent;
  round_trip(text, intent);
  std::optional<HaveList> have;
  round_trip(text, have);
  std::optional<SyncFrame> sync;
  round_trip(text, sync);
  std::optional<ClipMeta> meta;
  round_trip(text, meta);
  std::optional<Ack> ack;
  round_trip(text, ack);
  std::optional<GetByNameRequest> get;
  round_trip(text, get);
  std::optional<GetByNameResponse> got;
  round_trip(text, got);
  std::optional<GetVaultMetaRequest> probe;
  round_trip(text, probe);
  std::optional<VaultMetaResponse> vault_meta;
  round_trip(text, vault_meta);
  std::optional<PairRequest> pair;
  if (const auto* p = round_trip(text, pair)) {
    const auto mesh = check_pair_request_mesh_id(p->joiner_mesh_id);
    require(mesh || mesh.error().code() == Case::LanProtocol);
    // The mesh id goes through the device id check as well, so that check also meets whatever the
    // pair reader lets through.
    judge_names(p->joiner_mesh_id, p->joiner_name);
  }
  std::optional<PairRequestReply> reply;
  round_trip(text, reply);
  std::optional<JoinerSeen> seen;
  if (const auto* s = round_trip(text, seen)) {
    require(cap_joiner_seen_hosts(s->hosts).size() <= kJoinerSeenMaxHosts);
    judge_names(s->seen_by, s->name);
  }
  std::optional<MarkerEvent> marker;
  // The null test comes first, so a refused record never reaches the validity check.
  if (const auto* m = round_trip(text, marker); m && marker_event_valid(*m, kNow)) {
    // The upper bound is exclusive: an accepted event stamped exactly kNow + kEventClockSkewMs
    // aborts.
    require(m->ts != 0 && m->ts < kNow + kEventClockSkewMs);
  }
  std::optional<ModeEvent> mode;
  if (const auto* m = round_trip(text, mode); m && mode_event_valid(*m, kNow)) {
    // The equality works both ways: "webdav" without its settings aborts, and so does any other
    // mode that carries them.
    require(m->ts != 0 && (m->mode == "webdav") == m->webdav.has_value());
  }

  // Markers have free functions instead of parse and encode members, so the steps of round_trip
  // are written out here.
  auto markers = parse_markers(text);
  if (!markers) {
    require(markers.error().code() == Case::Json);
  } else {
    auto encoded = encode_markers(*markers);
    require(encoded.has_value());
    auto again = parse_markers(*encoded);
    require(again && *again == *markers);
  }
  return 0;
}
