// The page, its script and its style.
#include "web/internal/routes.hpp"
#include "web/responses.hpp"

namespace tolvarine_core::web::internal {

Response asset_response(RouteId, const Request&) {
  return no_route_response();
}

}  // namespace tolvarine_core::web::internal
