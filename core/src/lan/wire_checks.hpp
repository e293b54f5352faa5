// What a device checks of what a peer announces before it believes it: device ids, display
// names, a sighting's hosts, version-vector bounds and the validity of marker and sync-method
// events. Pure; any thread. Only the id checks fail (`LanProtocol`); the rest answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "foundation/version_vector.hpp"
#include "lan/ip_addr.hpp"
#include "lan/records.hpp"

namespace tolvarine_core::lan {

inline constexpr std::size_t kWireDeviceIdMax = 64;    // WIRE_DEVICE_ID_MAX, bytes
inline constexpr std::size_t kWirePeerNameMax = 64;    // WIRE_PEER_NAME_MAX, characters
inline constexpr std::size_t kPairRequestNameMax = 63;  // PAIR_REQUEST_NAME_MAX, UTF-8 bytes
inline constexpr std::size_t kJoinerSeenMaxHosts = 32;  // JOINER_SEEN_MAX_HOSTS
inline constexpr std::size_t kVvMaxDevices = 64;
inline constexpr std::uint64_t kVvMaxCounter = 1'000'000;
inline constexpr std::size_t kVvMaxGaps = 4'096;
inline constexpr std::uint64_t kEventClockSkewMs = 86'400'000;
inline constexpr std::size_t kWebdavBlobMax = 8'192;

Result<void> check_wire_device_id(std::string_view id);
std::string bound_wire_peer_name(std::string_view name);
std::string bound_pair_request_name(std::string_view name);
Result<void> check_pair_request_mesh_id(std::string_view id);
int joiner_seen_host_rank(const IpAddr& host);
std::vector<IpAddr> cap_joiner_seen_hosts(std::vector<IpAddr> hosts);
bool version_vector_within_bounds(const version_vector::VersionVector& vector);
bool marker_event_valid(const MarkerEvent& event, std::uint64_t now_ms);
bool mode_event_valid(const ModeEvent& event, std::uint64_t now_ms);

}  // namespace tolvarine_core::lan
