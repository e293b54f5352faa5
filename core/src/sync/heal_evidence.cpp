/*
 * Ranks the medium's clips by the value parsed from their file names, then reads the newest few
 * until one sealed by another device at the asked epoch decodes under the given key.
 */
#include "sync/heal_evidence.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"
#include "foundation/format.hpp"

namespace tolvarine_core::backend {

bool foreign_clip_opens_under(SyncBackend& medium, const crypto::Key& key,
                              std::string_view own_device_id, std::uint32_t epoch) {
  auto names = medium.list();
  if (!names) {
    base::log::log("warn: heal evidence: cannot list clips: " + names.error().user_message());
    return false;
  }
  std::vector<std::pair<std::uint64_t, std::string>> clips;
  for (auto& name : *names) {
    // Names that don't parse are dropped here, so stray files take no place in the cut below.
    if (auto parsed = format::parse_filename(name))
      clips.emplace_back(parsed->value, std::move(name));
  }
  std::stable_sort(clips.begin(), clips.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // The cut comes before any read, so our own clips and unreadable ones use up places too: behind
  // 32 of them, an older foreign clip is not reached.
  if (clips.size() > kEvidenceClips) clips.resize(kEvidenceClips);

  for (const auto& [value, name] : clips) {
    auto file = medium.get(name);
    if (!file) continue;
    auto parsed = format::parse_header(*file);
    if (!parsed) continue;
    // Our own clips prove nothing: they were sealed with whatever key we already hold.
    if (parsed->header.device_id == own_device_id || parsed->header.key_epoch != epoch) continue;
    // The opened payload is wiped when it goes out of scope.
    if (format::decode_clip(key, *file)) return true;
  }
  return false;
}

}  // namespace tolvarine_core::backend
