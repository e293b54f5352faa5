// The payloads of the markers and mode exchanges as this device writes them: an empty frame for
// nothing to give, else compact JSON. Pure; any thread; fails only when a record cannot be
// encoded.
#pragma once

#include <optional>
#include <vector>

#include "base/error.hpp"
#include "lan/records.hpp"
#include "lan/stream.hpp"

namespace tolvarine_core::mesh {

Result<lan::Bytes> encode_mode_payload(const std::optional<lan::ModeEvent>& event);
// `newest_first` as the snapshot gives it. The whole table can outgrow one markers frame, so the
// newest markers that fit are sent rather than none at all.
Result<lan::Bytes> encode_markers_payload(const std::vector<lan::MarkerEvent>& newest_first);

}  // namespace tolvarine_core::mesh
