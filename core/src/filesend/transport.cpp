/*
 * Turns each transfer step into one POST and sorts the reply into a value or an `Error`.
 * `put_chunk`, `get_chunk` and `finish` build their own body and headers, then `post` adds the URL
 * and bearer token shared by all calls. `post` hands back replies of whatever status, so each
 * caller must judge the status before it trusts the body. `get_chunk` has the most cases, because
 * a 404 or a JSON body can be an ordinary "ask again" or "done" as well as a failure.
 */
#include "filesend/transport.hpp"

#include <fmt/format.h>

#include <utility>

#include "account/client.hpp"
#include "base/strict_json.hpp"

namespace tolvarine_core::filesend {
namespace {

using account::BodyKind;
using account::HttpReply;
using account::HttpRequest;

// A relay answer may carry members we do not read, fractions included.
Result<base::Json> parse_body(std::string_view text) {
  base::StrictJsonOptions options;
  options.allow_fractions = true;
  options.defer_duplicate_keys = true;
  return base::parse_strict(text, options);
}

Error transport(std::string text) {
  return Error(Case::Transport, std::move(text));
}

Error bad_response(std::string_view why) {
  return transport(fmt::format("bad response: {}", why));
}

bool success(const HttpReply& r) {
  return r.status >= 200 && r.status < 300;
}

// "done" and "error" of a relay_get answer; a member of another type fails the read.
struct DoneOrError {
  bool done = false;
  std::optional<std::string> error;
};

// A missing "done" reads as false and a missing "error" stays empty, so `{}` succeeds with neither
// set; `get_chunk` is what rejects that combination.
Result<DoneOrError> read_done_or_error(std::string_view text) {
  TVR_TRY(const base::Json value, parse_body(text));
  TVR_TRY(const auto reader, base::ObjectReader::of(value));
  TVR_TRY(const std::optional<bool> done, reader.opt_boolean("done"));
  TVR_TRY(std::optional<std::string> error, reader.opt_string("error"));
  return DoneOrError{done.value_or(false), std::move(error)};
}

// A 404 that only means "not stored yet" is told apart by its body.
bool not_stored_yet(const HttpReply& reply) {
  // A body that failed to arrive proves nothing, so the 404 keeps its plain meaning. An absent
  // "error" compares unequal to the string, which gives false too. "done" is not consulted here.
  if (reply.body_error) return false;
  auto body = read_done_or_error(reply.text());
  return body && body->error == "chunk_not_found";
}

}  // namespace

Error relay_err(const HttpReply& reply) {
  switch (reply.status) {
    case 404:
      return Error(Case::TransferNotFound);
    case 413:
      return Error(Case::TransferTooLarge);
    case 429:
      return Error(Case::QuotaExceeded);
    case 507:
      return Error(Case::RelayFull);
    default:
      break;
  }
  // The body is optional help: if it is unreadable, not JSON, not an object, or has a non-string
  // "error", control falls through to the status. A 502 with an HTML page thus becomes "http 502".
  if (!reply.body_error) {
    if (auto body = parse_body(reply.text()); body && body->is_object()) {
      const auto it = body->find("error");
      if (it != body->end() && it->is_string()) return transport(it->get<std::string>());
    }
  }
  return transport(fmt::format("http {}", reply.status));
}

Result<RelayTransport> RelayTransport::open(std::string_view base, std::string_view token,
                                            std::string transfer_id,
                                            account::TransportOptions options) {
  return open(base, token, std::move(transfer_id),
              account::make_curl_transport(std::move(options)));
}

Result<RelayTransport> RelayTransport::open(std::string_view base, std::string_view token,
                                            std::string transfer_id,
                                            std::shared_ptr<account::HttpTransport> http) {
  // Runs before any transport object exists, so a base that is refused never gets paired with the
  // token. With the trailing slashes gone, `base_` plus "/relay_put" joins with a single slash.
  TVR_TRY(std::string b, account::service_base(base));
  return RelayTransport(std::move(b), base::SecretBytes(token), std::move(transfer_id),
                        std::move(http));
}

// Takes the request by value and fills in the method, URL and bearer, overwriting whatever the
// caller set there. Success means only that a reply came back, whether 200 or 507.
Result<HttpReply> RelayTransport::post(std::string_view path, HttpRequest request) const {
  request.method = "POST";
  request.url = base_ + std::string(path);
  // A clone, because the request takes its own token while `token_` must stay usable for the next
  // call.
  request.bearer = token_.clone();
  auto reply = http_->exchange(request);
  // No reply at all: the transport's own words, led by the URL.
  if (!reply) return fail(transport(reply.error().text()));
  return reply;
}

Result<void> RelayTransport::put_chunk(std::uint64_t seq, bool /*last*/,
                                       std::span<const std::uint8_t> sealed) {
  if (sealed.size() > kMaxSealedChunk) return fail(Case::TransferTooLarge);
  HttpRequest request;
  // The sequence number and transfer id travel as headers, so the body is exactly the sealed bytes
  // with no framing to strip.
  request.body_kind = BodyKind::PlainText;
  request.body = base::SecretBytes(sealed);
  request.extra_headers = {"X-Transfer-Id: " + transfer_id_, fmt::format("X-Seq: {}", seq)};
  TVR_TRY(const HttpReply reply, post("/relay_put", std::move(request)));
  if (!success(reply)) return fail(relay_err(reply));
  return {};
}

Result<ChunkFetch> RelayTransport::get_chunk(std::uint64_t seq) {
  HttpRequest request;
  request.body_kind = BodyKind::Json;
  // The dumped id already carries its quotes and escapes, which is why the format below puts none
  // around it. Sequence 2 and id tid give {"seq":2,"transfer_id":"tid"}.
  TVR_TRY(const std::string id, base::dump_json(base::Json(transfer_id_)));
  // The key order is the relay's: sequence first.
  const std::string text = fmt::format(R"({{"seq":{},"transfer_id":{}}})", seq, id);
  request.body = base::SecretBytes(std::string_view(text));
  // One byte over the cap tells a chunk too long from one that fits.
  request.max_body = kMaxSealedChunk + 1;
  TVR_TRY(const HttpReply reply, post("/relay_get", std::move(request)));

  // Must come before the general status check: `relay_err` maps every 404 to `TransferNotFound`,
  // which would end a receive that only has to wait.
  if (reply.status == 404) {
    if (not_stored_yet(reply)) return ChunkFetch{ChunkFetch::Kind::NotYet, {}};
    return fail(Case::TransferNotFound);
  }
  if (!success(reply)) return fail(relay_err(reply));
  // A prefix match lets parameters such as "; x=1" follow. It is case-sensitive, so a type in
  // capitals goes down the JSON path below.
  if (reply.content_type.starts_with("application/octet-stream")) {
    // Size is judged before `body_error`, so an overlong chunk is `TransferTooLarge` even if its
    // body also reports an error. Exactly 4,194,304 bytes pass; 4,194,305 do not.
    if (reply.body_over_cap || reply.body.size() > kMaxSealedChunk)
      return fail(Case::TransferTooLarge);
    if (reply.body_error) return fail(transport("bad chunk body: " + *reply.body_error));
    const auto bytes = reply.body.span();
    return ChunkFetch{ChunkFetch::Kind::Data, {bytes.begin(), bytes.end()}};
  }
  if (reply.body_error) return fail(bad_response(*reply.body_error));
  auto answer = read_done_or_error(reply.text());
  if (!answer) return fail(bad_response(answer.error().text()));
  // "done" wins over an "error" beside it. Without it, "chunk_not_found" in a 2xx answer means the
  // same as in a 404, and other error strings become the failure's text.
  if (answer->done) return ChunkFetch{ChunkFetch::Kind::Done, {}};
  if (!answer->error) return fail(transport("relay_get: unrecognized response"));
  if (*answer->error == "chunk_not_found") return ChunkFetch{ChunkFetch::Kind::NotYet, {}};
  return fail(transport(*answer->error));
}

Result<void> RelayTransport::finish() {
  HttpRequest request;
  request.body_kind = BodyKind::Json;
  TVR_TRY(const std::string id, base::dump_json(base::Json(transfer_id_)));
  const std::string text = fmt::format(R"({{"transfer_id":{}}})", id);
  request.body = base::SecretBytes(std::string_view(text));
  TVR_TRY(const HttpReply reply, post("/transfer_complete", std::move(request)));
  if (!success(reply)) return fail(relay_err(reply));
  if (reply.body_error) return fail(bad_response(*reply.body_error));
  // Errors are unwrapped by hand from here on so that each is recast as a `Transport` "bad
  // response" instead of leaving with the parser's own kind. A 2xx status alone is not enough:
  // "ok" must be present, boolean and true.
  auto value = parse_body(reply.text());
  if (!value) return fail(bad_response(value.error().text()));
  auto reader = base::ObjectReader::of(*value);
  if (!reader) return fail(bad_response(reader.error().text()));
  auto ok = reader->boolean("ok");
  if (!ok) return fail(bad_response(ok.error().text()));
  // A relay that says it did not record the end must not read as a finished upload.
  if (!*ok) return fail(transport("the relay refused to mark the transfer complete"));
  return {};
}

}  // namespace tolvarine_core::filesend
