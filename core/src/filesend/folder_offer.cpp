/*
 * Carries a file between two devices through a shared folder, as one self-contained offer file
 * each time. Writing checks the limits, builds the header line, seals the framed name and bytes
 * with that exact line as associated data, then creates the file under the recipient's outbox.
 * Listing scans that outbox and runs the same steps backwards, passing over whatever does not
 * decode, while tombstoning finds an offer by its header and swaps it for an empty marker. Both
 * directions measure against the same size constants, so the limits on the two sides have to be
 * changed together. The overloads that take a path check the device id, open the folder and hand
 * over to the ones that take an open folder.
 */
#include "filesend/folder_offer.hpp"

#include <algorithm>
#include <array>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace tolvarine_core::filesend {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::ObjectReader;

constexpr std::array<std::string_view, 8> kHeaderKeys = {
    "v", "from", "ts", "mime", "size", "nonce", "transfer_id", "from_name"};
constexpr std::size_t kNameLenBytes = 4;

// The id becomes a single path component below the outbox, so whatever could name another folder
// is refused. The search for ".." matches anywhere, which also turns away a harmless looking
// "x..y". The separator set is given with its length of 3 because it ends in a NUL that would
// otherwise cut it short.
Result<void> check_device_id(std::string_view id) {
  if (id.empty() || id == "." || id.find("..") != std::string_view::npos ||
      id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return fail(Case::MalformedClip, "invalid outbox device id");
  return {};
}

// The outbox relative to the root, as the back end takes its paths.
Result<std::string> outbox_rel(std::string_view device_id) {
  TVR_TRY_VOID(check_device_id(device_id));
  return std::string(kOutboxDir) + "/" + std::string(device_id);
}

// A tombstone such as "1-abcd.tvrfile.del" ends in another suffix and so drops out here, which is
// why a retired offer is not looked at again.
bool is_offer_file_name(std::string_view name) {
  return name.size() >= 8 && name.ends_with(kFolderOfferSuffix);
}

// Used for the "most that would fit" figure in errors: when the overhead alone passes the limit
// the answer is 0, where plain unsigned subtraction would wrap to a huge number.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

}  // namespace

// The returned text is also the associated data of the seal, so the writer must store these very
// bytes and not encode the header a second time.
Result<std::string> FolderOfferHeader::encode() const {
  Json j = Json::object();
  j["v"] = v;
  j["from"] = from;
  j["ts"] = ts;
  j["mime"] = mime;
  j["size"] = size;
  j["nonce"] = nonce;
  j["transfer_id"] = transfer_id;
  j["from_name"] = from_name;
  return base::dump_json(j);
}

Result<FolderOfferHeader> FolderOfferHeader::parse(std::string_view line) {
  base::StrictJsonOptions options;
  options.kept_keys = kHeaderKeys;
  options.defer_number_faults = true;
  options.defer_duplicate_keys = true;
  // Anything an offer file the listing reads may hold.
  options.max_bytes = kFolderOfferFileMax;
  TVR_TRY(const Json value, base::parse_strict(line, options));
  TVR_TRY(const auto r, ObjectReader::of(value));
  FolderOfferHeader h;
  TVR_TRY(h.v, r.u32("v"));
  TVR_TRY(h.from, r.string("from"));
  TVR_TRY(h.ts, r.u64("ts"));
  TVR_TRY(h.mime, r.string("mime"));
  TVR_TRY(h.size, r.u64("size"));
  TVR_TRY(h.nonce, r.string("nonce"));
  TVR_TRY(h.transfer_id, r.string("transfer_id"));
  TVR_TRY(h.from_name, r.string("from_name"));
  return h;
}

Result<fs::path> outbox_dir(const fs::path& sync_root, std::string_view device_id) {
  TVR_TRY_VOID(check_device_id(device_id));
  return sync_root / kOutboxDir / fs::path(std::string(device_id));
}

Result<void> write_atomic(const fs::path& dest, std::span<const std::uint8_t> bytes) {
  return backend::WatchedFolder::write_atomic(dest, backend::FileBytes(bytes.begin(), bytes.end()));
}

