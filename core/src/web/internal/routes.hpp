// What the routes of the browser API share: one request's context (the route, the access
// check's result, the server) and the hop onto the worker pool and back. Server thread only,
// except the work handed to the pool.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "web/api_helpers.hpp"
#include "web/guard_checks.hpp"
#include "web/http_types.hpp"
#include "web/responses.hpp"
#include "web/server.hpp"
#include "web/sessions.hpp"
#include "web/web_state.hpp"

namespace tolvarine_core::web::internal {

enum class RouteId {
  kPage,
  kScript,
  kStyle,
  kStatus,
  kEvents,
  kSessionInfo,
  kLogin,
  kLogout,
  kCreateClip,
  kUpload,
  kList,
  kClip,
  kContent,
  kDownload,
  kThumb,
  kNone,
};

// The result of a passed access check.
struct Passed {
  std::optional<SessionInfo> session;
  Permission permission = Permission::kReadOnly;
};

struct Exchange {
  std::shared_ptr<WebState> state;
  HttpServer* server = nullptr;
  std::string peer;
  RouteId route = RouteId::kNone;
  std::optional<api::Route> clip;  // the clip routes' id
  Passed passed;
  Request request;
  std::function<void(Response)> done;
};

using Ex = std::shared_ptr<Exchange>;

// Runs `work` on the pool and `then` with its result back on the server thread; anything
// thrown by `work` arrives as the error "source task failed".
template <class T>
void on_pool(const Ex& ex, std::function<source::SourceResult<T>()> work,
             std::function<void(source::SourceResult<T>)> then) {
  HttpServer* server = ex->server;
  server->run_blocking([server, work = std::move(work), then = std::move(then)]() mutable {
    std::optional<source::SourceResult<T>> result;
    try {
      result.emplace(work());
    } catch (...) {
      result.emplace(base::Unexpected(std::string("source task failed")));
    }
    // Shared: a result may own a reader, and posted work must be copyable.
    auto shared = std::make_shared<source::SourceResult<T>>(std::move(*result));
    server->post([then = std::move(then), shared]() mutable { then(std::move(*shared)); });
  });
}

// A failed lookup answered 500, an empty one 404; true when a value is left to use.
template <class T>
bool found_or_answered(const Ex& ex, const source::SourceResult<std::optional<T>>& r) {
  if (!r) {
    ex->done(server_error_response());
    return false;
  }
  if (!*r) {
    ex->done(not_found_response());
    return false;
  }
  return true;
}

// `work` on the pool with the source and the internal name of the clip the path names; `found`
// back on the server thread with what it found. No source is a 500, an id of no clip a 404, and
// the lookup's own failure or emptiness is answered as `found_or_answered` does.
template <class T>
void on_named_clip(const Ex& ex,
                   std::function<source::SourceResult<std::optional<T>>(source::WebClipSource&,
                                                                        const std::string&)>
                       work,
                   std::function<void(T, const std::string& name)> found) {
  auto source = ex->state->source;
  if (!source) {
    ex->done(server_error_response());
    return;
  }
  auto name = ex->state->resolve_id(ex->clip->id);
  if (!name) {
    ex->done(not_found_response());
    return;
  }
  on_pool<std::optional<T>>(
      ex, [source, name = *name, work = std::move(work)] { return work(*source, name); },
      [ex, name = *name, found = std::move(found)](source::SourceResult<std::optional<T>> r) {
        if (found_or_answered(ex, r)) found(std::move(**r), name);
      });
}

// The access check of a route; a refusal, or the session and the permission read.
base::Expected<Passed, guard::Refusal> run_guard(const Headers& headers, guard::Access access,
                                                 WebState& state);

void route_status(const Ex& ex);
void route_session_info(const Ex& ex);
void route_login(const Ex& ex);
void route_logout(const Ex& ex);
void route_list(const Ex& ex);
void route_clip(const Ex& ex);
void route_create_clip(const Ex& ex);
void route_upload(const Ex& ex);
void route_content(const Ex& ex, bool inline_wanted);
void route_thumb(const Ex& ex);
void route_events(const Ex& ex);
// The page, its script and its style.
Response asset_response(RouteId route, const Request& request);

inline constexpr std::uint64_t kLoginBodyLimit = 1024;
inline constexpr std::uint64_t kTextBodyLimit = 1'048'576;

}  // namespace tolvarine_core::web::internal
