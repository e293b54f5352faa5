/*
 * Judges values a peer sent, using only the arguments and fixed limits. Ids and events are
 * accepted or refused whole, while names and host lists are cut down to what fits. Both name
 * functions share one character filter and re-encode what passes it, and both event checks share
 * one timestamp window.
 */
#include "lan/wire_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "foundation/clip_name.hpp"

namespace tolvarine_core::lan {
namespace {

// Characters that render as nothing or reorder the text around them: a peer's name must not
// hide, fake or flip what is shown next to it.
bool name_filter_drops(char32_t c) {
  // The ranges are inclusive and leave gaps on purpose of the table: U+2065 lies between two of
  // them and is kept.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 gives 0xC0 | 3 = 0xC3 here and 0x80 | 0x29 = 0xA9 below.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t utf8_len(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

bool ts_in_range(std::uint64_t ts, std::uint64_t now_ms) {
  // Saturates instead of wrapping: near the top of the range a wrapped sum would be a tiny limit
  // that refuses current timestamps. The limit itself is excluded, and so is a timestamp of zero.
  const std::uint64_t limit = now_ms > std::numeric_limits<std::uint64_t>::max() - kEventClockSkewMs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : now_ms + kEventClockSkewMs;
  return ts != 0 && ts < limit;
}

}  // namespace

Result<void> check_wire_device_id(std::string_view id) {
  // Length comes before the alphabet, so an overlong id with bad characters is reported by its
  // length and at most 64 bytes are scanned.
  if (id.empty() || id.size() > kWireDeviceIdMax) {
    return fail(Case::LanProtocol,
                fmt::format("peer announced a device id of {} bytes; 1..={} required", id.size(),
                            kWireDeviceIdMax));
  }
  for (const char ch : id) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) {
      return fail(Case::LanProtocol,
                  "peer announced a device id with characters outside [A-Za-z0-9_-]");
    }
  }
  return {};
}

std::string bound_wire_peer_name(std::string_view name) {
  std::string out;
  std::size_t kept = 0;
  // Counts characters kept, not bytes read: dropped ones use up no room, and 64 four-byte
  // characters may give 256 bytes.
  for (std::size_t i = 0; i < name.size() && kept < kWirePeerNameMax;) {
    const char32_t c = base::next_code_point(name, i);
    if (name_filter_drops(c)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

std::string bound_pair_request_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = base::next_code_point(name, i);
    if (name_filter_drops(c)) continue;
    // Stops rather than skips, so that the result stays a prefix of the filtered name: after 62
    // letters a two-byte character would reach 64, and a one-byte letter behind it must not slip
    // into the last place.
    if (out.size() + utf8_len(c) > kPairRequestNameMax) break;
    append_utf8(out, c);
  }
  return out;
}

Result<void> check_pair_request_mesh_id(std::string_view id) {
  // An empty mesh id is allowed here, unlike an empty device id.
  if (id.empty()) return {};
  return check_wire_device_id(id);
}

int joiner_seen_host_rank(const IpAddr& host) {
  // Lower ranks are kept first: other IPv4 is 0, other IPv6 1, link-local IPv4 2 and link-local
  // IPv6 3.
  if (host.is_v4()) return host.is_link_local() ? 2 : 0;
  return host.is_link_local() ? 3 : 1;
}

std::vector<IpAddr> cap_joiner_seen_hosts(std::vector<IpAddr> hosts) {
  // A list within the cap keeps its order; only a longer one is sorted, stably, so that equal
  // ranks keep the order they came in.
  if (hosts.size() <= kJoinerSeenMaxHosts) return hosts;
  std::stable_sort(hosts.begin(), hosts.end(), [](const IpAddr& a, const IpAddr& b) {
    return joiner_seen_host_rank(a) < joiner_seen_host_rank(b);
  });
  hosts.resize(kJoinerSeenMaxHosts);
  return hosts;
}

bool version_vector_within_bounds(const version_vector::VersionVector& vector) {
  // All the bounds are inclusive, and an empty vector passes.
  if (vector.entries().size() > kVvMaxDevices) return false;
  return std::all_of(vector.entries().begin(), vector.entries().end(), [](const auto& entry) {
    const auto& p = entry.second;
    return p.contiguous <= kVvMaxCounter && p.highest <= kVvMaxCounter &&
           p.gaps.size() <= kVvMaxGaps;
  });
}

bool marker_event_valid(const MarkerEvent& event, std::uint64_t now_ms) {
  if (event.kind != "pin" && event.kind != "unpin" && event.kind != "del") return false;
  if (!ts_in_range(event.ts, now_ms)) return false;
  return format::parse_filename(event.name).has_value();
}

bool mode_event_valid(const ModeEvent& event, std::uint64_t now_ms) {
  const bool webdav = event.mode == "webdav";
  if (!webdav && event.mode != "lan_only" && event.mode != "folder") return false;
  if (!ts_in_range(event.ts, now_ms)) return false;
  // Only "webdav" may carry a blob; for the other modes even an empty string counts as one and is
  // refused.
  if (!webdav) return !event.webdav.has_value();
  // The size is checked on the encoded text, before any decoding work is spent on it.
  if (!event.webdav || event.webdav->size() > kWebdavBlobMax) return false;
  return base::base64_decode(*event.webdav).has_value();
}

}  // namespace tolvarine_core::lan
