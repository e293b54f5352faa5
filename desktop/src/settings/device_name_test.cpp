#include "settings/device_name.hpp"

#include <gtest/gtest.h>

namespace tolvarine_desktop::settings {
namespace {

TEST(PrettifyHostname, Table) {
  struct Case {
    const char* host;
    const char* pretty;
  } cases[] = {
      {"my-laptop.local", "My Laptop"},
      {"DESKTOP-7QK2ABC", "DESKTOP 7QK2ABC"},  // nothing is lower-cased
      {"fedora_box.lan", "Fedora Box"},
      {"Box.LOCAL", "Box.LOCAL"},        // suffixes match case-sensitively
      {"media.lan.local", "Media.lan"},  // one suffix at most
      {"\xc3\x9f"
       "eta-pc",
       "SSeta Pc"},  // the upper case of a sharp s is two letters
      {"\xc3\xa9t\xc3\xa9--x", "\xc3\x89t\xc3\xa9 X"},
      {"  \u3000studio  pc\u2003 ", "Studio Pc"},  // Unicode white space trims and splits
      {"10.0.0.7", "10.0.0.7"},
      {".local", ""},
      {"-", ""},
      {"_", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(prettify_hostname(c.host), c.pretty);
  }
}

TEST(EffectiveDeviceName, GivenNameWinsDerivedNameIsNeverEmpty) {
  AppConfig c;
  c.device_name = "  Studio laptop  ";
  EXPECT_EQ(effective_device_name(c), "Studio laptop");

  c.device_name = " \t\u00a0 ";
  const std::string derived = prettify_hostname(host_name());
  EXPECT_EQ(effective_device_name(c), derived.empty() ? kFallbackDeviceName : derived);
  EXPECT_FALSE(effective_device_name(c).empty());
}

}  // namespace
}  // namespace tolvarine_desktop::settings
