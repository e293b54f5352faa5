/*
 * Checks host labels and TXT values against tables of inputs and expected results, with rows on
 * both sides of the 63-byte limit. Text outside ASCII is mostly written as UTF-8 byte escapes, and
 * long inputs are put together with `times`.
 */
#include "web/advertise.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvarine_core::web {
namespace {

std::string times(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(HostLabel, SanitizeMakesOneDnsLabelOfAnyDeviceName) {
  const std::string seventy = times("AbCdEfGhIj", 7);
  // The curly apostrophe, the Cyrillic letters, the emoji and the broken bytes all map to nothing.
  // They do not act as separators either, so the letters around an apostrophe close up.
  const struct {
    std::string name, label;
  } cases[] = {
      {"Kitchen's Laptop 2", "kitchens-laptop-2"},
      {"Kitchen\xE2\x80\x99s \"Laptop\"", "kitchens-laptop"},
      {"Caf\xC3\xA9_M\xC3\xBCller", "cafe-muller"},
      {"--a  b--", "a-b"},
      {"a.b/c_d", "a-b-c-d"},
      {"***", "tolvarine"},
      {"", "tolvarine"},
      {"\xD0\x94\xD0\xBE\xD0\xBC 1 \xF0\x9F\x8F\xA0", "1"},
      {"\xFF\xFEok", "ok"},
      // Every Latin-1 letter has its spelling; the two signs among them are no letters.
      {"\xC3\x86\xC3\x98\xC3\x85 \xC3\x9F\xC3\x9E \xC3\xBF \xC3\x90 \xC3\x97\xC3\xB7",
       "aeoa-ssth-y-d"},
      {"\xC3\x80\xC3\x87\xC3\x88\xC3\x8C\xC3\x91\xC3\x92\xC3\x99\xC3\x9D\xC3\xA6\xC3\xB0\xC3\xBE",
       "aceinouyaedth"},
      {seventy, "abcdefghij" + times("abcdefghij", 5) + "abc"},
      // Cut at 63 bytes right behind a hyphen: the hyphen goes too.
      {times("x", 62) + " tail", times("x", 62)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostname::sanitize(c.name), c.label);
  }
}

TEST(HostLabel, WithSuffixAlwaysFitsSixtyThreeBytes) {
  // The hyphen is the 61st byte. Making room for "-2" cuts the label to 61 bytes, which then end
  // in that hyphen, so it has to go as well.
  const std::string dash_at_61 = times("a", 60) + "-bb";
  ASSERT_EQ(dash_at_61.size(), 63u);
  // 61 bytes and "-9" make exactly 63, so that row is left uncut; a two-digit number costs the
  // label one byte more.
  const struct {
    std::string label;
    unsigned n;
    std::string out;
  } cases[] = {
      {"name", 2, "name-2"},
      {times("a", 61), 9, times("a", 61) + "-9"},
      {dash_at_61, 2, times("a", 60) + "-2"},
      {times("a", 63), 9, times("a", 61) + "-9"},
      {times("a", 62), 10, times("a", 60) + "-10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + std::to_string(c.n));
    EXPECT_EQ(hostname::with_suffix(c.label, c.n), c.out);
    EXPECT_LE(hostname::with_suffix(c.label, c.n).size(), 63u);
  }
}

TEST(TxtRecord, ValuesLoseControlCharactersAndEndOnAWholeCharacterWithin63Bytes) {
  // The literals are split behind some escapes because a hexadecimal escape would take a following
  // "b", "c" or "d" as further digits. Of forty two-byte characters 31 fit, making 62 bytes; one
  // more would end at 64.
  const struct {
    std::string in, out;
  } cases[] = {
      {"Kitchen\nPC\t1", "KitchenPC1"},
      {"a\x7F"
       "b\xC2\x85"
       "c\xC2\xA0"
       "d",
       "abc\xC2\xA0"
       "d"},  // DEL and C1 go, NBSP stays
      {"k=v \xC3\xA9t\xC3\xA9", "k=v \xC3\xA9t\xC3\xA9"},
      {times("a", 70), times("a", 63)},
      {times("\xC3\xA9", 40), times("\xC3\xA9", 31)},
      {times("a", 62) + "\xE2\x82\xAC", times("a", 62)},
      {"x\xFFy", "x\xEF\xBF\xBDy"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(advertise::txt_safe(c.in), c.out);
  }
}

TEST(TxtRecord, HasItsFourPairsInOrder) {
  advertise::AdvertiseRequest r;
  r.host_label = "desk";
  // The line break shows that the record passes the name through `txt_safe`.
  r.device_name = "Desk\n1";
  r.version = "0.21.40";
  r.port = 7777;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(advertise::txt_record(r), (Pairs{{"service", "Tolvarine"},
                                             {"deviceName", "Desk1"},
                                             {"version", "0.21.40"},
                                             {"port", "7777"}}));
  r.device_name.clear();
  // An empty name keeps its pair, so the positions of the others do not shift.
  EXPECT_EQ(advertise::txt_record(r)[1], (std::pair<std::string, std::string>{"deviceName", ""}));
}

}  // namespace
}  // namespace tolvarine_core::web
