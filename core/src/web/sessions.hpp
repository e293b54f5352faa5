// Browser sessions of one server run and the registry of their open event streams. A session is
// a 32-byte secret the browser holds in its cookie (behind the run's epoch, so tokens of an
// earlier run are refused) and a short public id the desktop shows. Neither class locks: each
// lives behind its own mutex in the server state and every call is made with it held. Times are
// Unix milliseconds passed in by the caller. Only `create` fails: when the random source does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "lan/ip_addr.hpp"
#include "web/channels.hpp"

namespace tolvarine_core::web {

inline constexpr std::size_t kMaxSessions = 8;
inline constexpr std::uint64_t kSessionIdleMs = 1'800'000;     // 30 min since the last request
inline constexpr std::uint64_t kSessionMaxAgeMs = 43'200'000;  // 12 h since sign-in
inline constexpr std::size_t kMaxStreamsPerSession = 2;

// A session as the desktop and the browser see it.
struct SessionInfo {
  std::string id;
  lan::IpAddr ip;
  std::string agent;
  std::uint64_t connected_ms = 0;
  std::uint64_t last_active_ms = 0;
  bool operator==(const SessionInfo&) const = default;
};

// Compact JSON: "id", "ip", "agent", "connected_ms", "last_active_ms", in this order.
std::string to_json(const SessionInfo& info);

struct Session {
  std::string id;  // 8 characters of base32
  std::string agent;
  lan::IpAddr ip;
  std::uint64_t connected_ms = 0;
  std::uint64_t last_active_ms = 0;

  SessionInfo info() const;
};

struct NewSession {
  std::string token;  // the cookie value, 48 characters
  SessionInfo info;
};

class SessionStore {
 public:
  // `random` must outlive the store.
  explicit SessionStore(std::uint32_t epoch, base::RandomSource& random = base::system_random());

  std::uint32_t epoch() const { return epoch_; }

  // Signs a browser in; a ninth session pushes out the earliest sign-in. On a failure of the
  // random source nothing is stored.
  Result<NewSession> create(const lan::IpAddr& ip, std::string_view user_agent,
                            std::uint64_t now_ms);
  // The live session the token names, its activity refreshed to `now_ms`; an expired one is
  // removed. Anything but a canonical token of this run's epoch names none.
  std::optional<SessionInfo> resolve(std::string_view token, std::uint64_t now_ms);
  // Oldest sign-in first; sessions signed in at the same millisecond in the order they came.
  std::vector<SessionInfo> list() const;
  bool remove_by_id(std::string_view id);
  void prune(std::uint64_t now_ms);
  // Removes every session; those removed, as `list` gives them.
  std::vector<SessionInfo> clear();
  std::size_t size() const { return table_.size(); }

 private:
  struct Entry {
    base::SecretBytes secret;
    Session session;
  };

  std::uint32_t epoch_;
  base::RandomSource* random_;
  std::vector<Entry> table_;  // in creation order
};

// "Edge on Windows", "Firefox", "Browser on iPad", "Browser"...
std::string summarize_user_agent(std::string_view user_agent);

// Closes a stream: holds the reason its writer says good-bye with.
using StreamCloser = Watch<std::optional<std::string>>;

// What the event-stream writer keeps of its registration.
struct SseHandle {
  StreamCloser::Receiver closer;
  std::uint64_t seq = 0;
};

class SseStreams {
 public:
  // Registers a new stream of the session; a session's third stream closes its oldest with
  // "replaced by a newer stream".
  SseHandle register_stream(std::string_view session_id);
  // Each closes the streams it takes out with the reason; how many there were.
  std::size_t close_all(std::string_view reason);
  std::size_t close_session(std::string_view session_id, std::string_view reason);
  // A writer that ends takes out its own entry; false when it was already closed.
  bool remove(std::uint64_t seq);
  std::size_t size() const { return registered_.size(); }

 private:
  struct SseStream {
    std::string session_id;
    StreamCloser closer;
    std::uint64_t seq = 0;
  };

  std::vector<SseStream> registered_;  // oldest first
  std::uint64_t next_seq_ = 0;
};

}  // namespace tolvarine_core::web
