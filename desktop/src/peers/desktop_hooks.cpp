/*
 * Bridges mesh callbacks to whichever application parts were supplied, turning a missing part into
 * a dropped event or an empty answer. Arrivals are moved into channels, or into the mutex-guarded
 * pairing queue and sighting map, so the calling thread hands work off and returns. Questions from
 * the mesh are answered from the engine, the usage recorder or stored callbacks. `parts_` is
 * filled in the constructor and not reassigned afterwards; what changes between calls sits behind
 * its pointers. Peer text logged through the member `log` passes `safe_log_text` first.
 */
#include "peers/desktop_hooks.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "foundation/clip_name.hpp"
#include "usage/exchange.hpp"

namespace tolvarine_desktop::peers {
namespace {

namespace base = tolvarine_core::base;
namespace lan = tolvarine_core::lan;
namespace log = tolvarine_core::base::log;
using tolvarine_core::version_vector::MissingRange;

constexpr std::uint64_t kUsageDays = 45;

bool hidden_in_logs(char32_t c) {
  // C0 controls, DEL and the C1 range; tab and newline count too, so one call cannot yield two log
  // lines.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // Bidirectional marks, embeddings, overrides and isolates reorder what a reader sees.
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || c == base::kReplacementChar;
}

std::uint64_t unix_ms(const base::Clock& clock) {
  return clock.now_ms();
}

}  // namespace

std::string safe_log_text(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t start = i;
    // Advances `i` past the bytes it consumed, which is what moves the loop on and bounds the
    // slice below.
    const char32_t c = base::next_code_point(line, i);
    if (hidden_in_logs(c)) {
      out.push_back('?');
    } else {
      // Copies the original bytes, so visible text needs no re-encoding.
      out.append(line.substr(start, i - start));
    }
  }
  return out;
}

DesktopHooks::DesktopHooks(DesktopHooksParts parts) : parts_(std::move(parts)) {
  // Later code dereferences `approving` without a null check and relies on this fallback.
  if (!parts_.approving) parts_.approving = std::make_shared<std::atomic<bool>>(false);
}

// ---- Reports from the mesh ----

void DesktopHooks::on_clip(std::string name, core_mesh::SharedBytes bytes) {
  if (!parts_.control) return;
  // The sync loop gets an empty buffer in place of a null pointer.
  if (!bytes) bytes = std::make_shared<const sync_loop::Bytes>();
  // A closed channel (the loop has ended) drops the clip; the mesh still has it cached.
  if (parts_.control->send(sync_loop::control::LanClip{name, std::move(bytes)}) !=
      base::SendStatus::Sent) {
    log::debug("lan: clip " + name + " not handed over: the sync loop has ended");
  }
  // Notifies after the send, so a woken loop finds the clip already queued.
  if (parts_.wakeup) parts_.wakeup->notify();
}

void DesktopHooks::on_markers(std::vector<lan::MarkerEvent> markers) {
  std::vector<sync_loop::MarkerEvent> events;
  events.reserve(markers.size());
  for (auto& m : markers) {
    events.push_back(sync_loop::MarkerEvent{std::move(m.name), std::move(m.kind),
                                            static_cast<std::int64_t>(m.ts)});
  }
  if (parts_.control && parts_.control->send(sync_loop::control::LanMarkers{std::move(events)}) !=
                            base::SendStatus::Sent) {
    log::debug("lan: markers not handed over: the sync loop has ended");
  }
  if (parts_.wakeup) parts_.wakeup->notify();
}

void DesktopHooks::on_mode(std::string peer_id, std::string peer_name, lan::ModeEvent event) {
  if (!parts_.mode_apply) return;
  const auto sent = parts_.mode_apply->send(
      app::ModeApply{std::move(peer_id), std::move(peer_name), std::move(event)});
  if (sent != base::SendStatus::Sent) {
    log::debug("lan: a sync-method switch was not handed over: the mode-apply thread has ended");
  }
}

// Expired sightings are pruned before the size test so that they free their slots. When the map is
// still full, a new fingerprint is turned away, while a known one replaces its entry and renews
// its time.
void DesktopHooks::on_joiner_seen(lan::JoinerSeen sighting) {
  if (!parts_.joiner_sightings) return;
  app::JoinerSightings& map = *parts_.joiner_sightings;
  const base::MonoTime now = parts_.clock->monotonic();
  bool keep = false;
  {
    std::lock_guard lock(map.mu);
    std::erase_if(map.by_fingerprint, [&](const auto& entry) {
      return now - entry.second.received_at >= app::kJoinerSightingMaxAge;
    });
    keep = map.by_fingerprint.size() < app::kJoinerSightingsMax ||
           map.by_fingerprint.count(sighting.fingerprint) != 0;
    if (keep) {
      log("pair: joiner " + sighting.name + " seen by " + sighting.seen_by);
      // The key is copied out first because `sighting` is moved into the entry in the same call.
      std::string key = sighting.fingerprint;
      map.by_fingerprint.insert_or_assign(std::move(key),
                                          app::JoinerSightings::Entry{std::move(sighting), now});
    }
  }
}

