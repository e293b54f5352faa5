// How the transfer engine and its rungs reach the account service: `Directory` says which
// devices an offer goes to, `Signaling` carries offers, answers, candidates, helper tickets and
// cancellations between the two devices. Each "/poll" brings whatever the service holds for
// this device, so a poll made for one consumer (a send waiting for its answer, a rung waiting
// for candidates, the desktop waiting for offers) also fetches the others' messages:
// `ApiSignaling` sorts every polled message into one of three buffers and hands each to the
// consumer that asks for it. `SharedSignaling` is the one `ApiSignaling` of the application
// behind a lock held for the whole operation, HTTP request included, so polls never interleave.
// No operation here waits or retries; each makes at most one request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/client.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "filesend/candidate.hpp"

namespace tolvarine_core::filesend {

enum class OfferAnswer : std::uint8_t { Declined, Accepted, PeerCancelled };

struct HelperTicket {
  enum class Role : std::uint8_t { Initiator, Responder };
  std::string host;
  std::uint16_t port = 0;
  Role role = Role::Initiator;
  std::uint64_t expiry = 0;
  std::string ticket;  // Base64, as the service sent it
  bool operator==(const HelperTicket&) const = default;
};

class Directory {
 public:
  virtual ~Directory() = default;
  // This account's devices, revoked ones left out (this device included).
  virtual Result<std::vector<account::DirectoryDevice>> own_devices() = 0;
  virtual Result<account::LookupOutcome> lookup(std::string_view email) = 0;
};

class Signaling {
 public:
  virtual ~Signaling() = default;
  // The address the service saw this device at on a fresh poll.
  virtual Result<std::optional<std::string>> reflexive_ip() = 0;
  virtual Result<void> offer_respond(std::string_view transfer_id, bool accept) = 0;
  virtual Result<void> send_candidates(std::string_view transfer_id,
                                       const std::vector<Candidate>& candidates) = 0;
  // The peer's candidates for this transfer not handed out yet; possibly none.
  virtual Result<std::vector<Candidate>> drain_candidates(std::string_view transfer_id) = 0;
  virtual Result<void> offer_send_multi(std::string_view to_email,
                                        const std::vector<account::SealedFor>& devices,
                                        std::string_view sealed_manifest, std::uint64_t size,
                                        std::string_view transfer_id) = 0;
  // None: the service has no helper for this transfer.
  virtual Result<std::optional<HelperTicket>> helper_rendezvous(std::string_view transfer_id) = 0;
  // None while neither an answer nor a cancellation has arrived.
  virtual Result<std::optional<OfferAnswer>> drain_offer_response(std::string_view transfer_id) = 0;
  // Every polled message that is neither candidates nor an answer, in arrival order.
  virtual Result<std::vector<account::PolledMessage>> poll() = 0;
};

class ApiDirectory final : public Directory {
 public:
  ApiDirectory(std::shared_ptr<const account::ApiClient> client, std::string_view token)
      : client_(std::move(client)), token_(token) {}
  Result<std::vector<account::DirectoryDevice>> own_devices() override;
  Result<account::LookupOutcome> lookup(std::string_view email) override;

 private:
  std::shared_ptr<const account::ApiClient> client_;
  base::SecretBytes token_;
};

// The logic of every `Signaling` operation over one device's mailbox. One thread at a time:
// share it through `SharedSignaling`.
class ApiSignaling final : public Signaling {
 public:
  static constexpr std::size_t kBufferCap = 64;  // candidate and answer messages kept

  ApiSignaling(account::ApiClient client, std::string_view token)
      : client_(std::move(client)), token_(token) {}

  // Polls once and sorts the messages; on failure nothing changes.
  Result<void> refresh();

  Result<std::optional<std::string>> reflexive_ip() override;
  Result<void> offer_respond(std::string_view transfer_id, bool accept) override;
  Result<void> send_candidates(std::string_view transfer_id,
                               const std::vector<Candidate>& candidates) override;
  Result<std::vector<Candidate>> drain_candidates(std::string_view transfer_id) override;
  Result<void> offer_send_multi(std::string_view to_email,
                                const std::vector<account::SealedFor>& devices,
                                std::string_view sealed_manifest, std::uint64_t size,
                                std::string_view transfer_id) override;
  Result<std::optional<HelperTicket>> helper_rendezvous(std::string_view transfer_id) override;
  Result<std::optional<OfferAnswer>> drain_offer_response(std::string_view transfer_id) override;
  Result<std::vector<account::PolledMessage>> poll() override;

 private:
  account::ApiClient client_;
  base::SecretBytes token_;
  std::vector<account::PolledMessage> other_;
  std::vector<account::PolledMessage> candidates_;
  std::vector<account::PolledMessage> answers_;
  std::optional<std::string> last_ip_;
};

// Copies share one `ApiSignaling`, its buffers and its lock.
class SharedSignaling final : public Signaling {
 public:
  explicit SharedSignaling(ApiSignaling inner)
      : state_(std::make_shared<State>(std::move(inner))) {}

  Result<std::optional<std::string>> reflexive_ip() override;
  Result<void> offer_respond(std::string_view transfer_id, bool accept) override;
  Result<void> send_candidates(std::string_view transfer_id,
                               const std::vector<Candidate>& candidates) override;
  Result<std::vector<Candidate>> drain_candidates(std::string_view transfer_id) override;
  Result<void> offer_send_multi(std::string_view to_email,
                                const std::vector<account::SealedFor>& devices,
                                std::string_view sealed_manifest, std::uint64_t size,
                                std::string_view transfer_id) override;
  Result<std::optional<HelperTicket>> helper_rendezvous(std::string_view transfer_id) override;
  Result<std::optional<OfferAnswer>> drain_offer_response(std::string_view transfer_id) override;
  Result<std::vector<account::PolledMessage>> poll() override;

 private:
  struct State {
    explicit State(ApiSignaling s) : inner(std::move(s)) {}
    std::mutex lock;
    ApiSignaling inner;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tolvarine_core::filesend
