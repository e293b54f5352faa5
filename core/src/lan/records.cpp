// Each record is one compact JSON object, keys in the order the struct declares its fields:
//   Hello        {"v":u32,"device":s,"name":s,"nonce":s}
//   Challenge    {"v":u32,"device":s,"name":s,"nonce":s,"mac":s}
//   AuthProof    {"mac":s}                     Intent            {"op":s}
//   HaveList     {"names":[s,..]}              SyncFrame         {"t":"clip","name":s,"size":u64}
//                                                                | {"t":"done"}
//   ClipMeta     {"name":s,"size":u64}         Ack               {"ok":b,"msg":s}
//   GetByNameRequest {"name":s}                GetByNameResponse {"found":b,"size":u64}
//   GetVaultMetaRequest {"t":s}                VaultMetaResponse {"bundle":{join bundle}}
//   PairRequest  {"tag":s,"pv":u32,"joiner_name":s,"joiner_mesh_id":s,"fingerprint":s}
//   PairRequestReply {"accepted":b}
//   JoinerSeen   {"name":s,"fingerprint":s,"hosts":[s,..],"port":u16,"pv":u32,"seen_by":s,
//                 "seen_ms":u64}
//   MarkerEvent  {"name":s,"kind":s,"ts":u64}  (the markers frame: [MarkerEvent,..])
//   ModeEvent    {"mode":s,"ts":u64[,"webdav":s]}
// Unknown members are read for their syntax alone and never built, so number and repeated-key
// faults are deferred to the getters of the members a record reads.
#include "lan/records.hpp"

#include <initializer_list>
#include <span>
#include <utility>

#include "base/strict_json.hpp"

