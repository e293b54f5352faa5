// Sign-in with the access code and sign-out.
#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <cmath>

#include "base/strict_json.hpp"
#include "web/audit.hpp"
#include "web/internal/routes.hpp"
#include "web/responses.hpp"

namespace tolvarine_core::web::internal {

namespace {

constexpr std::size_t kMaxCodeBytes = 16;
constexpr std::string_view kCookieName = "tvr_web";

std::uint64_t unix_now_s() {
  return unix_now_ms() / 1000;
}

// The submitted code, or nothing for anything that is not {"code": "<at most 16 bytes>"}
// normalising to six code characters.
std::optional<code::AccessCode> submitted_code(const Request& req) {
  // Whatever is wrong with the body ends as an empty result rather than an error of its own, so
  // route_login treats it like a wrong code: it passes the limiter, waits out the delay and is
  // counted by fail().
  if (!req.body || req.body_over_limit) return std::nullopt;
  auto parsed = base::parse_strict(*req.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::string text;
  // An absent member leaves the text empty and still goes through normalize, while a member of
  // another JSON type is turned down here, because get<std::string> would throw on it.
  if (auto it = parsed->find("code"); it != parsed->end()) {
    if (!it->is_string()) return std::nullopt;
    text = it->get<std::string>();
  }
  if (text.size() > kMaxCodeBytes) return std::nullopt;
  return code::AccessCode::normalize(text);
}

// Under the code's read lock; the same work whether or not a valid code was submitted.
bool code_matches(WebState& state, const std::optional<code::AccessCode>& submitted) {
  // Compared in place of a missing code, so that both cases do one comparison. Should the live
  // code happen to be AAAAAA, a malformed submission compares equal here, and has_value() below
  // still turns it down.
  static const auto placeholder = code::AccessCode::normalize("AAAAAA");
  std::shared_lock lock(state.code_mu);
  // The manager's stop() resets the code, so a sign-in still waiting out its delay at that moment
  // fails.
  if (!state.code) return false;
  const bool equal = *state.code == (submitted ? *submitted : *placeholder);
  return equal && submitted.has_value();
}

// Answers 429 with the limiter's waiting time. Nothing is recorded as a failure here, since the
// submitted code was never compared.
void refuse_attempt(const Ex& ex, const auth::Refused& refused) {
  switch (refused.limit) {
    case auth::Limit::HourlyCap:
      audit(
          fmt::format("web: hourly auth cap reached; sign-in paused for {} min. Regenerate the "
                      "access code to clear it",
                      (refused.retry_after_s + 59) / 60));
      // Whole minutes, rounded up: 60 s gives 119 / 60 = 1 and 61 s gives 120 / 60 = 2.
      break;
    case auth::Limit::ShortCap:
      audit("web: global auth cap reached");
      break;
    case auth::Limit::Blocked:
      audit(fmt::format("web: source {} blocked for 15 min", ex->peer));
      break;
    case auth::Limit::InProgress:
      break;  // a parallel attempt of the same source: not news
  }
  ex->done(
      json_response(429, fmt::format("{{\"error\":\"too_many_attempts\",\"retry_after_s\":{}}}",
                                     refused.retry_after_s)));
}

void succeed(const Ex& ex, const auth::Attempt& attempt) {
  WebState& state = *ex->state;
  {
    // The limiter, session and stream locks are taken one after another in this function, never
    // nested.
    std::lock_guard lock(state.limiter_mu);
    state.limiter.record_success(attempt);
  }
  const auto agent = ex->request.headers.get_visible("user-agent").value_or("");
  const auto ip = lan::IpAddr::parse(ex->peer);
  // Stays an error when the peer address does not parse, because create() is then skipped and the
  // client gets the 401 below.
  Result<NewSession> created = base::Unexpected(Error(error::Case::Random));
  std::vector<std::string> evicted;
  {
    std::lock_guard lock(state.sessions_mu);
    // Creating a session can push out older ones, and comparing the lists from before and after
    // finds them. With a, b before and b, c after, a was evicted. Both lists are read under one
    // lock, so a parallel logout is not mistaken for an eviction.
    const auto before = state.sessions.list();
    if (ip) created = state.sessions.create(*ip, agent, unix_now_ms());
    if (created) {
      const auto after = state.sessions.list();
      for (const auto& s : before) {
        if (std::none_of(after.begin(), after.end(), [&](const auto& a) { return a.id == s.id; })) {
          evicted.push_back(s.id);
        }
      }
    }
  }
  if (!created) {
    ex->done(json_response(401, "{\"error\":\"unauthenticated\"}"));
    return;
  }
  if (!evicted.empty()) {
    // An evicted session must not go on hearing of new clips until its next liveness check.
    std::lock_guard lock(state.streams_mu);
    for (const auto& id : evicted) state.streams.close_session(id, "session ended");
  }
  state.count(relstats::Counter::web_auth_ok);
  state.count(relstats::Counter::web_sessions_created);
  audit(fmt::format("web: auth ok from {} (session {})", ex->peer, created->info.id));
  state.bus->publish_owner(OwnerEvent::SessionConnected{created->info});
  nlohmann::ordered_json ok;
  ok["ok"] = true;
  ok["permission"] = permission_text(state.permission());
  ok["device"] = state.device_name;
  // Sent as it is if building the full answer throws; the session already exists by then.
  std::string body = "{\"ok\":true}";
  try {
    body = ok.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
  }
  auto res = json_response(200, std::move(body));
  const auto cookie =
      fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, created->token);
  if (visible_header_value(cookie)) res.headers.add("set-cookie", cookie);
  ex->done(std::move(res));
}

void fail(const Ex& ex, const auth::Attempt& attempt) {
  WebState& state = *ex->state;
  std::uint32_t count = 0;
  {
    // The failure is recorded and the count read under one lock, so the audited n belongs to this
    // attempt and not to a parallel one.
    std::lock_guard lock(state.limiter_mu);
    state.limiter.record_failure(attempt, unix_now_s());
    count = state.limiter.failure_count(ex->peer);
  }
  state.count(relstats::Counter::web_auth_fail);
  audit(fmt::format("web: auth failed from {} (n={})", ex->peer, count));
  ex->done(json_response(401, "{\"error\":\"invalid_code\"}"));
}

}  // namespace

// Asks the limiter first and compares the code only for an admitted attempt, after the delay the
// limiter set. The verdict is settled through succeed() or fail(), each of which reports back to
// the limiter.
void route_login(const Ex& ex) {
  WebState& state = *ex->state;
  auto submitted = submitted_code(ex->request);
  auth::Verdict verdict;
  {
    std::lock_guard lock(state.limiter_mu);
    const auto now = unix_now_s();
    if (state.limiter.global_cap_active(now)) state.limiter.global_hour_cap_active(now);
    verdict = state.limiter.gate(ex->peer, now);
  }
  if (const auto* refused = std::get_if<auth::Refused>(&verdict)) {
    refuse_attempt(ex, *refused);
    return;
  }
  const auto attempt = std::get<auth::Attempt>(verdict);
  // Holds its own copies of the exchange and the attempt, because it may run from the timer long
  // after this function has returned.
  auto settle = [ex, attempt, submitted = std::move(submitted)] {
    if (code_matches(*ex->state, submitted)) {
      succeed(ex, attempt);
    } else {
      fail(ex, attempt);
    }
  };
  const double delay_s = static_cast<double>(attempt.delay_s) * state.delay_scale;
  // A delay scale of zero settles the attempt at once on the calling thread, without a timer.
  if (delay_s <= 0) {
    settle();
    return;
  }
  // The handler holds the timer it waits on, which keeps it alive until it fires. A delay of 2 s
  // at a scale of 0.05 becomes 0.1 s, or 100 ms.
  auto timer = std::make_shared<boost::asio::steady_timer>(ex->server->io());
  timer->expires_after(
      std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(delay_s * 1000))));
  timer->async_wait([timer, settle = std::move(settle)](const boost::system::error_code& ec) {
    if (!ec) settle();
  });
}

// Needs a request that already carries a session, as the session is dereferenced without a check.
void route_logout(const Ex& ex) {
  WebState& state = *ex->state;
  const auto id = ex->passed.session->id;
  {
    std::lock_guard lock(state.sessions_mu);
    state.sessions.remove_by_id(id);
  }
  {
    std::lock_guard lock(state.streams_mu);
    state.streams.close_session(id, "signed out");
  }
  audit(fmt::format("web: session {} ended (logout)", id));
  state.bus->publish_owner(OwnerEvent::SessionEnded{id, "signed out"});
  // Max-Age=0 makes the browser drop the cookie. Name and path must stay the same as in succeed(),
  // or the browser would keep the old one.
  auto res = text_response(204, "");
  res.headers.add("set-cookie",
                  fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict", kCookieName));
  ex->done(std::move(res));
}

}  // namespace tolvarine_core::web::internal
