#include "account/contact_list.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/strict_json.hpp"

namespace tolvarine_core::account {
namespace {

// One reader for all three lists: what is taken, what is ignored and what fails the whole
// reply. Every failure reads "bad response: " and a description of where.
TEST(ContactList, TakesTheListedFieldsStrictlyAndIgnoresTheRest) {
  struct Row {
    std::string name;
    std::string body;
    std::optional<std::string> view;  // the answer's JSON; none: the parse fails
    std::string names = "";           // a word the failure's description holds
  };
  const std::string one = R"({"account_id":7,"email":"a@x.org","online":true})";
  const Row rows[] = {
      {"empty lists", R"({"contacts":[],"pending":[]})",
       R"({"accepted":[],"pending":[],"pendingOut":[]})"},
      {"all three, in the service's order",
       R"({"contacts":[)" + one + R"(,{"account_id":-3,"email":"b@x.org","online":false}],)" +
           R"("pending":[{"account_id":9223372036854775807,"email":"c@x.org"}],)" +
           R"("pending_out":[{"account_id":5,"email":"d@x.org","online":null}]})",
       R"({"accepted":[{"accountId":7,"email":"a@x.org","online":true},)"
       R"({"accountId":-3,"email":"b@x.org","online":false}],)"
       R"("pending":[{"accountId":9223372036854775807,"email":"c@x.org","online":null}],)"
       R"("pendingOut":[{"accountId":5,"email":"d@x.org","online":null}]})"},
      {"unlisted keys at both levels, whatever they hold",
       R"({"v":{"deep":[1,2.5,{"x":null}]},"contacts":[{"account_id":7,"email":"a@x.org",)"
       R"("nick":[true],"nick":1e400}],"pending":[],"v":3})",
       R"({"accepted":[{"accountId":7,"email":"a@x.org","online":null}],"pending":[],)"
       R"("pendingOut":[]})"},
      {"white space after the value", "{\"contacts\":[],\"pending\":[]}\n \r\t\n",
       R"({"accepted":[],"pending":[],"pendingOut":[]})"},
      {"no pending list", R"({"contacts":[]})", std::nullopt, "pending"},
      {"a list that is null", R"({"contacts":null,"pending":[]})", std::nullopt, "contacts"},
      {"an entry without e-mail", R"({"contacts":[{"account_id":7}],"pending":[]})", std::nullopt,
       "email"},
      {"an id as a string", R"({"contacts":[{"account_id":"7","email":"a"}],"pending":[]})",
       std::nullopt, "account_id"},
      {"an id with a fraction", R"({"contacts":[{"account_id":7.0,"email":"a"}],"pending":[]})",
       std::nullopt, "account_id"},
      {"an id with an exponent", R"({"contacts":[{"account_id":7e0,"email":"a"}],"pending":[]})",
       std::nullopt, "account_id"},
      {"an id beyond 64 bits",
       R"({"contacts":[{"account_id":9223372036854775808,"email":"a"}],"pending":[]})",
       std::nullopt, "account_id"},
      {"a key twice in an entry",
       R"({"contacts":[{"account_id":7,"account_id":8,"email":"a"}],"pending":[]})", std::nullopt,
       "account_id"},
      {"a list twice", R"({"contacts":[],"pending":[],"contacts":[]})", std::nullopt, "contacts"},
      {"online as a word",
       R"({"contacts":[{"account_id":7,"email":"a","online":"yes"}],)"
       R"("pending":[]})",
       std::nullopt, "online"},
      {"a second value after the first", R"({"contacts":[],"pending":[]} {})", std::nullopt},
      {"text after the value", R"({"contacts":[],"pending":[]}x)", std::nullopt},
      {"not an object", "[]", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_contact_list_json(row.body);
    if (row.view) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->to_json().dump(), *row.view);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().user_message().starts_with("bad response: ")) << got.error();
      EXPECT_NE(got.error().user_message().find(row.names), std::string::npos) << got.error();
    }
  }
}

}  // namespace
}  // namespace tolvarine_core::account
