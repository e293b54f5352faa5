// One address at which a device's punching socket may be reached, as the two devices exchange
// them through the service's signalling. Only the record and its JSON form live here; gathering
// and punching come with the direct rungs. Plain values: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tolvarine_core::filesend {

enum class CandidateKind : std::uint8_t { Host, Srflx };

struct Candidate {
  CandidateKind kind = CandidateKind::Host;
  std::string ip;  // not checked when read
  std::uint16_t port = 0;
  bool operator==(const Candidate&) const = default;
};

// {"kind":"host"|"srflx","ip":...,"port":...} per candidate, as a JSON array in order.
base::Json candidates_json(const std::vector<Candidate>& candidates);
// Unknown keys are skipped; a missing or repeated key, another kind text or a port that is no
// u16 fails (`Json`), and so does anything but an array of such objects.
Result<std::vector<Candidate>> parse_candidates(const base::Json& value);

}  // namespace tolvarine_core::filesend