// The length goes out lowest byte first whatever the machine's byte order: for "a.bin" the frame
// starts 05 00 00 00. The length field is 32 bits wide; write_folder_offer has already held the
// name below the payload cap by the time it calls this.
base::SecretBytes frame_name_and_bytes(std::string_view name, std::span<const std::uint8_t> bytes) {
  base::SecretBytes out(kNameLenBytes + name.size() + bytes.size());
  const auto n = static_cast<std::uint32_t>(name.size());
  for (std::size_t i = 0; i < kNameLenBytes; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(name.begin(), name.end(), out.data() + kNameLenBytes);
  std::copy(bytes.begin(), bytes.end(), out.data() + kNameLenBytes + name.size());
  return out;
}

// Undoes frame_name_and_bytes: 03 00 00 00 'a' '.' 'b' 'x' 'y' gives the name "a.b" and the bytes
// "xy". A name length equal to what is left is valid and means an empty file.
Result<NamedBytes> unframe_name_and_bytes(std::span<const std::uint8_t> payload) {
  if (payload.size() < kNameLenBytes)
    return fail(Case::MalformedClip, "folder offer payload truncated");
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kNameLenBytes; ++i) n |= std::uint64_t{payload[i]} << (8 * i);
  const auto rest = payload.subspan(kNameLenBytes);
  // Compares with what is left after the prefix instead of adding to the length, so a large stored
  // value cannot wrap, and both the view and the subspan below stay within the payload.
  if (n > rest.size()) return fail(Case::MalformedClip, "folder offer name length out of range");
  const std::string_view name(reinterpret_cast<const char*>(rest.data()), n);
  if (!base::is_valid_utf8(name))
    return fail(Case::MalformedClip, "folder offer name is not valid utf-8");
  return NamedBytes{std::string(name), base::SecretBytes(rest.subspan(n))};
}

Result<LanFileOffer> decode_folder_offer(const crypto::Key& vault_key,
                                         std::span<const std::uint8_t> file) {
  // Only the first newline splits the file. The sealed part is binary and may hold more of them,
  // while a line break inside a header string is escaped by JSON and cannot end the line early.
  const auto nl = std::find(file.begin(), file.end(), std::uint8_t{'\n'});
  if (nl == file.end()) return fail(Case::MalformedClip, "folder offer missing header line");
  const auto line_len = static_cast<std::size_t>(nl - file.begin());
  const auto line = file.first(line_len);
  const auto sealed = file.subspan(line_len + 1);
  TVR_TRY(const FolderOfferHeader h,
          FolderOfferHeader::parse({reinterpret_cast<const char*>(line.data()), line.size()}));
  // The version and both size limits are checked before any decryption, so an offer that is too
  // large costs no more than parsing its header.
  if (h.v != 1) return fail(Error::unsupported_version(h.v));
  if (h.size > kOfferInMemoryMax) return fail(Error::too_large(h.size, kOfferInMemoryMax));
  // The cap this is checked against, not the file limit it derives from.
  if (sealed.size() > kFolderOfferSealedMax)
    return fail(Error::too_large(sealed.size(), kFolderOfferSealedMax));
  TVR_TRY(const auto nonce_bytes, unb64(h.nonce));
  // The copy below goes into an array of fixed size, so the length has to match exactly first.
  if (nonce_bytes.size() != crypto::kNonceLen)
    return fail(Case::MalformedKey, "folder offer nonce is not NONCE_LEN bytes");
  crypto::Nonce nonce{};
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  // The line is passed just as it was read, without its newline. Encoding the parsed header again
  // could change spacing, or lose keys the parser ignores, and the seal would then no longer open.
  TVR_TRY(const base::SecretBytes plain, crypto::decrypt(vault_key, nonce, line, sealed));
  TVR_TRY(NamedBytes framed, unframe_name_and_bytes(plain.span()));
  LanFileOffer offer;
  offer.name = std::move(framed.name);
  offer.mime = h.mime;
  offer.transfer_id = h.transfer_id;
  offer.from_name = h.from_name;
  offer.size = h.size;
  offer.data = std::move(framed.bytes);
  return offer;
}

