/*
 * Checks that the slot keeps the last list and counts replacements, including an emptying.
 */
#include "account_link/contacts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvarine_desktop::account_link {
namespace {

TEST(TrayContacts, EveryFetchRaisesTheCountTheTrayWatches) {
  ContactsSlot slot;
  EXPECT_EQ(slot.version(), 0u);
  slot.replace({ContactDto{"a@x.org", 7, true}});
  // The same list again still counts: the counter tells of fetches, not of differences.
  slot.replace({ContactDto{"a@x.org", 7, true}});
  EXPECT_EQ(slot.version(), 2u);
  EXPECT_EQ(slot.accepted(), (std::vector<ContactDto>{ContactDto{"a@x.org", 7, true}}));
  slot.forget();
  EXPECT_TRUE(slot.accepted().empty());
  EXPECT_EQ(slot.version(), 3u);
}

}  // namespace
}  // namespace tolvarine_desktop::account_link
