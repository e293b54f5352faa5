// The one client of the account service's HTTP API: one blocking method per endpoint, each making
// exactly one request (no retries) and turning the reply into a typed result or an `Error`
// (`Api` "..." for failures: the kind says whether to retry; see `api_err`). The client keeps no
// token: token methods take it first. Copies share one transport and may be used from several
// threads at once; a call blocks for at most the transport's time limit (30 s by default), so
// never call it on the thread that serves the windows.
//
// The base address must be https, except plain http to this machine (127.0.0.0/8, ::1,
// localhost), and may carry no user name, password, query or fragment: passwords and tokens are
// never sent in clear, and redirects are never followed.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/http.hpp"
#include "account/records.hpp"
#include "base/error.hpp"

namespace tolvarine_core::account {

class ApiClient {
 public:
  // Every trailing "/" of `base` is removed. Fails (kind validation) on a base refused above.
  static Result<ApiClient> open(std::string_view base, TransportOptions options = {});
  static Result<ApiClient> open(std::string_view base, std::shared_ptr<HttpTransport> transport);

  const std::string& base() const { return base_; }

  // Accounts, verification and linking. Only link_start and unlink send a token.
  Result<void> register_account(std::string_view email, std::string_view password) const;
  Result<LoginOutcome> login(std::string_view email, std::string_view password) const;
  // Only the ASCII digits of `code` are sent.
  Result<VerifyOutcome> verify_code(std::string_view email, std::string_view code) const;
  Result<void> resend_verification(std::string_view email) const;
  Result<std::string> link_start(std::string_view account_token) const;
  Result<LinkedDevice> link_claim(std::string_view code, std::string_view name,
                                  std::string_view platform, std::string_view pubkey) const;
  Result<void> unlink(std::string_view device_token) const;

  // Device directory and contacts. One device key that is not 32 bytes of Base64 fails the
  // whole list (`MalformedKey`).
  Result<std::vector<OwnDevice>> own_devices(std::string_view token) const;
  Result<LookupOutcome> lookup(std::string_view token, std::string_view email) const;
  Result<void> contact_request(std::string_view token, std::string_view email) const;
  Result<void> contact_respond(std::string_view token, std::int64_t account_id, bool accept) const;

  // Transfer signalling.
  Result<PollResponse> poll_with_ip(std::string_view token) const;
  // `OfferDuplicate` (409), `OfferTooLarge` (413), `PeerNoDevice` (422 "no_device"),
  // `PeerNotAvailable` (the service says the recipient cannot receive).
  Result<void> offer_send_multi(std::string_view token, std::string_view to_email,
                                std::span<const SealedFor> devices,
                                std::string_view sealed_manifest, std::uint64_t size,
                                std::string_view transfer_id) const;
  Result<void> offer_respond(std::string_view token, std::string_view transfer_id,
                             bool accept) const;
  // A transfer the service no longer knows (404) counts as cancelled.
  Result<void> transfer_cancel(std::string_view token, std::string_view transfer_id) const;
  // `candidates`: candidate records as their own writer produces them, in order.
  Result<void> signal_candidates(std::string_view token, std::string_view transfer_id,
                                 const base::Json& candidates) const;
  // nullopt: no helper for this transfer.
  Result<std::optional<HelperTicketResp>> helper_ticket(std::string_view token,
                                                        std::string_view transfer_id) const;

  // Usage figures and support reports.
  Result<Usage> usage(std::string_view token) const;
  Result<UsageDetailResp> usage_detail(std::string_view token, std::uint32_t window_days) const;
  Result<void> usage_report(std::string_view token, std::span<const UsageReportRow> rows) const;
  // Posts the support report as it stands (no token); gives the service's report id (1 to 32
  // ASCII letters and digits). A refusal is `ApiRejected` (code, message); a report that cannot
  // be written as JSON is `Json` and nothing is sent.
  Result<std::string> send_report(const base::Json& report) const;

 private:
  ApiClient(std::string base, std::shared_ptr<HttpTransport> transport)
      : base_(std::move(base)), transport_(std::move(transport)) {}
  Result<HttpReply> send(const char* method, std::string_view path,
                         std::optional<std::string_view> token, BodyKind kind,
                         base::SecretBytes body) const;
  Result<HttpReply> send_json(std::string_view path, std::optional<std::string_view> token,
                              base::Json& body) const;

  std::string base_;
  std::shared_ptr<HttpTransport> transport_;
};

// `base` without its trailing "/", if it is an address a token may be sent to (the rule above);
// for whatever else speaks to the service under the same address (the relay).
Result<std::string> service_base(std::string_view base);

// A client for the configured base address; without one (none, or blank), `Api` "no account
// service is configured" (kind validation): the product has no default service.
Result<ApiClient> configured_client(const std::optional<std::string>& base,
                                    TransportOptions options = {});

// The common failure of a reply with an error status: `Api` holding the body's "error" string
// as sent, else "http <status>".
Error api_err(const HttpReply& reply);

}  // namespace tolvarine_core::account
