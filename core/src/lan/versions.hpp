// Protocol versions: each side announces its own in the handshake and both speak the smaller.
// The rows below say from which agreed version each part of the wire is used.
#pragma once

#include <cstdint>

namespace tolvarine_core::lan {

inline constexpr std::uint32_t kLanProtocolVersion = 13;  // LAN_PROTOCOL_VERSION
inline constexpr std::uint32_t kIntentFrom = 2;        // below: no Intent, a push stream
inline constexpr std::uint32_t kSyncFrom = 2;          // "sync"
inline constexpr std::uint32_t kUsageFrom = 3;         // "usage"
inline constexpr std::uint32_t kEventsFrom = 4;        // "markers" and "mode", one way
inline constexpr std::uint32_t kEventRepliesFrom = 5;  // their replies
inline constexpr std::uint32_t kGetFrom = 6;           // "get"
inline constexpr std::uint32_t kSyncVvFrom = 7;        // "sync_vv" in place of "sync"
inline constexpr std::uint32_t kFlushPendingUpTo = 7;  // the answering side flushes first
inline constexpr std::uint32_t kReversePushFrom = 8;   // clips pushed back inside "sync_vv"
inline constexpr std::uint32_t kResumableOffersFrom = 9;
inline constexpr std::uint32_t kAckAfterTakeFrom = 10;  // a pushed clip is acked once taken
inline constexpr std::uint32_t kPairSeenFrom = 12;      // "pair_seen"
// Every frame after the handshake protected. A peer that agrees on less may still exchange
// sealed clips, but its markers, mode, usage rows and sightings are not believed.
inline constexpr std::uint32_t kProtectedFrom = 13;

inline constexpr bool frames_protected(std::uint32_t agreed) { return agreed >= kProtectedFrom; }

}  // namespace tolvarine_core::lan
