// Version vectors arrive from peers on the local network and from the local clip store. The
// reader must fail cleanly; an accepted vector must write and read back to itself, must lack
// nothing against itself, and its operations must keep their invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/version_vector.hpp"

namespace {

using tolvarine_core::version_vector::VersionVector;

void require(bool ok) {
  if (!ok) std::abort();
}

void require_invariants(const VersionVector& vv) {
  for (const auto& [id, p] : vv.entries()) {
    require(p.contiguous <= p.highest);
    if (!p.gaps.empty()) require(*p.gaps.begin() > p.contiguous && *p.gaps.rbegin() < p.highest);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto vv =
      VersionVector::from_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!vv) return 0;
  require_invariants(*vv);
  auto back = VersionVector::from_json_text(vv->to_json_text());
  require(back && *back == *vv);
  require(vv->missing_ranges(*vv).empty());

  const auto lacking = VersionVector{}.missing_ranges(*vv);
  for (const auto& r : lacking) require(r.first <= r.last && r.last <= vv->watermark(r.device_id));

  // Observing what the other side holds below its run leaves nothing missing there.
  VersionVector mine;
  for (const auto& r : lacking) {
    if (r.last - r.first > 4096) return 0;  // keep each run cheap
    for (std::uint64_t n = r.first;; ++n) {
      (void)mine.observe(r.device_id, n);
      if (n == r.last) break;
    }
  }
  require_invariants(mine);
  require(mine.missing_ranges(*vv).empty());
  return 0;
}