Result<std::string> write_folder_offer(const backend::WatchedFolder& sync_folder,
                                       std::string_view recipient_id, std::string_view from_id,
                                       std::string_view from_name, const crypto::Key& vault_key,
                                       const FolderOfferFile& file, base::Clock& clock,
                                       base::RandomSource& random) {
  const std::uint64_t count = file.bytes.size();
  // Bounding the count first also keeps the sums below far from overflowing.
  if (count > kOfferInMemoryMax) return fail(Error::too_large(count, kOfferInMemoryMax));
  // A reader refuses a payload past its cap, name and framing included: such an offer would
  // be written and then never listed.
  const std::uint64_t framing = kNameLenBytes + file.name.size();
  // With the name "a.bin" the framing is 4 + 5 = 9 bytes, which leaves room for 52,428,791 bytes
  // of file.
  const std::uint64_t payload_room = saturating_sub(kFolderOfferPayloadMax, framing);
  if (framing + count > kFolderOfferPayloadMax) return fail(Error::too_large(count, payload_room));
  if (!base::is_valid_utf8(file.name))
    return fail(Case::MalformedClip, "folder offer name is not valid utf-8");
  TVR_TRY(const std::string rel_dir, outbox_rel(recipient_id));

  // Offers of a vault share one key, so each needs a nonce of its own; it travels in the header
  // for the reader to use.
  TVR_TRY(const auto nonce, crypto::random_array<crypto::kNonceLen>(random));
  TVR_TRY(std::string transfer_id, base::uuid_v4(random));
  FolderOfferHeader h;
  h.from = std::string(from_id);
  h.ts = clock.now_ms();
  h.mime = std::string(file.mime);
  h.size = count;
  h.nonce = base::base64_encode(nonce);
  h.transfer_id = transfer_id;
  h.from_name = std::string(from_name);
  // The header has to be complete by now: the line is both measured for the file limit and bound
  // into the seal, so a field set later would reach neither.
  TVR_TRY(const std::string line, h.encode());
  // Likewise the listing's cap on the whole file, which a long header line can reach.
  const std::uint64_t overhead = line.size() + 1 + framing + crypto::kTagLen;
  if (overhead + count > kFolderOfferFileMax)
    return fail(Error::too_large(count, saturating_sub(kFolderOfferFileMax, overhead)));

  const base::SecretBytes framed = frame_name_and_bytes(file.name, file.bytes);
  TVR_TRY(const auto sealed,
          crypto::encrypt(vault_key, nonce, crypto::as_bytes(line), framed.span()));
  backend::FileBytes out;
  out.reserve(line.size() + 1 + sealed.size());
  out.insert(out.end(), line.begin(), line.end());
  out.push_back('\n');
  out.insert(out.end(), sealed.begin(), sealed.end());

  std::array<std::uint8_t, 2> suffix{};
  TVR_TRY_VOID(random.fill(suffix));
  // Two random bytes give the 4 hex digits, as in "1700000000123-0f0f.tvrfile". They keep offers
  // written in the same millisecond apart, and in the rare case that they match too, the
  // create-only write below fails instead of replacing.
  const std::string name =
      std::to_string(h.ts) + "-" + base::hex_encode(suffix) + std::string(kFolderOfferSuffix);
  // The outbox is made only after every check and the sealing have passed, so a refused offer
  // leaves no empty folder behind.
  TVR_TRY_VOID(sync_folder.make_root_dirs(rel_dir));
  TVR_TRY_VOID(
      sync_folder.write_root_file(rel_dir + "/" + name, out, backend::RootWrite::CreateOnly));
  return transfer_id;
}