namespace tolvarine_core::lan {
namespace {

using base::Json;
using base::ObjectReader;

// A record may fill a whole frame (64 MiB, see frame.hpp).
constexpr std::size_t kMaxRecordBytes = 67'108'864;

// Only `keys` are built (every member when empty): a member a record does not read costs no
// memory however large it is.
Result<Json> parse_payload(std::string_view payload, std::initializer_list<std::string_view> keys) {
  base::StrictJsonOptions options;
  // The span views the braced list written at the call, which lives until that call's full
  // expression ends. It may be used during parse_strict but must not be kept beyond it.
  options.kept_keys = std::span<const std::string_view>(keys.begin(), keys.size());
  // With both deferrals on, {"z":1.5,"z":-1,"op":"x"} still reads as an Intent, since no getter
  // asks for "z". A syntax fault such as [1,] is refused at once wherever it stands.
  options.defer_number_faults = true;
  options.defer_duplicate_keys = true;
  options.max_bytes = kMaxRecordBytes;
  return base::parse_strict(payload, options);
}

// The reader hands out a pointer into the parsed tree and the strings are copied out of it, so the
// result outlives the tree. A missing key or a value that is not an array stops at the first line;
// an empty array gives an empty vector, and one item that is not a text refuses the whole list.
Result<std::vector<std::string>> string_list(const ObjectReader& r, std::string_view key) {
  TVR_TRY(const Json* arr, r.array(key));
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const Json& item = (*arr)[i];
    if (!item.is_string()) {
      return fail(Error::json(base::json_path_index(r.field_path(key), i) + ": expected a string"));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// "msg" of an Ack may be missing; anything else about it is judged as usual.
Result<std::string> string_or_empty(const ObjectReader& r, std::string_view key) {
  // Only a missing key gets the default. A null counts as present and goes on to r.string, which
  // refuses it, unlike opt_string in ModeEvent, where null means absent.
  if (!r.has(key)) return std::string();
  return r.string(key);
}

// Starting from Json::array() makes an empty input come out as []. HaveList{} is thus written
// {"names":[]}, which string_list can read back.
Json string_array(const std::vector<std::string>& items) {
  Json arr = Json::array();
  for (const auto& s : items) arr.push_back(s);
  return arr;
}

// Shared by the single record and the list, so both judge an entry alike. The first getter that
// fails returns its error, and the half-filled event is dropped.
Result<MarkerEvent> marker_from(const ObjectReader& r) {
  MarkerEvent m;
  TVR_TRY(m.name, r.string("name"));
  TVR_TRY(m.kind, r.string("kind"));
  TVR_TRY(m.ts, r.u64("ts"));
  return m;
}

// Returns a tree, not text, so encode_markers can nest it in an array while MarkerEvent::encode
// dumps it alone.
Json marker_json(const MarkerEvent& m) {
  Json j = Json::object();
  j["name"] = m.name;
  j["kind"] = m.kind;
  j["ts"] = m.ts;
  return j;
}

// Parses the payload as one object and hands its reader to `read`.
template <class R, class F>
Result<R> parse_object(std::string_view payload, std::initializer_list<std::string_view> keys,
                       F&& read) {
  // Syntax is judged first over the whole payload, then the shape, then the fields: ["x"] passes
  // this line and is refused by the next. The tree is a local that dies on return, so `read` must
  // return values that own their data and no pointer or reference into it.
  TVR_TRY(const Json root, parse_payload(payload, keys));
  TVR_TRY(const ObjectReader r, ObjectReader::of(root));
  return read(r);
}

}  // namespace

// ---- Hello ----
Result<std::string> Hello::encode() const {
  // The order of the assignments is the order of the keys in the text, and the tests compare that
  // text byte for byte. Moving a line changes what goes out, though parse would still read it, as
  // getters look keys up by name.
  Json j = Json::object();
  j["v"] = v;
  j["device"] = device;
  j["name"] = name;
  j["nonce"] = nonce;
  return base::dump_json(j);
}
Result<Hello> Hello::parse(std::string_view payload) {
  // The key list and the getters below must name the same keys. A key read but not listed is not
  // built, so its getter would find it missing and refuse valid payloads. A new field has to go
  // into the struct, encode, this list and the lambda together.
  return parse_object<Hello>(payload, {"v", "device", "name", "nonce"},
                             [](const ObjectReader& r) -> Result<Hello> {
                               Hello h;
                               // Must be plain digits within 32 bits: 4294967295 passes, while
                               // 4294967296, 12.0, 1e1 and -0 are refused.
                               TVR_TRY(h.v, r.u32("v"));
                               TVR_TRY(h.device, r.string("device"));
                               TVR_TRY(h.name, r.string("name"));
                               TVR_TRY(h.nonce, r.string("nonce"));
                               return h;
                             });
}

// ---- Challenge ----
Result<std::string> Challenge::encode() const {
  Json j = Json::object();
  j["v"] = v;
  j["device"] = device;
  j["name"] = name;
  j["nonce"] = nonce;
  j["mac"] = mac;
  return base::dump_json(j);
}
Result<Challenge> Challenge::parse(std::string_view payload) {
  return parse_object<Challenge>(payload, {"v", "device", "name", "nonce", "mac"},
                                 [](const ObjectReader& r) -> Result<Challenge> {
                                   // Only the form is judged here. No key or expected value comes
                                   // into it, so a Challenge that parses says nothing yet about
                                   // whether its mac is right.
                                   Challenge c;
                                   TVR_TRY(c.v, r.u32("v"));
                                   TVR_TRY(c.device, r.string("device"));
                                   TVR_TRY(c.name, r.string("name"));
                                   TVR_TRY(c.nonce, r.string("nonce"));
                                   TVR_TRY(c.mac, r.string("mac"));
                                   return c;
                                 });
}

// ---- AuthProof ----
Result<std::string> AuthProof::encode() const {
  Json j = Json::object();
  j["mac"] = mac;
  return base::dump_json(j);
}
Result<AuthProof> AuthProof::parse(std::string_view payload) {
  return parse_object<AuthProof>(payload, {"mac"}, [](const ObjectReader& r) -> Result<AuthProof> {
    AuthProof a;
    TVR_TRY(a.mac, r.string("mac"));
    return a;
  });
}

// ---- Intent ----
Result<std::string> Intent::encode() const {
  Json j = Json::object();
  j["op"] = op;
  return base::dump_json(j);
}
Result<Intent> Intent::parse(std::string_view payload) {
  return parse_object<Intent>(payload, {"op"}, [](const ObjectReader& r) -> Result<Intent> {
    Intent i;
    TVR_TRY(i.op, r.string("op"));
    return i;
  });
}

// ---- HaveList ----
Result<std::string> HaveList::encode() const {
  Json j = Json::object();
  j["names"] = string_array(names);
  return base::dump_json(j);
}
Result<HaveList> HaveList::parse(std::string_view payload) {
  return parse_object<HaveList>(payload, {"names"}, [](const ObjectReader& r) -> Result<HaveList> {
    HaveList h;
    TVR_TRY(h.names, string_list(r, "names"));
    return h;
  });
}

// ---- SyncFrame ----
Result<std::string> SyncFrame::encode() const {
  Json j = Json::object();
  // get_if gives null unless a Clip is held, and Done is the one other alternative, so the else
  // branch needs no test of its own. A third alternative added to the variant would fall into it
  // and go out as "done" until it got its own branch.
  if (const auto* clip = std::get_if<Clip>(&step)) {
    j["t"] = "clip";
    j["name"] = clip->name;
    j["size"] = clip->size;
  } else {
    j["t"] = "done";
  }
  return base::dump_json(j);
}
Result<SyncFrame> SyncFrame::parse(std::string_view payload) {
  // The list covers the keys of both variants, because the tag is known only after parsing.
  return parse_object<SyncFrame>(payload, {"t", "name", "size"},
                                 [](const ObjectReader& r) -> Result<SyncFrame> {
                                   TVR_TRY(const std::string t, r.string("t"));
                                   // Returns before the other keys are looked at, so
                                   // {"name":5,"t":"done"} is accepted though 5 is no text. The
                                   // match is exact: "Done" falls through to the error below.
                                   if (t == "done") return SyncFrame{Done{}};
                                   if (t != "clip")
                                     return fail(r.field_error("t", "unknown variant"));
                                   TVR_TRY(std::string name, r.string("name"));
                                   TVR_TRY(const std::uint64_t size, r.u64("size"));
                                   return SyncFrame{Clip{std::move(name), size}};
                                 });
}

// ---- ClipMeta ----
Result<std::string> ClipMeta::encode() const {
  Json j = Json::object();
  j["name"] = name;
  j["size"] = size;
  return base::dump_json(j);
}
Result<ClipMeta> ClipMeta::parse(std::string_view payload) {
  return parse_object<ClipMeta>(payload, {"name", "size"},
                                [](const ObjectReader& r) -> Result<ClipMeta> {
                                  ClipMeta m;
                                  TVR_TRY(m.name, r.string("name"));
                                  TVR_TRY(m.size, r.u64("size"));
                                  return m;
                                });
}

// ---- Ack ----
Result<std::string> Ack::encode() const {
  Json j = Json::object();
  j["ok"] = ok;
  j["msg"] = msg;
  return base::dump_json(j);
}
Result<Ack> Ack::parse(std::string_view payload) {
  return parse_object<Ack>(payload, {"ok", "msg"}, [](const ObjectReader& r) -> Result<Ack> {
    Ack a;
    // Needs a JSON true or false; 1 is refused. Unlike msg it is required, so a payload without it
    // is an error and not ok = false.
    TVR_TRY(a.ok, r.boolean("ok"));
    TVR_TRY(a.msg, string_or_empty(r, "msg"));
    return a;
  });
}

// ---- GetByNameRequest ----
Result<std::string> GetByNameRequest::encode() const {
  Json j = Json::object();
  j["name"] = name;
  return base::dump_json(j);
}
Result<GetByNameRequest> GetByNameRequest::parse(std::string_view payload) {
  return parse_object<GetByNameRequest>(payload, {"name"},
                                        [](const ObjectReader& r) -> Result<GetByNameRequest> {
                                          GetByNameRequest g;
                                          TVR_TRY(g.name, r.string("name"));
                                          return g;
                                        });
}

// ---- GetByNameResponse ----
Result<std::string> GetByNameResponse::encode() const {
  // Both keys go out whatever `found` holds, since parse requires both. A default response is
  // written {"found":false,"size":0}.
  Json j = Json::object();
  j["found"] = found;
  j["size"] = size;
  return base::dump_json(j);
}
Result<GetByNameResponse> GetByNameResponse::parse(std::string_view payload) {
  return parse_object<GetByNameResponse>(payload, {"found", "size"},
                                         [](const ObjectReader& r) -> Result<GetByNameResponse> {
                                           GetByNameResponse g;
                                           TVR_TRY(g.found, r.boolean("found"));
                                           TVR_TRY(g.size, r.u64("size"));
                                           return g;
                                         });
}

// ---- GetVaultMetaRequest ----
Result<std::string> GetVaultMetaRequest::encode() const {
  Json j = Json::object();
  j["t"] = t;
  return base::dump_json(j);
}
Result<GetVaultMetaRequest> GetVaultMetaRequest::parse(std::string_view payload) {
  return parse_object<GetVaultMetaRequest>(
      payload, {"t"}, [](const ObjectReader& r) -> Result<GetVaultMetaRequest> {
        GetVaultMetaRequest g;
        TVR_TRY(g.t, r.string("t"));
        return g;
      });
}

// ---- VaultMetaResponse ----
Result<std::string> VaultMetaResponse::encode() const {
  Json j = Json::object();
  j["bundle"] = join::bundle_to_json(bundle);
  return base::dump_json(j);
}
Result<VaultMetaResponse> VaultMetaResponse::parse(std::string_view payload) {
  // The empty list keeps the whole payload, so that bundle_from_json gets the bundle with all its
  // members. Unlike in the other records, members nobody reads are therefore built too.
  return parse_object<VaultMetaResponse>(
      payload, {}, [](const ObjectReader& r) -> Result<VaultMetaResponse> {
        TVR_TRY(const ObjectReader b, r.object("bundle"));
        auto read = join::bundle_from_json(b.json());
        // The bundle reader's error is turned into one on the field "bundle", so a salt of three
        // numbers is refused with the same Json code as a wrong type, its cause kept in the text.
        if (!read) return fail(r.field_error("bundle", read.error().text()));
        return VaultMetaResponse{std::move(*read)};
      });
}

// ---- PairRequest ----
PairRequest PairRequest::make(std::uint32_t pv, std::string joiner_name, std::string joiner_mesh_id,
                              std::string fingerprint) {
  // Filled by position, so this list must follow the declared order of the members. Three of them
  // are neighbouring strings, and a swap would still compile.
  return PairRequest{"pair_request", pv, std::move(joiner_name), std::move(joiner_mesh_id),
                     std::move(fingerprint)};
}
Result<std::string> PairRequest::encode() const {
  Json j = Json::object();
  j["tag"] = tag;
  j["pv"] = pv;
  j["joiner_name"] = joiner_name;
  j["joiner_mesh_id"] = joiner_mesh_id;
  j["fingerprint"] = fingerprint;
  return base::dump_json(j);
}
Result<PairRequest> PairRequest::parse(std::string_view payload) {
  return parse_object<PairRequest>(payload,
                                   {"tag", "pv", "joiner_name", "joiner_mesh_id", "fingerprint"},
                                   [](const ObjectReader& r) -> Result<PairRequest> {
                                     PairRequest p;
                                     TVR_TRY(p.tag, r.string("tag"));
                                     TVR_TRY(p.pv, r.u32("pv"));
                                     TVR_TRY(p.joiner_name, r.string("joiner_name"));
                                     TVR_TRY(p.joiner_mesh_id, r.string("joiner_mesh_id"));
                                     TVR_TRY(p.fingerprint, r.string("fingerprint"));
                                     return p;
                                   });
}

// ---- PairRequestReply ----
Result<std::string> PairRequestReply::encode() const {
  Json j = Json::object();
  j["accepted"] = accepted;
  return base::dump_json(j);
}
Result<PairRequestReply> PairRequestReply::parse(std::string_view payload) {
  return parse_object<PairRequestReply>(payload, {"accepted"},
                                        [](const ObjectReader& r) -> Result<PairRequestReply> {
                                          // A broken reply comes back as an error, not as accepted
                                          // = false, so the caller can tell it from a refusal.
                                          PairRequestReply p;
                                          TVR_TRY(p.accepted, r.boolean("accepted"));
                                          return p;
                                        });
}

// ---- JoinerSeen ----
Result<std::string> JoinerSeen::encode() const {
  Json j = Json::object();
  j["name"] = name;
  j["fingerprint"] = fingerprint;
  // Made as an array up front, so a sighting with no hosts still carries "hosts":[], a key that
  // parse requires.
  Json h = Json::array();
  for (const IpAddr& ip : hosts) h.push_back(ip.to_string());
  j["hosts"] = std::move(h);
  j["port"] = port;
  j["pv"] = pv;
  j["seen_by"] = seen_by;
  j["seen_ms"] = seen_ms;
  return base::dump_json(j);
}
Result<JoinerSeen> JoinerSeen::parse(std::string_view payload) {
  return parse_object<JoinerSeen>(
      payload, {"name", "fingerprint", "hosts", "port", "pv", "seen_by", "seen_ms"},
      [](const ObjectReader& r) -> Result<JoinerSeen> {
        JoinerSeen s;
        TVR_TRY(s.name, r.string("name"));
        TVR_TRY(s.fingerprint, r.string("fingerprint"));
        // Two passes: string_list first makes sure that the items are texts, then the loop turns
        // them into addresses. The number 167772161 is refused by the first pass; "joiner.local",
        // "10.1.2" and "fe80::1%eth0" are refused by the second.
        TVR_TRY(const std::vector<std::string> texts, string_list(r, "hosts"));
        s.hosts.reserve(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
          auto ip = IpAddr::parse(texts[i]);
          if (!ip) {
            return fail(Error::json(base::json_path_index(r.field_path("hosts"), i) +
                                    ": not an IP address"));
          }
          s.hosts.push_back(*ip);
        }
        TVR_TRY(s.port, r.u16("port"));
        TVR_TRY(s.pv, r.u32("pv"));
        TVR_TRY(s.seen_by, r.string("seen_by"));
        TVR_TRY(s.seen_ms, r.u64("seen_ms"));
        return s;
      });
}

// ---- MarkerEvent ----
Result<std::string> MarkerEvent::encode() const {
  return base::dump_json(marker_json(*this));
}
Result<MarkerEvent> MarkerEvent::parse(std::string_view payload) {
  // marker_from already has the shape of a reader, so it is passed as it is; the keys it reads
  // must match this list.
  return parse_object<MarkerEvent>(payload, {"name", "kind", "ts"}, marker_from);
}

// ---- ModeEvent ----
Result<std::string> ModeEvent::encode() const {
  Json j = Json::object();
  j["mode"] = mode;
  j["ts"] = ts;
  // Tests for presence, not for content: an empty but present text is still written as
  // "webdav":"".
  if (webdav) j["webdav"] = *webdav;
  return base::dump_json(j);
}
Result<ModeEvent> ModeEvent::parse(std::string_view payload) {
  return parse_object<ModeEvent>(payload, {"mode", "ts", "webdav"},
                                 [](const ObjectReader& r) -> Result<ModeEvent> {
                                   ModeEvent m;
                                   TVR_TRY(m.mode, r.string("mode"));
                                   TVR_TRY(m.ts, r.u64("ts"));
                                   // Read whatever mode says, as nothing here ties the two
                                   // together. A value that is there but is no text, such as 5, is
                                   // refused and not treated as absent.
                                   TVR_TRY(m.webdav, r.opt_string("webdav"));
                                   return m;
                                 });
}

// ---- the markers frame ----
Result<std::string> encode_markers(const std::vector<MarkerEvent>& markers) {
  Json arr = Json::array();
  for (const auto& m : markers) arr.push_back(marker_json(m));
  return base::dump_json(arr);
}

Result<std::vector<MarkerEvent>> parse_markers(std::string_view payload) {
  // parse_object cannot serve here, since the root is an array. The key list applies to the
  // members of its entries and must match marker_from.
  TVR_TRY(const Json root, parse_payload(payload, {"name", "kind", "ts"}));
  // Has to come before size() is used below, as an object also has a size: one bare marker would
  // otherwise count as three entries.
  if (!root.is_array()) return fail(Error::json("$: expected an array"));
  std::vector<MarkerEvent> out;
  out.reserve(root.size());
  for (std::size_t i = 0; i < root.size(); ++i) {
    // The entry's path goes to the reader, so that a fault found by its getters names the entry
    // and not just the key.
    TVR_TRY(const ObjectReader r, ObjectReader::of(root[i], base::json_path_index("$", i)));
    // One bad entry ends the loop and the list read so far is dropped; there is no partial result.
    TVR_TRY(MarkerEvent m, marker_from(r));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tolvarine_core::lan
