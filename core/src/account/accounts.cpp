// Accounts, e-mail verification and device linking.
//   POST /register      {"email","password"}             4xx: "error" (+ "message")
//   POST /login         {"email","password"}  -> {"token"}  401, 403 "error", 429
//   POST /verify_code   {"code","email"}                  400, 429
//   POST /verify_resend {"email"}
//   POST /link_start    Bearer, "{}" plain    -> {"code"}
//   POST /link_claim    {"code","name","platform","pubkey"} -> {"device_id","device_token","email"}
//   POST /device_unlink Bearer, "{}" plain
#include "account/client.hpp"
#include "account/internal/wire.hpp"

namespace tolvarine_core::account {
namespace {

using internal::bad_response;

// Body for calls whose bearer token already says everything. It goes out with BodyKind::PlainText,
// not through send_json, and so carries no JSON content type.
base::SecretBytes plain_empty_object() {
  return base::SecretBytes(std::string_view("{}"));
}

// A 4xx answer that the caller tells apart by its code.
Error rejection(const HttpReply& reply) {
  // ApiRejected needs both strings. A 409 with "email_taken" and "Taken." keeps code and message;
  // without a message it becomes Api with the text "email_taken"; without an error string, Api
  // with "http 409".
  const auto body = internal::error_body(reply);
  auto code = internal::string_member(body, "error");
  if (!code) return Error(Case::Api, "http " + std::to_string(reply.status));
  if (auto message = internal::string_member(body, "message")) {
    return Error::api_rejected(std::move(*code), std::move(*message));
  }
  return Error(Case::Api, std::move(*code));
}

bool is_4xx(const HttpReply& r) {
  return r.status >= 400 && r.status <= 499;
}

}  // namespace

Result<void> ApiClient::register_account(std::string_view email, std::string_view password) const {
  // send_json wipes the strings in body once they are written out, so the password isn't left
  // behind here, and body must not be used again afterwards.
  base::Json body = {{"email", email}, {"password", password}};
  TVR_TRY(const HttpReply reply, send_json("/register", std::nullopt, body));
  if (internal::is_success(reply)) return {};
  // A message for the user is looked for in 400 to 499 alone. A 302 or a 503 goes to api_err,
  // which doesn't read "message".
  if (is_4xx(reply)) return fail(rejection(reply));
  return fail(api_err(reply));
}

Result<LoginOutcome> ApiClient::login(std::string_view email, std::string_view password) const {
  base::Json body = {{"email", email}, {"password", password}};
  TVR_TRY(const HttpReply reply, send_json("/login", std::nullopt, body));
  if (internal::is_success(reply)) {
    TVR_TRY(base::Json json, internal::success_json(reply));
    // The lambda catches a reader error in token instead of leaving login at once, so the wipe
    // below runs whether or not the token was found.
    auto token = [&]() -> Result<std::string> {
      TVR_TRY(const auto r, base::ObjectReader::of(json));
      return r.string("token");
    }();
    internal::wipe_strings(json);
    if (!token) return fail(bad_response(token.error()));
    LoginOutcome out{LoginStatus::Ok, base::SecretBytes(std::string_view(*token))};
    // Has to follow the line above, which reads from this string. After it the plain copy is
    // cleared and the token remains in the SecretBytes of the outcome.
    base::wipe(token->data(), token->size());
    return out;
  }
  // The status alone decides for 401 and 429; a 401 whose body says "suspended" is still
  // BadCredentials.
  if (reply.status == 401) return LoginOutcome{LoginStatus::BadCredentials, {}};
  if (reply.status == 429) return LoginOutcome{LoginStatus::RateLimited, {}};
  // A 403 has several meanings, so here the body is read. The codes are compared exactly:
  // "Suspended" with a capital is unknown and is returned as an Api error with that text.
  if (reply.status == 403) {
    auto code = internal::string_member(internal::error_body(reply), "error");
    if (!code) return fail(Case::Api, "http 403");
    if (*code == "suspended") return LoginOutcome{LoginStatus::Suspended, {}};
    if (*code == "unverified") return LoginOutcome{LoginStatus::Unverified, {}};
    return fail(Case::Api, std::move(*code));
  }
  return fail(api_err(reply));
}

Result<VerifyOutcome> ApiClient::verify_code(std::string_view email, std::string_view code) const {
  // Keeps ASCII digits and drops the rest, so "123 - 456" is sent as "123456". Input without
  // digits is sent as an empty code, and the service decides.
  std::string digits;
  for (const char c : code) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  base::Json body = {{"code", digits}, {"email", email}};
  TVR_TRY(const HttpReply reply, send_json("/verify_code", std::nullopt, body));
  if (internal::is_success(reply)) return VerifyOutcome::Verified;
  // These two statuses are answers the user can act on; others, such as 401 or 404, become errors.
  if (reply.status == 400) return VerifyOutcome::WrongOrExpired;
  if (reply.status == 429) return VerifyOutcome::TooManyTries;
  return fail(api_err(reply));
}

Result<void> ApiClient::resend_verification(std::string_view email) const {
  base::Json body = {{"email", email}};
  TVR_TRY(const HttpReply reply, send_json("/verify_resend", std::nullopt, body));
  if (internal::is_success(reply)) return {};
  return fail(api_err(reply));
}

Result<std::string> ApiClient::link_start(std::string_view account_token) const {
  TVR_TRY(const HttpReply reply,
          send("POST", "/link_start", account_token, BodyKind::PlainText, plain_empty_object()));
  if (!internal::is_success(reply)) return fail(api_err(reply));
  TVR_TRY(const base::Json json, internal::success_json(reply));
  // Reading inside a lambda lets the reader's error be wrapped below, giving "bad response:
  // $.code: missing" and not the bare path.
  auto code = [&]() -> Result<std::string> {
    TVR_TRY(const auto r, base::ObjectReader::of(json));
    return r.string("code");
  }();
  if (!code) return fail(bad_response(code.error()));
  return code;
}

Result<LinkedDevice> ApiClient::link_claim(std::string_view code, std::string_view name,
                                           std::string_view platform,
                                           std::string_view pubkey) const {
  base::Json body = {{"code", code}, {"name", name}, {"platform", platform}, {"pubkey", pubkey}};
  TVR_TRY(const HttpReply reply, send_json("/link_claim", std::nullopt, body));
  if (!internal::is_success(reply)) return fail(api_err(reply));
  TVR_TRY(base::Json json, internal::success_json(reply));
  // Gives the whole device or an error, never a part of one: the first field that is missing or of
  // the wrong type ends the lambda.
  auto device = [&]() -> Result<LinkedDevice> {
    TVR_TRY(const auto r, base::ObjectReader::of(json));
    TVR_TRY(std::string id, r.string("device_id"));
    // Read in place and not with r.string(), which would leave a plain copy of the token to wipe.
    // The price is that the type has to be checked by hand.
    TVR_TRY(const auto* token, r.any("device_token"));
    if (!token->is_string()) return Unexpected(r.field_error("device_token", "expected a string"));
    TVR_TRY(std::string email, r.string("email"));
    return LinkedDevice{std::move(id),
                        base::SecretBytes(std::string_view(token->get_ref<const std::string&>())),
                        std::move(email)};
  }();
  // Must wait until the lambda is done, as the token is read straight from json's own string. It
  // runs on failure too, since the reply may hold a token even when another field is bad.
  internal::wipe_strings(json);
  if (!device) return fail(bad_response(device.error()));
  return device;
}

// The device is known by its own token, so the request names no id.
Result<void> ApiClient::unlink(std::string_view device_token) const {
  TVR_TRY(const HttpReply reply,
          send("POST", "/device_unlink", device_token, BodyKind::PlainText, plain_empty_object()));
  if (internal::is_success(reply)) return {};
  return fail(api_err(reply));
}

}  // namespace tolvarine_core::account