Result<std::vector<LanFileOffer>> list_folder_offers(const backend::WatchedFolder& sync_folder,
                                                     std::string_view self_id,
                                                     const crypto::Key& vault_key) {
  TVR_TRY(const std::string rel_dir, outbox_rel(self_id));
  std::vector<LanFileOffer> out;
  std::uint64_t total = 0;
  // The callback returns true to go on to the next entry and false to end the scan. A file that
  // cannot be used returns true, so one damaged or foreign offer does not hide those after it.
  TVR_TRY_VOID(sync_folder.scan_root_folder(
      rel_dir, is_offer_file_name, [&](const backend::WatchedFolder::FolderEntry& entry) {
        if (out.size() >= kFolderOffersPerListing) return false;
        const auto size = entry.size();
        if (!size || *size > kFolderOfferFileMax) return true;
        // The total counts decoded file bytes, while the candidate is weighed by its whole size on
        // disk, before it is read. An offer that would pass the limit ends the listing; it is not
        // skipped in favour of a smaller one further on.
        if (total + *size > kFolderListingBytes) return false;
        // The limit is given again for the read because the file may have grown since its size was
        // taken.
        const auto bytes = entry.read(kFolderOfferFileMax);
        if (!bytes) return true;
        auto offer = decode_folder_offer(vault_key, *bytes);
        if (!offer) return true;
        // Must come before the move on the next line, which empties the offer.
        total += std::get<base::SecretBytes>(offer->data).size();
        out.push_back(std::move(offer).value());
        return true;
      }));
  return out;
}

// Compares the readable header line only, so it takes no vault key and opens no seal. The scan
// just records the file's name; the folder is changed after it has ended.
Result<void> tombstone_folder_offer(const backend::WatchedFolder& sync_folder,
                                    std::string_view self_id, std::string_view transfer_id) {
  TVR_TRY(const std::string rel_dir, outbox_rel(self_id));
  std::string found;
  TVR_TRY_VOID(sync_folder.scan_root_folder(
      rel_dir, is_offer_file_name, [&](const backend::WatchedFolder::FolderEntry& entry) {
        const auto size = entry.size();
        if (!size || *size > kFolderOfferFileMax) return true;
        const auto bytes = entry.read(kFolderOfferFileMax);
        if (!bytes) return true;
        const auto nl = std::find(bytes->begin(), bytes->end(), std::uint8_t{'\n'});
        if (nl == bytes->end()) return true;
        const auto h = FolderOfferHeader::parse({reinterpret_cast<const char*>(bytes->data()),
                                                 static_cast<std::size_t>(nl - bytes->begin())});
        if (!h || h->transfer_id != transfer_id) return true;
        found = std::string(entry.name());
        return false;
      }));
  // A matching entry's name ends in the offer suffix and so is not empty, which lets an empty
  // string stand for "no match".
  if (found.empty()) return {};
  const std::string offer = rel_dir + "/" + found;
  // The tombstone comes first: if it cannot be created the function returns here with the offer
  // untouched. In the other order a failure in between would lose the offer and leave no marker.
  TVR_TRY_VOID(sync_folder.write_root_file(offer + std::string(kFolderTombstoneSuffix), {},
                                           backend::RootWrite::CreateOnly));
  return sync_folder.remove_root_file(offer);
}

Result<std::string> write_folder_offer(const fs::path& sync_root, std::string_view recipient_id,
                                       std::string_view from_id, std::string_view from_name,
                                       const crypto::Key& vault_key, const FolderOfferFile& file) {
  // Checked before opening, because opening for writing creates the root where it is missing, and
  // a bad id should leave nothing on disk.
  TVR_TRY_VOID(check_device_id(recipient_id));
  TVR_TRY(const auto folder, backend::WatchedFolder::open(sync_root));
  return write_folder_offer(folder, recipient_id, from_id, from_name, vault_key, file);
}

Result<std::vector<LanFileOffer>> list_folder_offers(const fs::path& sync_root,
                                                     std::string_view self_id,
                                                     const crypto::Key& vault_key) {
  TVR_TRY_VOID(check_device_id(self_id));
  // A root that does not exist is no failure at this point: it ends as an empty listing, the same
  // as a missing outbox.
  return list_folder_offers(backend::WatchedFolder::open_read_only(sync_root), self_id, vault_key);
}

Result<void> tombstone_folder_offer(const fs::path& sync_root, std::string_view self_id,
                                    std::string_view transfer_id) {
  TVR_TRY_VOID(check_device_id(self_id));
  // The handle that creates no folders is enough here, as the tombstone goes into an outbox where
  // an offer was just found.
  return tombstone_folder_offer(backend::WatchedFolder::open_read_only(sync_root), self_id,
                                transfer_id);
}

}  // namespace tolvarine_core::filesend
