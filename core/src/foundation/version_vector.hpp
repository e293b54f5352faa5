// Which of every device's clip sequence numbers (1, 2, 3, ...) this device holds: per device the
// unbroken run from 1, the holes above it and the highest number seen. Persisted in the local
// clip store and exchanged on the local network to find missing clips. A plain value: one thread
// at a time. Only the JSON reader fails (`Json`, with the reason).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tolvarine_core::version_vector {

struct DeviceProgress {
  std::uint64_t contiguous = 0;  // 1..contiguous are all held; 0 when nothing is
  std::set<std::uint64_t> gaps;  // not held, each above contiguous and below highest
  std::uint64_t highest = 0;     // highest number seen
  bool operator==(const DeviceProgress&) const = default;
};

// One inclusive run of numbers another vector holds and this one lacks.
struct MissingRange {
  std::string device_id;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const MissingRange&) const = default;
};

// An observation that would leave more holes than this for one device is refused: a far jump
// in a sequence number must not be able to exhaust memory.
inline constexpr std::size_t kMaxGaps = 1'000'000;

class VersionVector {
 public:
  // Records that `seq` of `device` is held; 0 is ignored (true). False, with nothing changed,
  // when the jump would need more than kMaxGaps holes.
  bool observe(std::string_view device, std::uint64_t seq);
  // Records that 1..watermark of `device` are all held; 0 is ignored.
  void observe_contiguous_watermark(std::string_view device, std::uint64_t watermark);
  // The device's unbroken run, 0 without an entry.
  std::uint64_t watermark(std::string_view device) const;
  // Ranges up to other's unbroken run that `other` holds and this vector lacks, by device id
  // then ascending. Cost grows with the holes, not with the span of numbers.
  std::vector<MissingRange> missing_ranges(const VersionVector& other) const;

  const std::map<std::string, DeviceProgress, std::less<>>& entries() const { return entries_; }
  // For readers and tests that build a vector directly; the invariants are the caller's.
  std::map<std::string, DeviceProgress, std::less<>>& entries() { return entries_; }

  // {"<id>":{"contiguous":n,"gaps":[..],"highest":n},...}, ids ascending, compact.
  base::Json to_json() const;
  std::string to_json_text() const;
  // Any key order; unknown progress keys ignored; a progress may also be
  // [contiguous,[gaps],highest]; a repeated device id keeps the last, a repeated progress key
  // is an error. Progress that breaks the invariants above is refused.
  static Result<VersionVector> from_json(const base::Json& value);
  static Result<VersionVector> from_json_text(std::string_view text);

  bool operator==(const VersionVector&) const = default;

 private:
  std::map<std::string, DeviceProgress, std::less<>> entries_;
};

}  // namespace tolvarine_core::version_vector