void DesktopHooks::on_pair_request(lan::TcpStream stream, lan::PairRequest request,
                                   lan::IpAddr peer_ip) {
  if (!parts_.pending_pairs) return;  // the stream closes as it goes
  app::PendingPairs& queue = *parts_.pending_pairs;
  std::lock_guard lock(queue.mu);
  std::erase_if(queue.entries, [&](const app::PendingPairRequest& entry) {
    if (entry.stream.peer_alive()) return false;
    log("pair: request from " + entry.request.joiner_name + " went stale; dropped");
    return true;
  });
  // Leaves at least one slot free, so the push below cannot take the queue past
  // `kPendingPairsMax`. Unlike the sighting map, a full queue gives up its oldest entry for the
  // newcomer.
  while (queue.entries.size() >= app::kPendingPairsMax) {
    log("pair: too many pending requests; dropped the oldest, from " +
        queue.entries.front().request.joiner_name);
    queue.entries.pop_front();
  }
  // The count is taken after the removals above: with two entries left and the clock at
  // 1700000000000, the id is "req-2-1700000000000".
  std::string id =
      "req-" + std::to_string(queue.entries.size()) + "-" + std::to_string(unix_ms(*parts_.clock));
  // While `approving` is set the request is still queued; just this log line is skipped.
  if (!parts_.approving->load()) log("pair: request parked from " + request.joiner_name);
  queue.entries.push_back(app::PendingPairRequest{
      std::move(id), std::move(request), std::move(stream), peer_ip, parts_.clock->monotonic()});
}

// With `approving` set, requests are welcome whatever the queue holds. Otherwise a single waiting
// request closes the door, well before `kPendingPairsMax` matters.
bool DesktopHooks::pair_requests_open() {
  if (parts_.approving->load()) return true;
  if (!parts_.pending_pairs) return false;
  std::lock_guard lock(parts_.pending_pairs->mu);
  return parts_.pending_pairs->entries.empty();
}

// ---- This device's own data ----

std::optional<lan::Bytes> DesktopHooks::own_clip_bytes(std::string_view name) {
  // Checked before the engine is asked, so a local-only clip gives a peer the same answer as an
  // unparsable name.
  if (parts_.local_only && parts_.local_only->is_local_only(name)) return std::nullopt;
  if (!tolvarine_core::format::parse_filename(name) || !parts_.engine) return std::nullopt;
  return parts_.engine->stored_clip_bytes(name);
}

std::vector<std::string> DesktopHooks::own_names_for(const std::vector<MissingRange>& ranges) {
  if (!parts_.engine) return {};
  std::vector<std::string> names = parts_.engine->stored_names_for(ranges);
  return parts_.local_only ? parts_.local_only->retain_syncable(names) : names;
}

std::optional<tolvarine_core::version_vector::VersionVector> DesktopHooks::own_version_vector() {
  if (!parts_.engine) return std::nullopt;
  return parts_.engine->stored_version_vector();
}

std::vector<core_mesh::MissingClip> DesktopHooks::resolve_missing_clip_names(
    const std::vector<MissingRange>& ranges) {
  if (!parts_.engine) return {};
  std::vector<core_mesh::MissingClip> out;
  // `names` belongs to the returned result, which the range-for keeps alive for the whole loop, so
  // its strings can be moved out.
  for (auto& n : parts_.engine->resolve_names_for(ranges).names) {
    out.push_back(core_mesh::MissingClip{std::move(n.device_id), n.seq, std::move(n.name)});
  }
  return out;
}

void DesktopHooks::apply_usage_rows(std::string_view peer_id, lan::Bytes payload) {
  if (!parts_.usage) return;
  // The span views `payload`, which this function owns and which is gone once it returns.
  usage::accept_peer_payload(*parts_.usage, peer_id, std::span<const std::uint8_t>(payload));
}

std::optional<std::string> DesktopHooks::own_usage_rows() {
  if (!parts_.usage) return std::nullopt;
  return usage::own_rows_json(*parts_.usage, kUsageDays);
}

std::uint64_t DesktopHooks::applied_mode_ts() {
  return parts_.mode_ts ? parts_.mode_ts() : 0;
}

std::optional<tolvarine_core::crypto::Key> DesktopHooks::vault_key_bytes() {
  if (!parts_.vault_key) return std::nullopt;
  // Hands out a copy, so the key held here stays available for the next call.
  return parts_.vault_key->clone();
}

std::optional<std::filesystem::path> DesktopHooks::spool_dir() {
  return parts_.spool_dir ? parts_.spool_dir() : std::nullopt;
}

void DesktopHooks::on_file_progress(core_mesh::IncomingFileProgress event) {
  if (parts_.file_progress) parts_.file_progress(std::move(event));
}

// ---- Side effects ----

void DesktopHooks::log(std::string_view line) {
  // `log::` names the namespace even inside this member of the same name, since lookup before `::`
  // ignores functions; the call does not recurse.
  log::log(safe_log_text(line));
}

void DesktopHooks::record_usage(std::string_view category, std::string_view transport,
                                std::string_view direction, std::uint64_t bytes) {
  if (parts_.usage) parts_.usage->record(category, transport, direction, bytes);
}

void DesktopHooks::on_peer_present(std::string_view device_id) {
  if (parts_.peer_book) parts_.peer_book->note_present(std::string(device_id));
}

// Matches on full equality with a configured address; an empty list makes every address
// non-manual.
bool DesktopHooks::is_manual(const lan::SocketAddr& address) const {
  return std::find(parts_.manual_addrs.begin(), parts_.manual_addrs.end(), address) !=
         parts_.manual_addrs.end();
}

void DesktopHooks::on_address_reached(std::string_view device_id, std::string_view name,
                                      const lan::SocketAddr& address) {
  // Addresses that `persistable` rejects are not recorded, even when configured by hand.
  if (!parts_.peer_book || !persistable(address)) return;
  parts_.peer_book->note_reachable(std::string(device_id), std::string(name), address,
                                   is_manual(address) ? Source::Manual : Source::Mdns);
}

void DesktopHooks::on_address_moved(std::string_view device_id, const lan::SocketAddr& address) {
  if (parts_.peer_book) parts_.peer_book->note_address_moved(std::string(device_id), address);
}

}  // namespace tolvarine_desktop::peers
