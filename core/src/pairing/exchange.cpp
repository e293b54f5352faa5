// The records are read strictly but tolerantly: keys in any order, unknown keys skipped, the
// mesh ids absent or null. Every step validates in a fixed order so that a peer always meets
// the same refusal for the same fault, and nothing is sealed before the joiner's tag checked
// out: a wrong code learns nothing but "no".
#include "pairing/exchange.hpp"

#include <sodium.h>

#include <array>
#include <initializer_list>
#include <utility>

#include "base/base64.hpp"
#include "base/strict_json.hpp"
#include "foundation/device.hpp"
#include "pairing/pairing_code.hpp"

namespace tolvarine_core::pairing {
namespace {

using base::Json;

// Bounds the text handed to the JSON parser. The parse functions take any string, so this limit
// holds even for a caller that did not read the text from a capped frame.
constexpr std::size_t kMaxRecordText = 65'536;

// For content that does not decode or is too long: keys, nonces, tags, names. Faults in the
// conduct of the exchange go through protocol() below and carry a different case.
Unexpected<Error> malformed(std::string_view what) {
  return fail(Case::MalformedKey, std::string(what));
}
Unexpected<Error> protocol(std::string_view what) {
  return fail(Case::LanProtocol, std::string(what));
}
constexpr std::string_view kNoUsableMeshId =
    "this device has no usable mesh device id to pair with";

// The one place that decides between the two forms of the exchange. Both sides ask it with the
// version of the hello, so they agree on whether mesh ids are required and reported.
bool speaks_mesh_ids(std::uint32_t version) {
  return version >= kMeshIdsInTranscriptFrom;
}

// One record's reader: the root object (or its array form) and the texts of its faults.
class RecordReader {
 public:
  // Parses one record and brings both accepted forms to an object keyed by field name, so that the
  // getters below need not know which form arrived. The order of fields is the order of the array
  // form, so changing it changes what such an array means. Types and missing fields of an object
  // are checked later, by the getters.
  static Result<RecordReader> of(std::string_view payload, std::string_view record,
                                 std::initializer_list<std::string_view> fields) {
    base::StrictJsonOptions options;
    options.defer_number_faults = true;
    options.max_bytes = kMaxRecordText;
    base::JsonPositions positions;
    options.positions = &positions;
    auto parsed = base::parse_strict(payload, options);
    if (!parsed) {
      // A repeated key gets a message that names the field. Other syntax faults are passed on as
      // the parser reports them.
      if (positions.failure == base::JsonFailure::DuplicateKey) {
        return fail(Error::json("duplicate field `" + positions.failure_detail + "`"));
      }
      return fail(parsed.error());
    }
    RecordReader reader(record);
    if (parsed->is_object()) {
      reader.root_ = std::move(*parsed);
    } else if (parsed->is_array()) {
      // The array form: the values in field order, every field present (null for an absent one).
      const std::string expected =
          fmt_struct(record) + " with " + std::to_string(fields.size()) + " elements";
      // The array must have one element for each field, the optional ones included. Five elements
      // for HelloA give: invalid length 5, expected struct HelloA with 6 elements.
      if (parsed->size() != fields.size()) {
        return fail(Error::json("invalid length " + std::to_string(parsed->size()) + ", expected " +
                                expected));
      }
      reader.root_ = Json::object();
      std::size_t i = 0;
      // Pairs names and values by position. The length check above keeps the index inside the
      // array.
      for (const std::string_view field : fields) {
        reader.root_[std::string(field)] = (*parsed)[i++];
      }
    } else {
      return fail(Error::json("invalid type: expected " + fmt_struct(record)));
    }
    return reader;
  }

  Result<std::string> text(std::string_view key) const {
    TVR_TRY(const Json* v, present(key));
    if (!v->is_string()) return wrong_type(key, "a string");
    return v->get<std::string>();
  }

  // A missing key and an explicit null both give an empty optional, but a value of another type is
  // still an error and is not taken as absent.
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    const auto it = root_.find(std::string(key));
    if (it == root_.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return wrong_type(key, "a string");
    return std::optional<std::string>(it->get<std::string>());
  }

