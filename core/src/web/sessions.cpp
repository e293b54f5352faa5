// Session token, the cookie value (48 characters, URL-safe base64 without padding):
//
//   offset  size  field
//   0       4     epoch of the server run, big-endian
//   4       32    the session's secret
#include "web/sessions.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <span>

#include "base/base64.hpp"

namespace tolvarine_core::web {

namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kIdBytes = 5;
constexpr std::size_t kTokenBytes = 4 + kSecretBytes;
// 36 bytes are 12 groups of three, so the text is 12 * 4 = 48 characters and needs no padding. A
// secret size that made the total no multiple of three would break this formula.
constexpr std::size_t kTokenChars = kTokenBytes / 3 * 4;

// RFC 4648 base32 of exactly five bytes: eight characters, no padding.
std::string base32_of_five(std::span<const std::uint8_t, kIdBytes> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // The 40 bits go into one integer, first byte highest, and are cut into eight groups of five
  // from the low end, hence the loop from 7 down to 0. For bytes 32 to 36 the last is 0x24, and
  // 0x24 & 31 = 4 gives "E" as the last character.
  std::uint64_t bits = 0;
  for (const std::uint8_t b : bytes) bits = bits << 8 | b;
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kAlphabet[bits & 31];
    bits >>= 5;
  }
  return out;
}

std::uint64_t since(std::uint64_t now_ms, std::uint64_t then_ms) {
  // With a clock set back, the unsigned difference would wrap to a huge age and end the session at
  // once; it counts as 0 instead.
  return now_ms > then_ms ? now_ms - then_ms : 0;
}

// Both limits are inclusive: idle for 1'800'000 ms is alive, 1'800'001 is not. Use resets only the
// idle time; the age runs on from sign-in.
bool alive(const Session& s, std::uint64_t now_ms) {
  return since(now_ms, s.last_active_ms) <= kSessionIdleMs &&
         since(now_ms, s.connected_ms) <= kSessionMaxAgeMs;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::optional<std::string_view> browser_of(std::string_view ua) {
  // Order decides: Edge and Opera texts also contain "Chrome/" and "Safari/", and Chrome's
  // contains "Safari/", so the more general marks come later.
  if (contains(ua, "Edg/") || contains(ua, "Edge/")) return "Edge";
  if (contains(ua, "OPR/") || contains(ua, "Opera")) return "Opera";
  if (contains(ua, "Chrome/") || contains(ua, "CriOS/")) return "Chrome";
  if (contains(ua, "Firefox/") || contains(ua, "FxiOS/")) return "Firefox";
  if (contains(ua, "Safari/")) return "Safari";
  return std::nullopt;
}

std::optional<std::string_view> system_of(std::string_view ua) {
  // iPhone texts say "like Mac OS X" and Android ones "Linux", so the device names are tried
  // before those systems.
  if (contains(ua, "iPhone")) return "iPhone";
  if (contains(ua, "iPad")) return "iPad";
  if (contains(ua, "Android")) return "Android";
  if (contains(ua, "Windows")) return "Windows";
  if (contains(ua, "Macintosh") || contains(ua, "Mac OS X")) return "Mac";
  if (contains(ua, "Linux")) return "Linux";
  return std::nullopt;
}

}  // namespace

