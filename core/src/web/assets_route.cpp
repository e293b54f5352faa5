// The page, its script and its style.
#include "web/assets.hpp"
#include "web/internal/routes.hpp"
#include "web/responses.hpp"

namespace tolvarine_core::web::internal {

// Looks the asset up by the raw request path; a path that no asset has gets the no-route answer.
Response asset_response(RouteId, const Request& request) {
  const auto* asset = assets::find(request.path);
  if (asset == nullptr) return no_route_response();
  const auto answer = assets::serve(*asset);
  // `answer.body` is a view, so its bytes are copied into a string here.
  auto res = body_response(answer.status, answer.content_type, std::string(answer.body));
  res.headers.add("etag", answer.etag);
  return res;
}

}  // namespace tolvarine_core::web::internal
