// The state one run of the browser access server shares between its requests and the threads
// of its owner (commands, the address ticker, stop). Each part sits behind its own lock, held
// for one short step and never across a wait of the server; no two are held at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "foundation/relstats.hpp"
#include "web/access_code.hpp"
#include "web/auth_limiter.hpp"
#include "web/clip_source.hpp"
#include "web/event_bus.hpp"
#include "web/id_map.hpp"
#include "web/permission.hpp"
#include "web/sessions.hpp"

namespace tolvarine_core::web {

struct WebStateConfig {
  std::string device_name;
  std::string version;
  std::shared_ptr<EventBus> bus;
  std::optional<code::AccessCode> code;
  std::uint32_t session_epoch = 0;
  std::vector<std::string> allowed_hosts;
  double delay_scale = 1.0;
  std::shared_ptr<source::WebClipSource> source;
  api::IdKey id_key{};
  std::uint64_t max_upload_bytes = 0;
  Permission permission = Permission::kReadOnly;
  std::uint16_t port = 0;
  base::RandomSource* random = nullptr;    // the system's when none; must outlive the state
  relstats::Counters* counters = nullptr;  // none: nothing counted; must outlive the state
};

class WebState {
 public:
  explicit WebState(WebStateConfig config);

  const std::string device_name;
  const std::string version;
  const std::shared_ptr<EventBus> bus;
  const double delay_scale;
  const std::shared_ptr<source::WebClipSource> source;
  const std::uint64_t max_upload_bytes;
  const std::uint16_t port;

  mutable std::shared_mutex code_mu;
  std::optional<code::AccessCode> code;
  std::mutex sessions_mu;
  SessionStore sessions;
  std::mutex limiter_mu;
  auth::AuthLimiter limiter;
  std::mutex ids_mu;
  api::IdMap ids;
  std::mutex streams_mu;
  SseStreams streams;

  Permission permission() const;
  void set_permission(Permission permission);
  std::vector<std::string> allowed_hosts() const;
  void set_allowed_hosts(std::vector<std::string> hosts);

  // Under the map's lock, one step each.
  std::string issue_id(std::string_view clip_name);
  std::optional<std::string> resolve_id(std::string_view public_id);
  // Every item's id (a clip name) replaced by its public id.
  void stamp_ids(std::vector<source::ClipMeta>& items);

  void count(relstats::Counter counter, std::uint64_t amount = 1);

  // Prunes expired sessions, then answers whether this one is left.
  bool session_alive(std::string_view session_id);

 private:
  relstats::Counters* counters_;
  mutable std::shared_mutex permission_mu_;
  Permission permission_;
  mutable std::shared_mutex hosts_mu_;
  std::vector<std::string> allowed_hosts_;
};

// Unix milliseconds; 0 before 1970.
std::uint64_t unix_now_ms();

}  // namespace tolvarine_core::web
