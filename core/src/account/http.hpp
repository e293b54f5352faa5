// The one HTTP exchange under the account service client, behind a narrow interface so that tests
// can answer requests without a server. `make_curl_transport` is the real one (libcurl, blocking,
// system trust store, redirects never followed, no retries). A transport is shared by the copies
// of a client and may be used from several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace tolvarine_core::account {

// Replies longer than this are not read: no answer of the service comes near it.
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

enum class BodyKind : std::uint8_t {
  None,       // GET, no body at all
  Json,       // "Content-Type: application/json"
  PlainText,  // bytes with no content type at all
};

struct HttpRequest {
  const char* method = "POST";
  std::string url;
  // The token alone (without "Bearer "); nullopt: no Authorization header.
  std::optional<base::SecretBytes> bearer;
  BodyKind body_kind = BodyKind::None;
  base::SecretBytes body;  // may hold a password
  // Whole header lines of the caller's own ("X-Seq: 12"), sent after the ones above.
  std::vector<std::string> extra_headers;
  // A longer reply body is not read: `body_error` says so and `body_over_cap` is set.
  std::size_t max_body = kMaxReplyBytes;
};

struct HttpReply {
  long status = 0;
  base::SecretBytes body;  // may hold a token
  // The status arrived but the body could not be read whole (a broken connection, too long).
  std::optional<std::string> body_error;
  bool body_over_cap = false;
  std::string content_type;  // as sent; empty without one
  std::string_view text() const { return body.view(); }
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // A reply of any status, or `Api` whose text is "<url>: <what failed>" when no reply came.
  virtual Result<HttpReply> exchange(const HttpRequest& request) = 0;
};

struct TransportOptions {
  std::chrono::milliseconds timeout{30'000};  // whole request, connection included
  std::string ca_file;                        // extra trust anchors (tests); empty: system store
};

std::shared_ptr<HttpTransport> make_curl_transport(TransportOptions options = {});

}  // namespace tolvarine_core::account
