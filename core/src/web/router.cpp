/*
 * Serves a request in two steps that share one Exchange. first_look sees only the head: it matches
 * the route, runs the guard, sets the body limit, and either answers at once or returns the
 * Exchange as the context. handle gets that context back with the full request and the done
 * callback, and dispatches on the route stored in it. The guard's results travel in the Exchange
 * too, so the routes read the session and permission from there and the checks are not run again.
 */
#include "web/router.hpp"

#include <nlohmann/json.hpp>

#include "web/internal/routes.hpp"
#include "web/responses.hpp"

namespace tolvarine_core::web {

namespace {

using internal::Ex;
using internal::Exchange;
using internal::RouteId;

struct Match {
  RouteId route = RouteId::kNone;
  guard::Access access = guard::Access::Public;
  // Set only for the paths that api::route_of parsed; the fixed paths leave it empty.
  std::optional<api::Route> clip;
};

// Paths compare exactly, and a method other than GET, POST or PUT matches nothing, so HEAD / is no
// route.
Match match(std::string_view method, std::string_view path) {
  using guard::Access;
  if (method == "GET") {
    if (path == "/") return {RouteId::kPage, Access::Public, {}};
    if (path == "/assets/app.js") return {RouteId::kScript, Access::Public, {}};
    if (path == "/assets/app.css") return {RouteId::kStyle, Access::Public, {}};
    if (path == "/api/v1/status") return {RouteId::kStatus, Access::Public, {}};
    if (path == "/api/v1/events") return {RouteId::kEvents, Access::Session, {}};
    if (path == "/api/v1/session") return {RouteId::kSessionInfo, Access::Session, {}};
    // Tried after the fixed GET paths. A path that route_of does not know falls through to the
    // empty Match below.
    if (auto r = api::route_of(path)) {
      switch (r->kind) {
        case api::Route::Kind::Collection:
          return {RouteId::kList, Access::Session, r};
        case api::Route::Kind::Metadata:
          return {RouteId::kClip, Access::Session, r};
        case api::Route::Kind::Content:
          return {RouteId::kContent, Access::Session, r};
        case api::Route::Kind::Download:
          return {RouteId::kDownload, Access::Session, r};
        case api::Route::Kind::Thumbnail:
          return {RouteId::kThumb, Access::Session, r};
      }
    }
  } else if (method == "POST") {
    if (path == "/api/v1/session") return {RouteId::kLogin, Access::Public, {}};
    if (path == "/api/v1/logout") return {RouteId::kLogout, Access::SessionCsrf, {}};
    if (path == "/api/v1/clips") return {RouteId::kCreateClip, Access::Write, {}};
  } else if (method == "PUT") {
    if (path == "/api/v1/upload") return {RouteId::kUpload, Access::Write, {}};
  }
  // The default Match is kNone with Public access, so an unknown path still goes through the Host
  // check before its 404.
  return {};
}

// Sign-in checks the Host, the Origin and the request header itself, needing no session.
std::optional<guard::Refusal> login_checks(const Headers& h, WebState& state) {
  const auto host = guard::usable_header(h.get("host")).value_or("");
  if (!guard::host_allowed(host, state.allowed_hosts(), state.port)) {
    return guard::Refusal::BadHost;
  }
  auto ok = guard::require_origin_and_csrf(h.get("origin"), h.get("x-tvr-web"), host);
  if (!ok) return ok.error();
  return std::nullopt;
}

}  // namespace

namespace internal {

base::Expected<Passed, guard::Refusal> run_guard(const Headers& h, guard::Access access,
                                                 WebState& state) {
  using guard::Access;
  using guard::Refusal;
  // A missing or unusable Host becomes an empty text and is judged by host_allowed like the rest.
  // The same value is later what the Origin is checked against.
  const auto host = guard::usable_header(h.get("host")).value_or("");
  if (!guard::host_allowed(host, state.allowed_hosts(), state.port)) {
    return base::Unexpected(Refusal::BadHost);
  }
  Passed passed;
  // Resolved for public routes as well, because the status route reports whether the browser is
  // signed in. The lock covers only the lookup and is released before the later checks.
  if (auto token = guard::session_cookie(h.get("cookie"))) {
    std::lock_guard lock(state.sessions_mu);
    passed.session = state.sessions.resolve(*token, unix_now_ms());
  }
  // Comes before the Origin check, so a write with neither a session nor a good Origin answers
  // unauthenticated, not bad_origin.
  if (access != Access::Public && !passed.session) {
    return base::Unexpected(Refusal::Unauthenticated);
  }
  if (access == Access::Write || access == Access::SessionCsrf) {
    auto ok = guard::require_origin_and_csrf(h.get("origin"), h.get("x-tvr-web"), host);
    if (!ok) return base::Unexpected(ok.error());
  }
  // Kept in passed, so the session route reports the same permission that was checked here.
  passed.permission = state.permission();
  if (access == Access::Write && passed.permission == Permission::kReadOnly) {
    return base::Unexpected(Refusal::ReadOnly);
  }
  return passed;
}

void route_status(const Ex& ex) {
  nlohmann::ordered_json doc;
  doc["device"] = ex->state->device_name;
  doc["version"] = ex->state->version;
  doc["enabled"] = true;
  doc["authenticated"] = ex->passed.session.has_value();
  doc["permission"] = permission_text(ex->state->permission());
  try {
    // With the replace handler, invalid UTF-8 in the device name turns into replacement
    // characters; the default handler would throw. The indent of -1 keeps the JSON on one line.
    ex->done(json_response(
        200, doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
  } catch (const std::exception&) {
    ex->done(text_response(500, "status unavailable\n"));
  }
}

void route_session_info(const Ex& ex) {
  // The session may be dereferenced because this route is matched with Access::Session, which
  // run_guard refuses without one.
  std::string body = "{\"session\":" + to_json(*ex->passed.session) + ",\"permission\":\"" +
                     std::string(permission_text(ex->passed.permission)) + "\"}";
  ex->done(json_response(200, std::move(body)));
}

}  // namespace internal

Router::Router(std::shared_ptr<WebState> state, HttpServer& server)
    : state_(std::move(state)), server_(server) {}

FirstLook Router::first_look(const Request& head, const std::string& peer_ip) {
  const Match m = match(head.method, head.path);
  auto ex = std::make_shared<Exchange>();
  ex->state = state_;
  ex->server = &server_;
  ex->peer = peer_ip;
  ex->route = m.route;
  ex->clip = m.clip;

  FirstLook look;
  // Sign-in has its own checks and skips run_guard, so ex->passed keeps its defaults for this
  // route.
  if (m.route == RouteId::kLogin) {
    if (auto refusal = login_checks(head.headers, *state_)) {
      look.answer = refusal_response(*refusal);
      return look;
    }
    // An over-long declared length gets no 413 here, unlike on the two write routes below.
    look.body_limit = internal::kLoginBodyLimit;
  } else {
    auto passed = internal::run_guard(head.headers, m.access, *state_);
    if (!passed) {
      look.answer = refusal_response(passed.error());
      return look;
    }
    ex->passed = std::move(*passed);
    // Decided only after the guard, so a foreign Host learns nothing about which paths exist.
    if (m.route == RouteId::kNone) {
      look.answer = no_route_response();
      return look;
    }
    if (m.route == RouteId::kCreateClip || m.route == RouteId::kUpload) {
      const std::uint64_t cap =
          m.route == RouteId::kCreateClip ? internal::kTextBodyLimit : state_->max_upload_bytes;
      // Refuses on the declared length alone, before the body is read; a length equal to the cap
      // passes. With no declared length, only body_limit bounds the body.
      if (head.declared_length && *head.declared_length > cap) {
        look.answer = too_large_response(cap);
        return look;
      }
      look.body_limit = cap;
    }
  }
  // Set only when there is no early answer; handle relies on it.
  look.context = ex;
  return look;
}

void Router::handle(Request request, std::string, std::shared_ptr<void> context,
                    std::function<void(Response)> done) {
  // The cast is unchecked: the server must hand back the very context that first_look returned for
  // this request.
  auto ex = std::static_pointer_cast<Exchange>(context);
  // Request and done must be in the Exchange before the switch, since the routes read both from
  // it.
  ex->request = std::move(request);
  ex->done = std::move(done);
  switch (ex->route) {
    case RouteId::kPage:
    case RouteId::kScript:
    case RouteId::kStyle:
      ex->done(internal::asset_response(ex->route, ex->request));
      return;
    case RouteId::kStatus:
      internal::route_status(ex);
      return;
    case RouteId::kEvents:
      internal::route_events(ex);
      return;
    case RouteId::kSessionInfo:
      internal::route_session_info(ex);
      return;
    case RouteId::kLogin:
      internal::route_login(ex);
      return;
    case RouteId::kLogout:
      internal::route_logout(ex);
      return;
    case RouteId::kCreateClip:
      internal::route_create_clip(ex);
      return;
    case RouteId::kUpload:
      internal::route_upload(ex);
      return;
    case RouteId::kList:
      internal::route_list(ex);
      return;
    case RouteId::kClip:
      internal::route_clip(ex);
      return;
    case RouteId::kContent:
      // Content and download share one function; the flag is the only difference passed.
      internal::route_content(ex, true);
      return;
    case RouteId::kDownload:
      internal::route_content(ex, false);
      return;
    case RouteId::kThumb:
      internal::route_thumb(ex);
      return;
    // first_look has already answered kNone with the same 404; the case keeps the switch complete
    // and still answers.
    case RouteId::kNone:
      ex->done(no_route_response());
      return;
  }
}

}  // namespace tolvarine_core::web