  // The limit passed to json_unsigned is the largest 32-bit value, so the cast below cannot lose
  // digits. A number beyond it is reported as a wrong type, like a string would be.
  Result<std::uint32_t> u32(std::string_view key) const {
    TVR_TRY(const Json* v, present(key));
    auto n = base::json_unsigned(*v, 0xffff'ffffu, "field `" + std::string(key) + "`");
    if (!n) return wrong_type(key, "an unsigned 32-bit number");
    return static_cast<std::uint32_t>(*n);
  }

 private:
  explicit RecordReader(std::string_view record) : record_(record) {}
  static std::string fmt_struct(std::string_view record) { return "struct " + std::string(record); }

  // The pointer leads into root_, so it is good only as long as this reader lives. The getters
  // copy the value out before they return.
  Result<const Json*> present(std::string_view key) const {
    const auto it = root_.find(std::string(key));
    if (it == root_.end()) return fail(Error::json("missing field `" + std::string(key) + "`"));
    return &*it;
  }
  Unexpected<Error> wrong_type(std::string_view key, std::string_view expected) const {
    return fail(Error::json("invalid type for field `" + std::string(key) + "` of " +
                            fmt_struct(record_) + ": expected " + std::string(expected)));
  }

  // A view, not a copy: the record name has to outlive the reader. The parse functions here pass
  // string literals.
  std::string_view record_;
  Json root_;
};

// Exactly `N` bytes of strict base64, or the refusal `what`.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_exact(std::string_view text, std::string_view what) {
  auto bytes = base::base64_decode(text);
  // Text that is not base64 and text of the wrong length get the same refusal, so the copy below
  // always has exactly N bytes.
  if (!bytes || bytes->size() != N) return malformed(what);
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// For values whose length is not judged here: handshake messages, tags and the sealed key are left
// to the code that uses them.
Result<std::vector<std::uint8_t>> decode_any(std::string_view text, std::string_view what) {
  auto bytes = base::base64_decode(text);
  if (!bytes) return malformed(what);
  return std::move(*bytes);
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> fresh(base::RandomSource& random) {
  // Starts as zeros, but a failed random source returns its error, so the zeros are not handed out
  // as a nonce.
  std::array<std::uint8_t, N> out{};
  TVR_TRY_VOID(random.fill(out));
  return out;
}

std::string b64(crypto::ByteView bytes) {
  return base::base64_encode(bytes);
}

// Leaves the key out when there is no value, so a version 3 record has no mesh field instead of a
// null one.
void put_optional(Json& j, std::string_view key, const std::optional<std::string>& value) {
  if (value) j[std::string(key)] = *value;
}

// Starts this side's SPAKE2 from the code as typed; the normalised text is wiped on the way.
Result<Spake2> start_spake(Side side, std::string_view code, base::RandomSource& random) {
  const base::SecretBytes password = code_password(code);
  return Spake2::start(side, password.span(), random);
}

// A stream that hands out one byte read earlier before the rest of the connection.
class AfterFirstByte final : public lan::ByteStream {
 public:
  // Keeps a reference to rest, which must therefore outlive this object.
  AfterFirstByte(std::uint8_t first, lan::ByteStream& rest) : first_(first), rest_(rest) {}
  Result<void> write_all(lan::ByteView bytes) override { return rest_.write_all(bytes); }
  // Serves the stored byte once, then passes reads through. A first request for the four bytes of
  // a length prefix gets the stored byte in front and reads three from the connection.
  Result<void> read_exact(std::span<std::uint8_t> out) override {
    // Nothing to fill: return before the stored byte is spent on a buffer with no room for it.
    if (out.empty()) return {};
    if (!used_) {
      used_ = true;
      out[0] = first_;
      out = out.subspan(1);
      // A one-byte request is already met and must not wait on the connection.
      if (out.empty()) return {};
    }
    return rest_.read_exact(out);
  }

 private:
  std::uint8_t first_;
  bool used_ = false;
  lan::ByteStream& rest_;
};

}  // namespace

// ---- records ----

Result<std::string> HelloA::encode() const {
  // The binary fields already hold base64 text when a record is encoded; encode only lays them out
  // as JSON.
  Json j = Json::object();
  j["v"] = v;
  j["id_a"] = id_a;
  j["name_a"] = name_a;
  j["nonce_a"] = nonce_a;
  j["msg_a"] = msg_a;
  put_optional(j, "mesh_a", mesh_a);
  return base::dump_json(j);
}

// Fields are read in a fixed order, so of several bad ones the first in this order is reported.
// Only shape is checked here: whether the texts decode, and whether the version is one we speak,
// is for joiner_read_invite.
Result<HelloA> HelloA::parse(std::string_view payload) {
  TVR_TRY(
      const RecordReader r,
      RecordReader::of(payload, "HelloA", {"v", "id_a", "name_a", "nonce_a", "msg_a", "mesh_a"}));
  HelloA h;
  TVR_TRY(h.v, r.u32("v"));
  TVR_TRY(h.id_a, r.text("id_a"));
  TVR_TRY(h.name_a, r.text("name_a"));
  TVR_TRY(h.nonce_a, r.text("nonce_a"));
  TVR_TRY(h.msg_a, r.text("msg_a"));
  TVR_TRY(h.mesh_a, r.optional_text("mesh_a"));
  return h;
}

Result<std::string> ReplyB::encode() const {
  Json j = Json::object();
  j["id_b"] = id_b;
  j["name_b"] = name_b;
  j["nonce_b"] = nonce_b;
  j["msg_b"] = msg_b;
  j["mac_j"] = mac_j;
  put_optional(j, "mesh_b", mesh_b);
  return base::dump_json(j);
}

// Like HelloA, this checks shape alone. The approver decodes the contents in
// approver_consume_reply, where a missing mesh_b becomes a fault if the version needs it.
Result<ReplyB> ReplyB::parse(std::string_view payload) {
  TVR_TRY(const RecordReader r,
          RecordReader::of(payload, "ReplyB",
                           {"id_b", "name_b", "nonce_b", "msg_b", "mac_j", "mesh_b"}));
  ReplyB b;
  TVR_TRY(b.id_b, r.text("id_b"));
  TVR_TRY(b.name_b, r.text("name_b"));
  TVR_TRY(b.nonce_b, r.text("nonce_b"));
  TVR_TRY(b.msg_b, r.text("msg_b"));
  TVR_TRY(b.mac_j, r.text("mac_j"));
  TVR_TRY(b.mesh_b, r.optional_text("mesh_b"));
  return b;
}

Result<std::string> DeliverA::encode() const {
  Json j = Json::object();
  j["mac_a"] = mac_a;
  j["nonce"] = nonce;
  j["sealed"] = sealed;
  return base::dump_json(j);
}

// No optional fields, so all three must be present in the object form as well as the array form.
Result<DeliverA> DeliverA::parse(std::string_view payload) {
  TVR_TRY(const RecordReader r,
          RecordReader::of(payload, "DeliverA", {"mac_a", "nonce", "sealed"}));
  DeliverA d;
  TVR_TRY(d.mac_a, r.text("mac_a"));
  TVR_TRY(d.nonce, r.text("nonce"));
  TVR_TRY(d.sealed, r.text("sealed"));
  return d;
}

Result<std::string> AckB::encode() const {
  Json j = Json::object();
  j["mac_d"] = mac_d;
  return base::dump_json(j);
}

// With a single field, the array form is a list of one string.
Result<AckB> AckB::parse(std::string_view payload) {
  TVR_TRY(const RecordReader r, RecordReader::of(payload, "AckB", {"mac_d"}));
  AckB a;
  TVR_TRY(a.mac_d, r.text("mac_d"));
  return a;
}

// ---- checks ----

Result<std::string> checked_mesh_id(const std::optional<std::string>& id) {
  // A missing id and a malformed one get different messages. Callers ask only at versions that
  // carry mesh ids; at lower ones the field is ignored even if a peer sends it.
  if (!id) return protocol("pairing peer sent no mesh device id");
  if (!device::is_valid_device_id(*id)) {
    return protocol("pairing peer sent a malformed mesh device id");
  }
  return *id;
}

// Reads a number that a peer advertises, so anything odd counts as no announcement and not as an
// error. Signs, spaces and other non-digits give nothing. Leading zeros are accepted: 06 is 6.
std::optional<std::uint32_t> parse_advertised_pair_version(std::optional<std::string_view> text) {
  // Four digits at most keep the sum below 10,000, so it cannot overflow.
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Refuses 0 and what four digits allow above the limit: 1000 passes, 1001 does not.
  if (value == 0 || value > 1000) return std::nullopt;
  return value;
}

// ---- steps ----

Result<ApproverBegun> approver_begin(std::uint32_t version, std::string_view code,
                                     const OwnIdentity& self, base::RandomSource& random) {
  // Version and own mesh id are checked before any randomness is drawn or the code is touched, so
  // a refused start leaves nothing behind.
  if (version < kMinPairVersion || version > kMaxPairVersion) {
    return fail(Error::unsupported_version(version));
  }
  const bool mesh = speaks_mesh_ids(version);
  if (mesh && !device::is_valid_device_id(self.mesh_id)) return protocol(kNoUsableMeshId);
  TVR_TRY(const ExchangeNonce nonce_a, fresh<16>(random));
  TVR_TRY(Spake2 spake, start_spake(Side::A, code, random));

  HelloA hello;
  hello.v = version;
  hello.id_a = b64(self.public_key);
  hello.name_a = self.name;
  hello.nonce_a = b64(nonce_a);
  hello.msg_a = b64(spake.message());
  if (mesh) hello.mesh_a = self.mesh_id;

  // The empty braces stand for own_msg, which is filled in just below, once the SPAKE2 object has
  // moved into the state. Below the mesh versions the own id is stored as an empty string.
  ApproverState state{
      std::move(spake), {},     mesh ? self.mesh_id : std::string(), self.name, self.public_key,
      nonce_a,          version};
  // Kept apart from the SPAKE2 object because finish() consumes that object, while the transcript
  // built afterwards still needs the message that was sent.
  state.own_msg = state.spake.message();
  return ApproverBegun{std::move(state), std::move(hello)};
}

Result<JoinerInvite> joiner_read_invite(const HelloA& hello, std::uint32_t highest_version) {
  // The upper bound comes from the caller, so a joiner without a usable mesh id can refuse newer
  // versions here, before any field is decoded.
  if (hello.v < kMinPairVersion || hello.v > highest_version) {
    return fail(Error::unsupported_version(hello.v));
  }
  // Counts bytes, not characters, and comes before the name is kept for showing to the user.
  if (hello.name_a.size() > kMaxPairNameLen) return malformed("pairing name too long");
  TVR_TRY(const PublicKey id_a, decode_exact<32>(hello.id_a, "pairing device key"));
  TVR_TRY(const ExchangeNonce nonce_a, decode_exact<16>(hello.nonce_a, "pairing nonce"));
  TVR_TRY(std::vector<std::uint8_t> msg_a, decode_any(hello.msg_a, "pairing handshake message"));
  // Stays empty below the mesh versions, whatever the hello carried in that field.
  std::string mesh_a;
  if (speaks_mesh_ids(hello.v)) {
    TVR_TRY(mesh_a, checked_mesh_id(hello.mesh_a));
  }
  return JoinerInvite{hello.name_a, std::move(msg_a), std::move(mesh_a), id_a, nonce_a, hello.v};
}

Result<JoinerBegun> joiner_begin(const JoinerInvite& invite, std::string_view code,
                                 const OwnIdentity& self, base::RandomSource& random) {
  const bool mesh = speaks_mesh_ids(invite.version);
  if (mesh && !device::is_valid_device_id(self.mesh_id)) return protocol(kNoUsableMeshId);
  TVR_TRY(const ExchangeNonce nonce_b, fresh<16>(random));
  TVR_TRY(Spake2 spake, start_spake(Side::B, code, random));
  // Taken before finish() consumes the SPAKE2 object; both the transcript and the reply need it.
  const Message msg_b = spake.message();
  // A mistyped code does not fail here. SPAKE2 then gives the two sides different keys, and the
  // difference shows when the approver checks mac_j.
  TVR_TRY(crypto::Key k, std::move(spake).finish(invite.approver_msg));

  // The approver fills the same items from its own side, with a for the approver and b for the
  // joiner. The two transcripts must match byte for byte, or the tags will not verify even with
  // the right code.
  TranscriptItems items;
  items.version = invite.version;
  items.id_a = invite.approver_key;
  items.id_b = self.public_key;
  items.nonce_a = invite.nonce_a;
  items.nonce_b = nonce_b;
  items.msg_a = invite.approver_msg;
  items.msg_b = msg_b;
  items.mesh_a = invite.approver_mesh_id;
  items.mesh_b = self.mesh_id;
  items.name_a = invite.approver_name;
  items.name_b = self.name;
  std::vector<std::uint8_t> transcript = transcript_bytes(items);
  TVR_TRY(SessionKeys keys, derive_session_keys(std::move(k), transcript));

  ReplyB reply;
  reply.id_b = b64(self.public_key);
  reply.name_b = self.name;
  reply.nonce_b = b64(nonce_b);
  reply.msg_b = b64(msg_b);
  // Shows the approver that this side knows the code, before the approver has sent anything
  // sealed.
  reply.mac_j = b64(confirm_tag(keys.joiner_confirm, transcript));
  if (mesh) reply.mesh_b = self.mesh_id;

  // Empty below kAckFrom. The later steps look at this optional and not at the version to decide
  // whether a receipt is due.
  std::optional<crypto::Key> ack;
  if (invite.version >= kAckFrom) ack.emplace(std::move(keys.ack));
  JoinerState state{std::move(transcript),
                    mesh ? std::optional<std::string>(invite.approver_mesh_id) : std::nullopt,
                    std::move(keys.approver_confirm),
                    std::move(keys.seal),
                    invite.approver_key,
                    std::move(ack)};
  return JoinerBegun{std::move(state), std::move(reply)};
}

Result<ApproverConsumed> approver_consume_reply(ApproverState state, const ReplyB& reply,
                                                const crypto::Key& vault_key,
                                                std::string_view vault_id,
                                                base::RandomSource& random) {
  // The steps run from cheap checks to the secret ones: lengths, decoding, mesh id, key agreement,
  // tag, and sealing last. The state is taken by value and its SPAKE2 object is used up, so one
  // hello allows one guess at the code; another try needs a new approver_begin.
  if (reply.name_b.size() > kMaxPairNameLen) return malformed("pairing name too long");
  if (vault_id.size() > kMaxVaultIdLen) return malformed("vault id too long");
  TVR_TRY(const PublicKey id_b, decode_exact<32>(reply.id_b, "pairing device key"));
  TVR_TRY(const ExchangeNonce nonce_b, decode_exact<16>(reply.nonce_b, "pairing nonce"));
  TVR_TRY(const std::vector<std::uint8_t> msg_b,
          decode_any(reply.msg_b, "pairing handshake message"));
  TVR_TRY(const std::vector<std::uint8_t> mac_j,
          decode_any(reply.mac_j, "pairing confirmation tag"));
  const bool mesh = speaks_mesh_ids(state.version);
  std::string mesh_b;
  if (mesh) {
    TVR_TRY(mesh_b, checked_mesh_id(reply.mesh_b));
  }
  TVR_TRY(crypto::Key k, std::move(state.spake).finish(msg_b));

  // The mirror of the joiner's list: own values, kept in the state since the hello, go to the a
  // side, and what the reply brought goes to the b side.
  TranscriptItems items;
  items.version = state.version;
  items.id_a = state.own_key;
  items.id_b = id_b;
  items.nonce_a = state.nonce_a;
  items.nonce_b = nonce_b;
  items.msg_a = state.own_msg;
  items.msg_b = msg_b;
  items.mesh_a = state.own_mesh_id;
  items.mesh_b = mesh_b;
  items.name_a = state.own_name;
  items.name_b = reply.name_b;
  const std::vector<std::uint8_t> transcript = transcript_bytes(items);
  TVR_TRY(const SessionKeys keys, derive_session_keys(std::move(k), transcript));
  // The gate of the exchange. A wrong code, or a field changed on the way, gives another tag, and
  // the function returns before the vault key is used.
  TVR_TRY_VOID(verify_confirm_tag(keys.joiner_confirm, transcript, mac_j));

  const crypto::Digest mac_a = confirm_tag(keys.approver_confirm, transcript);
  // Sealed under a key of this session and with its transcript, so a delivery recorded from one
  // pairing does not open in another.
  TVR_TRY(const SealedDelivery sealed,
          seal_delivery(keys.seal, transcript, vault_id, vault_key, random));
  DeliverA deliver{b64(mac_a), b64(sealed.nonce), b64(sealed.sealed)};
  // mesh_b is moved out only now, after the transcript has been built from it.
  ApproverDelivered delivered{
      reply.name_b, mesh ? std::optional<std::string>(std::move(mesh_b)) : std::nullopt, id_b};
  std::optional<AwaitedAck> ack;
  if (state.version >= kAckFrom) {
    // The expected receipt is computed here because the session keys are local and gone on return;
    // the caller keeps just the tag to compare with.
    ack = AwaitedAck{delivery_ack_tag(keys.ack, transcript, sealed.nonce, sealed.sealed)};
  }
  return ApproverConsumed{std::move(deliver), std::move(delivered), ack};
}

Result<JoinerOpened> joiner_open_deliver(JoinerState state, const DeliverA& deliver) {
  TVR_TRY(const std::vector<std::uint8_t> mac_a,
          decode_any(deliver.mac_a, "pairing confirmation tag"));
  TVR_TRY(const crypto::Nonce nonce,
          decode_exact<crypto::kNonceLen>(deliver.nonce, "pairing nonce"));
  TVR_TRY(const std::vector<std::uint8_t> sealed, decode_any(deliver.sealed, "sealed vault key"));
  // The approver's tag is checked before the sealed part is opened, so a vault from a peer that
  // does not know the code is refused and not joined.
  TVR_TRY_VOID(verify_confirm_tag(state.approver_confirm, state.transcript, mac_a));
  TVR_TRY(JoinerDelivered delivered,
          open_delivery(state.seal, state.transcript, nonce, sealed, state.approver_key,
                        std::move(state.approver_mesh_id)));
  std::optional<AckB> ack;
  if (state.ack) {
    // Covers the decoded nonce and sealed bytes, the same values the approver used for its
    // expected tag, so it confirms this very delivery.
    ack = AckB{b64(delivery_ack_tag(*state.ack, state.transcript, nonce, sealed))};
  }
  return JoinerOpened{std::move(delivered), std::move(ack)};
}

// Drops the receipt. From kAckFrom on the approver still waits for one, so a caller that talks to
// a live approver needs joiner_open_deliver and has to send the ack itself.
Result<JoinerDelivered> joiner_consume_deliver(JoinerState state, const DeliverA& deliver) {
  TVR_TRY(JoinerOpened opened, joiner_open_deliver(std::move(state), deliver));
  return std::move(opened.delivered);
}

Result<void> approver_check_ack(const AwaitedAck& awaited, const AckB& ack) {
  // The length is tested before the comparison because crypto_verify_32 reads exactly 32 bytes
  // from each side. It takes the same time wherever the tags differ. Bad base64, a wrong length
  // and a wrong tag all get the same refusal.
  const auto tag = base::base64_decode(ack.mac_d);
  // A joiner that could not open the delivery cannot make this tag.
  if (!tag || tag->size() != crypto::kDigestLen ||
      crypto_verify_32(tag->data(), awaited.expected.data()) != 0) {
    return protocol(kAckRefused);
  }
  return {};
}

// ---- frames ----

Result<lan::Bytes> read_pairing_frame(lan::TcpStream& stream, FrameWait wait) {
  // The first wait covers the time a person may take to type or decide. It is raised to at least 1
  // ms because a socket receive timeout of zero means no limit at all.
  TVR_TRY_VOID(stream.set_read_timeout(std::max(wait.first_byte, std::chrono::milliseconds{1})));
  std::array<std::uint8_t, 1> first{};
  TVR_TRY_VOID(stream.read_exact(first));
  lan::DeadlineStream bounded(stream);
  // One fixed moment for the whole rest of the frame, counted from the first byte. With a timeout
  // per read, a peer sending a byte now and then could hold the connection open far longer.
  bounded.set_deadline(std::chrono::steady_clock::now() + wait.rest);
  // The byte already read is the start of the length prefix, so it is put back in front for
  // read_frame_within.
  AfterFirstByte rest(first[0], bounded);
  return lan::read_frame_within(rest, kPairingFrameCap);
}

// The same cap as on reading, so this side does not send a frame that read_pairing_frame would
// turn down.
Result<void> write_pairing_frame(lan::TcpStream& stream, lan::ByteView payload) {
  return lan::write_frame_within(stream, payload, kPairingFrameCap);
}

// ---- drivers ----

Result<ApproverState> approver_send_hello(lan::TcpStream& stream, std::uint32_t version,
                                          std::string_view code, const OwnIdentity& self,
                                          base::RandomSource& random) {
  TVR_TRY(ApproverBegun begun, approver_begin(version, code, self, random));
  TVR_TRY_VOID(write_pairing_record(stream, begun.hello));
  // The state belongs to this hello and goes to approver_await_and_deliver with the same stream.
  return std::move(begun.state);
}

Result<ApproverDelivered> approver_await_and_deliver(lan::TcpStream& stream, ApproverState state,
                                                     const crypto::Key& vault_key,
                                                     std::string_view vault_id,
                                                     const DeliveryCheck& before_delivery,
                                                     FrameWait reply_wait,
                                                     base::RandomSource& random,
                                                     FrameWait ack_wait) {
  TVR_TRY(const ReplyB reply, read_pairing_record<ReplyB>(stream, reply_wait));
  TVR_TRY(ApproverConsumed consumed,
          approver_consume_reply(std::move(state), reply, vault_key, vault_id, random));
  // Runs after the joiner has proved the code and before the vault leaves this device, so it is
  // the last point where a caller can stop, for example because the code was cancelled meanwhile.
  // An empty function means no check.
  if (before_delivery) {
    TVR_TRY_VOID(before_delivery());
  }
  TVR_TRY_VOID(write_pairing_record(stream, consumed.deliver));
  // If the receipt is missing the whole call fails, although the delivery has been written: the
  // caller gets no new device to record.
  TVR_TRY_VOID(approver_await_ack(stream, consumed, ack_wait));
  return std::move(consumed.delivered);
}

Result<void> approver_await_ack(lan::TcpStream& stream, const ApproverConsumed& consumed,
                                FrameWait wait) {
  // Versions without a receipt end here, successfully, with no further read.
  if (!consumed.ack) return {};
  auto ack = read_pairing_record<AckB>(stream, wait);
  // Whatever kept the receipt away (a closed connection, silence, garbage), there is none.
  if (!ack) return protocol(kAckRefused);
  return approver_check_ack(*consumed.ack, *ack);
}

Result<JoinerInvite> joiner_read_hello(lan::TcpStream& stream, std::uint32_t highest_version,
                                       FrameWait wait) {
  TVR_TRY(const HelloA hello, read_pairing_record<HelloA>(stream, wait));
  // A hello that parses can still be refused for its version, its name or a key of the wrong
  // length.
  return joiner_read_invite(hello, highest_version);
}

Result<JoinerDelivered> joiner_answer_and_receive(lan::TcpStream& stream,
                                                  const JoinerInvite& invite, std::string_view code,
                                                  const OwnIdentity& self, FrameWait deliver_wait,
                                                  base::RandomSource& random) {
  // Order on the wire: reply, delivery, receipt. The code is used in this first step; everything
  // later works from the state it leaves.
  TVR_TRY(JoinerBegun begun, joiner_begin(invite, code, self, random));
  TVR_TRY_VOID(write_pairing_record(stream, begun.reply));
  TVR_TRY(const DeliverA deliver, read_pairing_record<DeliverA>(stream, deliver_wait));
  TVR_TRY(JoinerOpened opened, joiner_open_deliver(std::move(begun.state), deliver));
  // Not joined until the approver has the receipt: it records this device only then.
  if (opened.ack) {
    // If the receipt cannot be written, the opened vault is dropped and the joiner reports
    // failure, in step with an approver that saw no receipt.
    TVR_TRY_VOID(write_pairing_record(stream, *opened.ack));
  }
  return std::move(opened.delivered);
}

}  // namespace tolvarine_core::pairing
