// The short-lived state of pairing in one process, in one object the application owns: on the
// approver the one-time codes it showed (age, wrong attempts, an attempt in progress, state),
// on the joiner the offers approvers made to its join listener, each waiting with its
// connection open until the user types the code, rejects it or it grows too old; and the slot
// of the one join listener. Nothing is stored: a restart forgets it all.
//
// Any thread: one lock guards the codes and offers, taken briefly and never across network
// input or output; the listener slot has its own, never held with it. Ages use the injected
// clock's monotonic time. Code texts are wiped as soon as a code stops being live.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "base/thread.hpp"
#include "lan/socket.hpp"
#include "pairing/exchange.hpp"

namespace tolvarine_core::pairing {

inline constexpr std::chrono::seconds kCodeLife{180};
inline constexpr std::chrono::seconds kOfferLife{180};
inline constexpr std::chrono::seconds kCodeEntryLife{780};
inline constexpr std::uint32_t kWrongAttemptsLockout = 5;
inline constexpr std::size_t kMaxPendingOffers = 8;
inline constexpr std::chrono::seconds kConfirmReadMax{20};
inline constexpr std::chrono::seconds kConfirmWriteTimeout{5};

// A code minted for the user to read off this screen.
struct PairingCodeView {
  std::string id;          // UUID v4
  base::SecretBytes code;  // "1234-5678"
};

struct CodeStatus {
  std::uint64_t seconds_left = 0;
  std::uint32_t attempts_left = 0;
  bool operator==(const CodeStatus&) const = default;
};

struct JoinPendingView {
  std::string id;
  std::string approver_name;
  bool operator==(const JoinPendingView&) const = default;
};

// The joiner's result of a pairing, from a pending offer or from a dial.
struct JoinOutcome {
  std::string vault_id;
  std::string approver_name;
  std::optional<std::string> approver_mesh_id;  // versions 4 and 5
  crypto::Key vault_key;
  PublicKey approver_key{};
};

class Registry;

// One attempt's hold on a code; releasing it (dropping it) ends the attempt in progress.
class CodeClaim {
 public:
  CodeClaim() = default;
  CodeClaim(Registry& registry, std::string id) : registry_(&registry), id_(std::move(id)) {}
  ~CodeClaim() { release(); }
  CodeClaim(CodeClaim&& other) noexcept;
  CodeClaim& operator=(CodeClaim&& other) noexcept;
  CodeClaim(const CodeClaim&) = delete;
  CodeClaim& operator=(const CodeClaim&) = delete;

  const std::string& code_id() const { return id_; }
  void release();

 private:
  Registry* registry_ = nullptr;
  std::string id_;
};

struct ClaimedCode {
  CodeClaim claim;
  base::SecretBytes code;  // a copy of the code text, for this attempt only
  std::chrono::nanoseconds remaining{};
};

// What the join listener hands over: a validated invite with its connection.
struct OfferArrival {
  JoinerInvite invite;
  OwnIdentity self;
  lan::TcpStream connection;
};

class Registry {
 public:
  explicit Registry(const base::Clock& clock = base::system_clock(),
                    base::RandomSource& random = base::system_random());
  // Stops the join listener and waits for its threads.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Approver: codes.
  Result<PairingCodeView> create_pairing_code();
  // One attempt at a time per code: `NotFound` "pairing code", `PairingBurned`,
  // `PairingExpired`, or `LanProtocol` while another attempt holds it.
  Result<ClaimedCode> claim_code(std::string_view id);
  // Called when the peer proved it used another code: the error to report for this attempt
  // (`PairingCodeMismatch` with the tries left, `PairingBurned` at the fifth, ...).
  Error count_wrong_attempt(std::string_view id);
  // Only a live code has a status.
  std::optional<CodeStatus> pairing_code_status(std::string_view id);
  // Also the burn after a delivery: a live code becomes closed; anything else is left alone.
  void cancel_pairing_code(std::string_view id);
  // The check just before the credentials go out.
  Result<void> code_still_live(std::string_view id);

  // Joiner: offers, newest first.
  std::vector<JoinPendingView> poll_join_pending();
  // Runs the exchange on the offer's connection with the typed code; the offer is consumed
  // whatever happens. On success the join listener stops and every other offer goes.
  Result<JoinOutcome> confirm_join(std::string_view offer_id, std::string_view typed_code);
  void reject_join(std::string_view offer_id);
  // The listener's: stores the offer under a fresh id, or closes it when 8 are held.
  bool store_offer(OfferArrival arrival);
  void clear_offers();
  std::size_t offer_count();

  // The housekeeping every lookup runs first: offers and live codes older than their life go,
  // entries older than 780 s are removed.
  void sweep_expired();

  const base::Clock& clock() const { return clock_; }
  base::RandomSource& random() { return random_; }

  // The join listener's slot (see connections.hpp): at most one runs per registry.
  struct ListenerCtl {
    std::shared_ptr<std::atomic<bool>> stop;
  };
  // Replaces the running listener's control, stopping the one it replaces.
  void set_listener(ListenerCtl ctl);
  void stop_join_listener();
  // Where the listener's accept and connection threads live; joined when the registry goes.
  base::ThreadGroup& threads() { return threads_; }

 private:
  friend class CodeClaim;
  enum class CodeState : std::uint8_t { Live, LockedOut, Expired, Closed };
  struct CodeEntry {
    base::SecretBytes code;
    base::MonoTime created{};
    std::uint32_t wrong_attempts = 0;
    bool attempt_in_progress = false;
    CodeState state = CodeState::Live;
  };
  struct PendingJoin {
    JoinerInvite invite;
    OwnIdentity self;
    base::MonoTime arrived{};
    std::uint64_t sequence = 0;
    lan::TcpStream connection;
  };

  static std::optional<Error> refusal_of(CodeState state);
  void sweep_locked(base::MonoTime now);
  void release_claim(const std::string& id);

  const base::Clock& clock_;
  base::RandomSource& random_;
  std::mutex mu_;
  std::map<std::string, CodeEntry, std::less<>> codes_;
  std::map<std::string, PendingJoin, std::less<>> joins_;
  std::uint64_t join_seq_ = 0;
  std::mutex listener_mu_;
  std::optional<ListenerCtl> listener_;
  // Last: its threads use the members above and are joined before those go.
  base::ThreadGroup threads_;
};

}  // namespace tolvarine_core::pairing
