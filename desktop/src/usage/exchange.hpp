// The devices of one user show each other's usage without an account: during a full LAN sync
// each device sends a trusted peer its own rows of the last 45 days, and the peer keeps them as
// foreign rows beside its own (never uploaded, never passed on). Runs on the mesh's threads
// while others record. Nothing is reported back to the peer: a payload that does not parse is
// logged and dropped; a disabled store, a failing statement or too many rows store nothing, or
// skip the row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "usage/recorder.hpp"
#include "usage/usage_store.hpp"

namespace tolvarine_desktop::usage {

// How far back the rows sent to a peer reach.
inline constexpr std::uint64_t kPeerWindowDays = 45;
// A payload of more rows than this stores none of them.
inline constexpr std::size_t kMaxPeerRows = 4096;
// The largest payload the LAN usage exchange carries.
inline constexpr std::size_t kMaxPayloadBytes = 262'144;

inline constexpr std::string_view kBadPayloadLine =
    "lan: usage payload was not valid rows JSON; dropped";

// The payload form of rows, in their order: one compact JSON array of objects.
Result<std::string> rows_to_json(const std::vector<UsageRow>& rows);
// Strict: an array whose every element is an object with all eight keys of the right types
// (unknown keys ignored); a missing, repeated or mistyped key (a negative or fractional count,
// a day given as text) or anything after the array refuses the whole payload.
Result<std::vector<UsageRow>> parse_rows(std::string_view payload);

// This device's rows dated `days_back` days ago or later, reported or not, as a payload; none
// when there are none or they cannot be read.
std::optional<std::string> own_rows_json(Recorder& recorder, std::uint64_t days_back);

// Stores the rows the peer `sender` sent as foreign rows, in order: a new key is inserted, a
// known one takes the peer's totals only when its `reported_at` is later than the stored one.
// Only the sender's own rows are taken, as each device sends only its own: a peer can change
// neither this device's counts nor a third device's. A row whose counts the signed column cannot
// hold is skipped, and so is one whose statement fails. A `reported_at` more than a day ahead of
// this device's clock is held there, so that a row dated far ahead cannot shut out every later
// total of its key.
void apply_peer_rows(Recorder& recorder, std::string_view sender,
                     const std::vector<UsageRow>& rows);

// The usage frame of the peer `sender` as the mesh received it: parsed and applied, or, when it
// does not parse, logged (`kBadPayloadLine`) and dropped with nothing stored.
void accept_peer_payload(Recorder& recorder, std::string_view sender, std::string_view payload);
void accept_peer_payload(Recorder& recorder, std::string_view sender,
                         std::span<const std::uint8_t> payload);

}  // namespace tolvarine_desktop::usage
