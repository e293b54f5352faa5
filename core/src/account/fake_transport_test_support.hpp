// A transport that keeps the request it was given and answers with what the test set.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "account/client.hpp"

namespace tolvarine_core::account {

struct SeenRequest {
  std::string method;
  std::string url;
  std::optional<std::string> bearer;
  BodyKind kind = BodyKind::None;
  std::string body;
};

class FakeTransport final : public HttpTransport {
 public:
  Result<HttpReply> exchange(const HttpRequest& r) override {
    ++calls;
    // The request is recorded before `failure` is looked at, so a test can inspect what was sent
    // even when the exchange fails. The body and token are copied into plain strings, which
    // outlive the request.
    last = SeenRequest{r.method, r.url, std::nullopt, r.body_kind, std::string(r.body.view())};
    if (r.bearer) last.bearer = std::string(r.bearer->view());
    if (failure) return fail(*failure);
    HttpReply reply;
    reply.status = status;
    reply.body = base::SecretBytes(std::string_view(body));
    reply.body_error = body_error;
    return reply;
  }

  // Also clears body_error and failure, so a test that wants either must set it after this call.
  void answer(long s, std::string b) {
    status = s;
    body = std::move(b);
    body_error.reset();
    failure.reset();
  }

  long status = 200;
  std::string body = "{}";
  std::optional<std::string> body_error;
  std::optional<Error> failure;
  SeenRequest last;
  int calls = 0;
};

struct FakeClient {
  // Declared before `client`, whose initialiser uses it: members are initialised in order of
  // declaration. Sharing the pointer lets a test change the answers after the client is built.
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  ApiClient client = ApiClient::open("https://svc.test/api/v1", transport).value();
  FakeTransport& t() { return *transport; }
};

// "api: http 404" and friends, with the kind the caller branches on.
inline void expect_api(const Error& e, std::string_view text, ErrorKind kind) {
  EXPECT_EQ(e.code(), Case::Api) << e;
  EXPECT_EQ(e.text(), text);
  EXPECT_EQ(e.kind(), kind) << e;
}

}  // namespace tolvarine_core::account
