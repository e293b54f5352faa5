/*
 * Holds the accepted contacts behind a lock, with a counter that lets a watcher notice a new list,
 * and turns the answers for the pages into JSON.
 */
#include "account_link/contacts.hpp"

#include <utility>

#include "base/strict_json.hpp"

namespace tolvarine_desktop::account_link {
namespace {

using tolvarine_core::base::Json;

Json texts(const std::vector<std::string>& list) {
  // Starts as an array, so an empty list becomes [] and not null.
  Json out = Json::array();
  for (const auto& t : list) out.push_back(t);
  return out;
}

}  // namespace

void ContactsSlot::replace(std::vector<ContactDto> accepted) {
  {
    std::lock_guard lock(mu_);
    accepted_.swap(accepted);
  }
  // Raised after the swap, so whoever sees the new count finds that list or a later one.
  version_.fetch_add(1);
}

void ContactsSlot::forget() {
  replace({});
}

std::vector<ContactDto> ContactsSlot::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

Json ContactsDto::to_json() const {
  Json j = Json::object();
  j["trusted"] = texts(trusted);
  j["blocked"] = texts(blocked);
  return j;
}

Json AddOutcome::to_json() const {
  Json j = Json::object();
  j["requested"] = requested;
  j["noDevice"] = no_device;
  return j;
}

}  // namespace tolvarine_desktop::account_link
