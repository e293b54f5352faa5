// JSON form, compact, ids in ascending byte order:
//   {"0a1b2c3d":{"contiguous":4,"gaps":[5,6],"highest":7}, ...}
// A reader also takes a progress as [contiguous,[gaps...],highest].
#include "foundation/version_vector.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/strict_json.hpp"

namespace tolvarine_core::version_vector {
namespace {

using base::Json;

// nlohmann keeps the last of two equal keys; this pass finds repeats below the top level, where
// a repeated progress key is an error (a repeated device id at the top is allowed).
class RepeatedKeyFinder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) {
    frames_.push_back(Frame{true, {}});
    return true;
  }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (frames_.size() > 1 && !f.keys.insert(k).second) {
      repeated_ = k;
      return false;
    }
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    frames_.push_back(Frame{false, {}});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  const std::optional<std::string>& repeated() const { return repeated_; }

 private:
  struct Frame {
    bool object;
    std::set<std::string, std::less<>> keys;
  };
  std::vector<Frame> frames_;
  std::optional<std::string> repeated_;
};

Result<std::uint64_t> read_u64(const Json& v, std::string_view where) {
  return base::json_unsigned(v, UINT64_MAX, where);
}

Result<DeviceProgress> read_gaps_into(DeviceProgress p, const Json& gaps,
                                      const std::string& where) {
  if (!gaps.is_array()) return fail(Error::json(where + ": expected an array"));
  std::size_t i = 0;
  for (const Json& g : gaps) {
    TVR_TRY(std::uint64_t n, read_u64(g, where + "[" + std::to_string(i++) + "]"));
    p.gaps.insert(n);
  }
  return p;
}

Result<DeviceProgress> read_progress(const Json& v, const std::string& path) {
  DeviceProgress p;
  if (v.is_array()) {
    if (v.size() != 3) return fail(Error::json(path + ": expected [contiguous, gaps, highest]"));
    TVR_TRY(p.contiguous, read_u64(v[0], path + "[0]"));
    TVR_TRY(p, read_gaps_into(std::move(p), v[1], path + "[1]"));
    TVR_TRY(p.highest, read_u64(v[2], path + "[2]"));
  } else {
    TVR_TRY(const auto reader, base::ObjectReader::of(v, path));
    TVR_TRY(p.contiguous, reader.u64("contiguous"));
    TVR_TRY(const Json* gaps, reader.array("gaps"));
    TVR_TRY(p.highest, reader.u64("highest"));
    TVR_TRY(p, read_gaps_into(std::move(p), *gaps, reader.field_path("gaps")));
  }
  // The operations rely on these; a record that breaks them was not written by them.
  if (p.contiguous > p.highest) return fail(Error::json(path + ": contiguous above highest"));
  if (!p.gaps.empty() && (*p.gaps.begin() <= p.contiguous || *p.gaps.rbegin() >= p.highest)) {
    return fail(Error::json(path + ": gap outside (contiguous, highest)"));
  }
  return p;
}

// Appends [first, last] to `out`, joining it to the previous run when they touch.
void push_run(std::vector<MissingRange>& out, const std::string& id, std::uint64_t first,
              std::uint64_t last, std::size_t device_start) {
  if (out.size() > device_start && out.back().last + 1 == first) {
    out.back().last = last;
    return;
  }
  out.push_back(MissingRange{id, first, last});
}

// Appends [first, last] minus the members of `holes` as maximal runs.
void push_interval_minus(std::vector<MissingRange>& out, const std::string& id, std::uint64_t first,
                         std::uint64_t last, const std::set<std::uint64_t>& holes,
                         std::size_t device_start) {
  std::uint64_t start = first;
  for (auto it = holes.lower_bound(first); it != holes.end() && *it <= last; ++it) {
    if (*it > start) push_run(out, id, start, *it - 1, device_start);
    if (*it == last) return;
    start = *it + 1;
  }
  push_run(out, id, start, last, device_start);
}

}  // namespace