std::string to_json(const SessionInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = info.id;
  j["ip"] = info.ip.to_string();
  j["agent"] = info.agent;
  j["connected_ms"] = info.connected_ms;
  j["last_active_ms"] = info.last_active_ms;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SessionInfo Session::info() const {
  return SessionInfo{id, ip, agent, connected_ms, last_active_ms};
}

SessionStore::SessionStore(std::uint32_t epoch, base::RandomSource& random)
    : epoch_(epoch), random_(&random) {}

Result<NewSession> SessionStore::create(const lan::IpAddr& ip, std::string_view user_agent,
                                        std::uint64_t now_ms) {
  base::SecretBytes secret(kSecretBytes);
  // Both draws come before anything is stored, so a failure of either returns with the table
  // untouched.
  TVR_TRY_VOID(random_->fill(secret.span()));
  std::array<std::uint8_t, kIdBytes> id_bytes{};
  TVR_TRY_VOID(random_->fill(id_bytes));

  Session session{base32_of_five(id_bytes), summarize_user_agent(user_agent), ip, now_ms, now_ms};
  SessionInfo info = session.info();

  base::SecretBytes raw(kTokenBytes);
  // Shifts of 24, 16, 8 and 0 write the epoch big-endian: 7 becomes 0, 0, 0, 7. `resolve` rebuilds
  // it in the same order.
  for (int i = 0; i < 4; ++i)
    raw[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(epoch_ >> (24 - 8 * i));
  std::copy(secret.data(), secret.data() + kSecretBytes, raw.data() + 4);
  std::string token = base64_encode(raw.span(), base::Base64Alphabet::kUrlSafeUnpadded);

  table_.push_back(Entry{std::move(secret), std::move(session)});
  // The new entry goes in first, so the table briefly holds nine. Among equal sign-in times
  // `min_element` gives the first, which is the one created first.
  while (table_.size() > kMaxSessions) {
    // The earliest sign-in goes, not the least recently used: a busy old session still ends.
    auto oldest =
        std::min_element(table_.begin(), table_.end(), [](const Entry& a, const Entry& b) {
          return a.session.connected_ms < b.session.connected_ms;
        });
    table_.erase(oldest);
  }
  return NewSession{std::move(token), std::move(info)};
}

std::optional<SessionInfo> SessionStore::resolve(std::string_view token, std::uint64_t now_ms) {
  if (token.size() != kTokenChars) return std::nullopt;
  base::SecretBytes raw(kTokenChars / 4 * 3 + 3);
  const auto len =
      base::base64_decode_to(token, raw.span(), base::Base64Alphabet::kUrlSafeUnpadded);
  if (!len || *len != kTokenBytes) return std::nullopt;
  std::uint32_t epoch = 0;
  for (std::size_t i = 0; i < 4; ++i) epoch = epoch << 8 | raw[i];
  // Checked before any secret is compared, so even an identical secret from another run names
  // nothing.
  if (epoch != epoch_) return std::nullopt;

  const auto given = raw.span().subspan(4, kSecretBytes);
  auto it = std::find_if(table_.begin(), table_.end(),
                         [&](const Entry& e) { return base::equal_ct(e.secret.span(), given); });
  if (it == table_.end()) return std::nullopt;
  if (!alive(it->session, now_ms)) {
    table_.erase(it);
    return std::nullopt;
  }
  // Refreshed only after the `alive` check; the other way round the idle limit could never be
  // reached.
  it->session.last_active_ms = now_ms;
  return it->session.info();
}

std::vector<SessionInfo> SessionStore::list() const {
  std::vector<SessionInfo> out;
  out.reserve(table_.size());
  for (const auto& e : table_) out.push_back(e.session.info());
  // The table is in creation order, which differs from time order once the clock has been set
  // back. A stable sort keeps equal times in creation order.
  std::stable_sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) {
    return a.connected_ms < b.connected_ms;
  });
  return out;
}

bool SessionStore::remove_by_id(std::string_view id) {
  auto it = std::find_if(table_.begin(), table_.end(),
                         [&](const Entry& e) { return e.session.id == id; });
  if (it == table_.end()) return false;
  table_.erase(it);
  return true;
}

void SessionStore::prune(std::uint64_t now_ms) {
  std::erase_if(table_, [&](const Entry& e) { return !alive(e.session, now_ms); });
}

std::vector<SessionInfo> SessionStore::clear() {
  auto out = list();
  table_.clear();
  return out;
}

std::string summarize_user_agent(std::string_view user_agent) {
  const auto browser = browser_of(user_agent);
  const auto system = system_of(user_agent);
  if (browser && system) return std::string(*browser) + " on " + std::string(*system);
  if (browser) return std::string(*browser);
  if (system) return "Browser on " + std::string(*system);
  return "Browser";
}

SseHandle SseStreams::register_stream(std::string_view session_id) {
  const auto of_session = [&](const SseStream& s) { return s.session_id == session_id; };
  while (static_cast<std::size_t>(std::count_if(registered_.begin(), registered_.end(),
                                                of_session)) >= kMaxStreamsPerSession) {
    auto oldest = std::find_if(registered_.begin(), registered_.end(), of_session);
    // The closer is moved out and the entry erased before the reason is set, so whatever the
    // wake-up runs finds the stream already gone and `remove` returns false.
    StreamCloser closer = std::move(oldest->closer);
    registered_.erase(oldest);
    closer.set(std::string("replaced by a newer stream"));
  }
  // Counting starts at 1 and numbers are not reused, so a late `remove` for a closed stream cannot
  // hit a newer one.
  const std::uint64_t seq = ++next_seq_;
  StreamCloser closer;
  SseHandle handle{closer.subscribe(), seq};
  registered_.push_back(SseStream{std::string(session_id), std::move(closer), seq});
  return handle;
}

std::size_t SseStreams::close_all(std::string_view reason) {
  auto taken = std::move(registered_);
  registered_.clear();
  for (auto& s : taken) s.closer.set(std::string(reason));
  return taken.size();
}

std::size_t SseStreams::close_session(std::string_view session_id, std::string_view reason) {
  std::vector<SseStream> taken;
  std::vector<SseStream> kept;
  // The split keeps the relative order, which `register_stream` relies on to find the oldest.
  // Every entry is moved from, so `registered_` is replaced whole before a closer fires.
  for (auto& s : registered_) (s.session_id == session_id ? taken : kept).push_back(std::move(s));
  registered_ = std::move(kept);
  for (auto& s : taken) s.closer.set(std::string(reason));
  return taken.size();
}

bool SseStreams::remove(std::uint64_t seq) {
  // Erasing the entry destroys its closer, so the receiver finds its sender gone but gets no
  // reason.
  return std::erase_if(registered_, [&](const SseStream& s) { return s.seq == seq; }) > 0;
}

}  // namespace tolvarine_core::web
