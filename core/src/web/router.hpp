// The browser API: picks the route from the method and the exact path, runs the route's access
// check before anything else (a refusal reads no body and changes nothing), then serves it.
// Answers every request exactly once; server thread, with clip-source work on the pool.
#pragma once

#include <memory>

#include "web/server.hpp"
#include "web/web_state.hpp"

namespace tolvarine_core::web {

class Router : public RequestHandler {
 public:
  Router(std::shared_ptr<WebState> state, HttpServer& server);
  FirstLook first_look(const Request& head, const std::string& peer_ip) override;
  void handle(Request request, std::string peer_ip, std::shared_ptr<void> context,
              std::function<void(Response)> done) override;

 private:
  std::shared_ptr<WebState> state_;
  HttpServer& server_;
};

}  // namespace tolvarine_core::web
