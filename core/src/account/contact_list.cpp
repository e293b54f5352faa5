// The contact list as the service sends it:
//   {"contacts": [entry...], "pending": [entry...], "pending_out": [entry...] (may be absent)}
//   entry: {"account_id": <signed 64-bit integer>, "email": <string>, "online": true|false|null
//           (may be absent)}
#include "account/contact_list.hpp"

#include <array>
#include <utility>

#include "base/strict_json.hpp"

namespace tolvarine_core::account {
namespace {

using base::Json;
using base::ObjectReader;

constexpr std::array<std::string_view, 6> kKept = {"contacts",   "pending", "pending_out",
                                                   "account_id", "email",   "online"};

Result<std::vector<ContactDto>> entries(const Json& list, const std::string& path) {
  std::vector<ContactDto> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    TVR_TRY(const ObjectReader e, ObjectReader::of(list[i], base::json_path_index(path, i)));
    ContactDto c;
    TVR_TRY(c.account_id, e.i64("account_id"));
    TVR_TRY(c.email, e.string("email"));
    TVR_TRY(c.online, e.opt_boolean("online"));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<ContactDto>> list_at(const ObjectReader& root, std::string_view key) {
  TVR_TRY(const Json* list, root.array(key));
  return entries(*list, root.field_path(key));
}

Result<ContactsView> read(std::string_view body) {
  base::StrictJsonOptions options;
  options.defer_number_faults = true;
  options.defer_duplicate_keys = true;
  options.kept_keys = kKept;
  // Each byte that was not UTF-8 came in as three.
  options.max_bytes = 3 * kContactListMaxBytes;
  TVR_TRY(const Json doc, base::parse_strict(body, options));
  TVR_TRY(const ObjectReader root, ObjectReader::of(doc));
  ContactsView view;
  TVR_TRY(view.accepted, list_at(root, "contacts"));
  TVR_TRY(view.pending, list_at(root, "pending"));
  if (root.has("pending_out")) {
    TVR_TRY(view.pending_out, list_at(root, "pending_out"));
  }
  return view;
}

Json list_json(const std::vector<ContactDto>& list) {
  Json out = Json::array();
  for (const auto& c : list) out.push_back(c.to_json());
  return out;
}

}  // namespace

Json ContactDto::to_json() const {
  Json j = Json::object();
  j["accountId"] = account_id;
  j["email"] = email;
  j["online"] = online ? Json(*online) : Json(nullptr);
  return j;
}

Json ContactsView::to_json() const {
  Json j = Json::object();
  j["accepted"] = list_json(accepted);
  j["pending"] = list_json(pending);
  j["pendingOut"] = list_json(pending_out);
  return j;
}

Result<ContactsView> parse_contact_list_json(std::string_view body) {
  auto view = read(body);
  if (!view) return fail(Error::message("bad response: " + view.error().text()));
  return view;
}

}  // namespace tolvarine_core::account
