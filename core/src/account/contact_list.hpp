// The contact list the account service keeps for an account, as its reply reads:
// accepted contacts, requests this user has received and requests this user has sent. Read
// strictly, as it comes from the network; written for the pages with camelCase keys. Pure; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tolvarine_core::account {

// A reply is read to at most this many bytes.
inline constexpr std::size_t kContactListMaxBytes = 10u << 20;

struct ContactDto {
  std::string email;
  std::int64_t account_id = 0;
  std::optional<bool> online;  // none: the service gave no state
  // {"accountId", "email", "online"}, in that order.
  base::Json to_json() const;
  bool operator==(const ContactDto&) const = default;
};

struct ContactsView {
  std::vector<ContactDto> accepted;
  std::vector<ContactDto> pending;      // requests waiting for this user's answer
  std::vector<ContactDto> pending_out;  // requests this user sent
  // {"accepted", "pending", "pendingOut"}, in that order.
  base::Json to_json() const;
};

// The reply body, strictly: one JSON value and nothing after it but white space, a listed key
// given twice fails, unlisted keys are ignored whatever they hold, "account_id" an integer in
// the signed 64-bit range. Fails with "bad response: <what and where>".
Result<ContactsView> parse_contact_list_json(std::string_view body);

}  // namespace tolvarine_core::account
