/*
 * Holds what the requests of one server run share and wraps the common steps on it in the right
 * lock. Permission and allowed hosts are read under shared locks and returned as copies, so a
 * caller keeps its value when a setter replaces the original. The id map and the sessions use
 * plain mutexes, because looking something up there may come with a change.
 */
#include "web/web_state.hpp"

#include <chrono>

namespace tolvarine_core::web {

// Fills the gaps in the config: a missing bus gets a fresh one, a negative delay scale becomes 0,
// and without a random source the system's is used.
WebState::WebState(WebStateConfig config)
    : device_name(std::move(config.device_name)),
      version(std::move(config.version)),
      bus(config.bus ? std::move(config.bus) : std::make_shared<EventBus>()),
      delay_scale(config.delay_scale < 0 ? 0.0 : config.delay_scale),
      source(std::move(config.source)),
      max_upload_bytes(config.max_upload_bytes),
      port(config.port),
      code(std::move(config.code)),
      sessions(config.session_epoch,
               config.random != nullptr ? *config.random : base::system_random()),
      ids(config.id_key),
      counters_(config.counters),
      permission_(config.permission),
      allowed_hosts_(std::move(config.allowed_hosts)) {}

Permission WebState::permission() const {
  std::shared_lock lock(permission_mu_);
  return permission_;
}

void WebState::set_permission(Permission permission) {
  std::unique_lock lock(permission_mu_);
  permission_ = permission;
}

std::vector<std::string> WebState::allowed_hosts() const {
  std::shared_lock lock(hosts_mu_);
  return allowed_hosts_;
}

void WebState::set_allowed_hosts(std::vector<std::string> hosts) {
  std::unique_lock lock(hosts_mu_);
  allowed_hosts_ = std::move(hosts);
}

std::string WebState::issue_id(std::string_view clip_name) {
  std::lock_guard lock(ids_mu);
  return ids.issue(clip_name);
}

std::optional<std::string> WebState::resolve_id(std::string_view public_id) {
  std::lock_guard lock(ids_mu);
  return ids.resolve(public_id);
}

void WebState::stamp_ids(std::vector<source::ClipMeta>& items) {
  // Ids not issued yet are worked out outside the lock: a page's hundred MACs would hold up every
  // other request that needs it.
  std::vector<std::optional<std::string>> public_ids(items.size());
  {
    std::lock_guard lock(ids_mu);
    for (std::size_t i = 0; i < items.size(); ++i) public_ids[i] = ids.known_id(items[i].id);
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    // This runs without the lock, so id_of must not depend on anything that remember changes.
    if (!public_ids[i]) public_ids[i] = ids.id_of(items[i].id);
  }
  std::lock_guard lock(ids_mu);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The pair has to be remembered before the next line overwrites the clip name. Stamping the
    // same items twice would treat their public ids as clip names.
    ids.remember(*public_ids[i], items[i].id);
    items[i].id = std::move(*public_ids[i]);
  }
}

bool WebState::session_alive(std::string_view session_id) {
  std::lock_guard lock(sessions_mu);
  // Pruning and the search share one lock, so a session that has just expired can't be found in
  // the list.
  sessions.prune(unix_now_ms());
  for (const auto& s : sessions.list()) {
    if (s.id == session_id) return true;
  }
  return false;
}

void WebState::count(relstats::Counter counter, std::uint64_t amount) {
  if (counters_ != nullptr) counters_->add(counter, amount);
}

std::uint64_t unix_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A negative count cast to unsigned would wrap to a huge time: -1 would become
  // 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tolvarine_core::web
