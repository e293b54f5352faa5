// Candidates as they travel in a "candidates" signal, a JSON array in the sender's order:
//   [{"kind": "host" | "srflx", "ip": <text>, "port": <0..65535>}, ...]
// Readers skip unknown members; the address text is the peer's to get right.
#include "filesend/candidate.hpp"

#include "base/strict_json.hpp"

namespace tolvarine_core::filesend {
namespace {

constexpr const char* kHost = "host";
constexpr const char* kSrflx = "srflx";

Result<Candidate> read_candidate(const base::Json& v, std::string path) {
  TVR_TRY(const auto r, base::ObjectReader::of(v, std::move(path)));
  Candidate c;
  TVR_TRY(const std::string kind, r.string("kind"));
  if (kind == kHost) {
    c.kind = CandidateKind::Host;
  } else if (kind == kSrflx) {
    c.kind = CandidateKind::Srflx;
  } else {
    // The text itself stays out of the message: it is the peer's, not ours.
    return Unexpected(r.field_error("kind", "expected \"host\" or \"srflx\""));
  }
  TVR_TRY(c.ip, r.string("ip"));
  TVR_TRY(c.port, r.u16("port"));
  return c;
}

}  // namespace

base::Json candidates_json(const std::vector<Candidate>& candidates) {
  base::Json out = base::Json::array();
  for (const Candidate& c : candidates) {
    out.push_back({{"kind", c.kind == CandidateKind::Srflx ? kSrflx : kHost},
                   {"ip", c.ip},
                   {"port", c.port}});
  }
  return out;
}

Result<std::vector<Candidate>> parse_candidates(const base::Json& value) {
  if (!value.is_array()) return fail(Case::Json, "$: expected an array of candidates");
  std::vector<Candidate> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    TVR_TRY(auto c, read_candidate(value[i], base::json_path_index("$", i)));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tolvarine_core::filesend
