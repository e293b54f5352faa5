// Watermark file, no other framing:
//
//   offset  length  content
//   0       n       payload: compact UTF-8 JSON, no line feed
//                   {"device_id":"…","watermark":N,"recent":{"9":"…","10":"…"},"updated_ms":N
//                    [,"vault_pub":"…"]}   ("recent" keys are decimal, ascending numerically)
//   n       1       0x0A
//   n+1     32      HMAC-SHA256(mac key, kMacLabel || payload)
//
// The first line feed ends the payload, so a MAC byte of 0x0A is harmless.
#include "foundation/watermark.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "base/secret.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_core::watermark {
namespace {

// Fixed and NUL-ended so that no other MAC under the same key can start with the same bytes.
constexpr std::string_view kMacLabel{"tolvarine watermark v1\0", 23};

// The medium never hands over more than this of a watermark file.
constexpr std::size_t kMaxPayload = 65536;

Unexpected<Error> malformed(const char* text) {
  return fail(Case::MalformedWatermark, text);
}

// Only the canonical decimal form: "01" and "1" would otherwise name the same entry.
std::optional<std::uint64_t> parse_seq(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Any error here becomes "invalid json body"; the reason is not passed on.
Result<WatermarkPayload> parse_payload(std::string_view text) {
  base::StrictJsonOptions options;
  options.max_bytes = kMaxPayload;
  // Unknown keys are ignored whatever they hold; only the fields read below judge their numbers.
  options.defer_number_faults = true;
  TVR_TRY(const base::Json json, base::parse_strict(text, options));
  TVR_TRY(const auto root, base::ObjectReader::of(json));

  WatermarkPayload out;
  TVR_TRY(out.device_id, root.string("device_id"));
  TVR_TRY(out.watermark, root.u64("watermark"));
  TVR_TRY(out.updated_ms, root.u64("updated_ms"));
  TVR_TRY(out.vault_pub, root.opt_string("vault_pub"));
  if (root.has("recent")) {
    TVR_TRY(const auto recent, root.object("recent"));
    for (const auto& [key, value] : recent.json().items()) {
      const auto seq = parse_seq(key);
      if (!seq || !value.is_string()) {
        return Unexpected(recent.field_error(key, "expected a clip name under a sequence number"));
      }
      out.recent.emplace(*seq, value.get<std::string>());
    }
  }
  return out;
}

}  // namespace

void bound_recent_map(RecentMap& recent, std::size_t limit) {
  while (recent.size() > limit) recent.erase(recent.begin());
}

crypto::HmacSha256 watermark_mac_ctx(const crypto::Key& mac_key, crypto::ByteView payload) {
  crypto::HmacSha256 mac(mac_key.bytes());
  mac.update(kMacLabel);
  mac.update(payload);
  return mac;
}

Result<std::vector<std::uint8_t>> build(const crypto::Key& mac_key, std::string_view device_id,
                                        std::uint64_t watermark, const RecentMap& recent,
                                        std::uint64_t updated_ms,
                                        const std::optional<std::string>& vault_pub) {
  RecentMap bounded = recent;
  bound_recent_map(bounded, kRecentLimit);

  base::Json recent_json = base::Json::object();
  for (const auto& [seq, name] : bounded) recent_json[std::to_string(seq)] = name;
  base::Json payload = base::Json::object();
  payload["device_id"] = std::string(device_id);
  payload["watermark"] = watermark;
  payload["recent"] = std::move(recent_json);
  payload["updated_ms"] = updated_ms;
  if (vault_pub) payload["vault_pub"] = *vault_pub;

  TVR_TRY(const std::string text, base::dump_json(payload));
  const auto payload_bytes = crypto::as_bytes(text);
  const crypto::Digest mac = watermark_mac_ctx(mac_key, payload_bytes).finish();
  std::vector<std::uint8_t> file;
  file.reserve(payload_bytes.size() + 1 + mac.size());
  file.insert(file.end(), payload_bytes.begin(), payload_bytes.end());
  file.push_back('\n');
  file.insert(file.end(), mac.begin(), mac.end());
  return file;
}

Result<WatermarkPayload> verify_and_parse(const crypto::Key& mac_key, crypto::ByteView file) {
  const auto newline = std::find(file.begin(), file.end(), std::uint8_t{'\n'});
  if (newline == file.end()) return malformed("missing hmac delimiter");
  const auto payload_len = static_cast<std::size_t>(newline - file.begin());
  const crypto::ByteView payload = file.first(payload_len);
  const crypto::ByteView stored_mac = file.subspan(payload_len + 1);
  if (stored_mac.size() != crypto::kDigestLen) return malformed("wrong hmac length");

  const crypto::Digest expected = watermark_mac_ctx(mac_key, payload).finish();
  if (!base::equal_ct(expected, stored_mac)) return fail(Case::AuthFailed);

  auto parsed = parse_payload(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!parsed) return malformed("invalid json body");
  return std::move(parsed).value();
}

}  // namespace tolvarine_core::watermark
