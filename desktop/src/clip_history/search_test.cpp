// The device a database result is shown as coming from, read from its clip file name.
#include "clip_history/search.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvarine_desktop::clip_history {
namespace {

TEST(SearchDevice, IsTheMiddleOfTheClipName) {
  struct Case {
    const char* name;
    const char* device;
  };
  const Case cases[] = {
      {"1700000000000-0a1b2c3d-9f3e.tvr", "0a1b2c3d"},
      {"1700000000000-my-laptop-9f3e.tvr", "my-laptop"},  // a device id with dashes of its own
      {"1700000000000-0a1b2c3d-9f3e", "0a1b2c3d"},
      {"1-2-3.tvr.tvr", "2"},
      {"1--3.tvr", ""},
      {"1700000000000-0a1b2c3d.tvr", ""},
      {"plain.tvr", ""},
      {".tvr", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_of_clip_name(c.name), c.device);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::clip_history