bool VersionVector::observe(std::string_view device, std::uint64_t seq) {
  if (seq == 0) return true;
  auto found = entries_.find(device);
  DeviceProgress fresh;
  DeviceProgress& p = found != entries_.end() ? found->second : fresh;
  if (seq <= p.contiguous) {
    p.gaps.erase(seq);
    return true;
  }
  if (p.highest < seq) {
    const std::uint64_t from = std::max(p.highest, p.contiguous) + 1;
    const std::uint64_t added = seq - from;  // numbers from..seq-1
    if (added > kMaxGaps || p.gaps.size() + added > kMaxGaps) return false;
    for (std::uint64_t n = from; n < seq; ++n) p.gaps.insert(p.gaps.end(), n);
    p.highest = seq;
  }
  p.gaps.erase(seq);
  // Advance to just below the next hole, or to the highest number when none is left.
  auto next_hole = p.gaps.upper_bound(p.contiguous);
  const std::uint64_t reach =
      next_hole == p.gaps.end() ? p.highest : std::min(*next_hole - 1, p.highest);
  if (reach > p.contiguous) p.contiguous = reach;
  if (found == entries_.end()) entries_.emplace(std::string(device), std::move(fresh));
  return true;
}

void VersionVector::observe_contiguous_watermark(std::string_view device, std::uint64_t watermark) {
  if (watermark == 0) return;
  auto it = entries_.find(device);
  if (it == entries_.end()) it = entries_.emplace(std::string(device), DeviceProgress{}).first;
  DeviceProgress& p = it->second;
  p.contiguous = std::max(p.contiguous, watermark);
  p.gaps.erase(p.gaps.begin(), p.gaps.upper_bound(watermark));
  p.highest = std::max(p.highest, watermark);
}

std::uint64_t VersionVector::watermark(std::string_view device) const {
  auto it = entries_.find(device);
  return it == entries_.end() ? 0 : it->second.contiguous;
}

std::vector<MissingRange> VersionVector::missing_ranges(const VersionVector& other) const {
  // Wanted: ((max(mine.contiguous, mine.highest), theirs.contiguous] together with mine's holes
  // up to theirs.contiguous), less theirs' holes. Computed from the holes, never by walking.
  static const DeviceProgress kNone;
  std::vector<MissingRange> out;
  for (const auto& [id, theirs] : other.entries_) {
    auto found = entries_.find(id);
    const DeviceProgress& mine = found == entries_.end() ? kNone : found->second;
    const std::size_t device_start = out.size();
    const std::uint64_t top = theirs.contiguous;
    const std::uint64_t tail_from = std::max(mine.contiguous, mine.highest);
    for (std::uint64_t g : mine.gaps) {
      if (g > top || g > tail_from) break;
      if (g == 0 || theirs.gaps.count(g) != 0) continue;
      push_run(out, id, g, g, device_start);
    }
    if (tail_from < top)
      push_interval_minus(out, id, tail_from + 1, top, theirs.gaps, device_start);
  }
  return out;
}

Json VersionVector::to_json() const {
  Json out = Json::object();
  for (const auto& [id, p] : entries_) {
    Json progress = Json::object();
    progress["contiguous"] = p.contiguous;
    Json gaps = Json::array();
    for (std::uint64_t g : p.gaps) gaps.push_back(g);
    progress["gaps"] = std::move(gaps);
    progress["highest"] = p.highest;
    out[id] = std::move(progress);
  }
  return out;
}

std::string VersionVector::to_json_text() const {
  return to_json().dump();
}

Result<VersionVector> VersionVector::from_json(const Json& value) {
  if (!value.is_object()) return fail(Error::json("$: expected an object"));
  VersionVector vv;
  for (const auto& [id, progress] : value.items()) {
    TVR_TRY(DeviceProgress p, read_progress(progress, base::json_path_key("$", id)));
    vv.entries_.insert_or_assign(id, std::move(p));
  }
  return vv;
}

Result<VersionVector> VersionVector::from_json_text(std::string_view text) {
  base::StrictJsonOptions options;
  options.allow_duplicate_keys = true;  // the repeated device id keeps its last value
  options.defer_number_faults = true;   // an unknown member may hold any number
  TVR_TRY(const Json parsed, base::parse_strict(text, options));
  // The strict parse took the text, so the finder stops early only at a repeated key.
  RepeatedKeyFinder finder;
  try {
    if (!Json::sax_parse(text, &finder) && finder.repeated()) {
      return fail(Error::json("repeated key \"" + *finder.repeated() + "\""));
    }
  } catch (const std::exception& e) {
    return fail(Error::json(e.what()));
  }
  return from_json(parsed);
}

}  // namespace tolvarine_core::version_vector
