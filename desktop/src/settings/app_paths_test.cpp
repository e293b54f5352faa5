/*
 * Sets the process environment row by row and compares the whole AppPaths that from_environment
 * makes of it with the expected one. A second test holds below_home to the same result as a real
 * environment with the same values. Both go through resolved_from, which changes variables of the
 * whole process, so nothing else may read or set them at the same time.
 */
#include "settings/app_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "support/temp_home.hpp"

namespace tolvarine_desktop::settings {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// The environment with exactly `env` of the four variables set (the others unset).
AppPaths resolved_from(tolvarine_test::TempHome& home, const Env& env) {
  // Goes through all four names, not just those in `env`, so that a value set for an earlier row
  // cannot leak into the next one.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
    const auto it = env.find(name);
    home.set_env(name, it == env.end() ? std::nullopt : it->second);
  }
  return AppPaths::from_environment();
}

const fs::path kTmpRuntime = "/tmp/tolvarine-" + std::to_string(::getuid());

TEST(AppPaths, FollowTheEnvironmentsPrecedenceAndFallbacks) {
  struct Row {
    const char* name;
    Env env;
    AppPaths want;
  };
  // Each `want` is filled by position, in the order AppPaths declares its fields: home, config,
  // data, autostart, applications, files data, runtime value, runtime folder. Neighbouring fields
  // share a type, so reordering them in the struct would still compile but shift the meaning of
  // these rows.
  const std::vector<Row> rows = {
      {"every variable absolute",
       {{"HOME", "/h"},
        {"XDG_CONFIG_HOME", "/c"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_RUNTIME_DIR", "/run/user/7"}},
       {"/h", "/c", "/d", "/c/autostart", "/d/applications", "/d", "/run/user/7",
        "/run/user/7/tolvarine"}},
      {"only HOME",
       {{"HOME", "/h"}},
       {"/h", "/h/.config", "/h/.local/share", "/h/.config/autostart",
        "/h/.local/share/applications", "/h/.local/share", std::nullopt, kTmpRuntime}},
      {"relative and empty XDG values are ignored",
       {{"HOME", "/h"},
        {"XDG_CONFIG_HOME", "cfg"},
        {"XDG_DATA_HOME", "rel/data"},
        {"XDG_RUNTIME_DIR", "run"}},
       {"/h", "/h/.config", "/h/.local/share", "/h/.config/autostart",
        "/h/.local/share/applications", "/h/.local/share", "run", kTmpRuntime}},
      {"empty values: the XDG homes ignored, the runtime value kept as given",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"XDG_RUNTIME_DIR", ""}},
       {"/h", "/h/.config", "/h/.local/share", "/h/.config/autostart",
        "/h/.local/share/applications", "/h/.local/share", "", kTmpRuntime}},
      // The desktop's folders and the received files have always taken any HOME; the
      // configuration and data directories only an absolute one.
      {"a relative HOME",
       {{"HOME", "rel"}},
       {"rel", std::nullopt, std::nullopt, "rel/.config/autostart", "rel/.local/share/applications",
        "rel/.local/share", std::nullopt, kTmpRuntime}},
      {"a relative HOME under absolute XDG homes",
       {{"HOME", "rel"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}},
       {"rel", "/c", "/d", "/c/autostart", "/d/applications", "/d", std::nullopt, kTmpRuntime}},
      {"an empty HOME and nothing else",
       {{"HOME", ""}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, kTmpRuntime}},
      {"nothing at all",
       {},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, kTmpRuntime}},
  };
  tolvarine_test::TempHome home;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The defaulted comparison covers every field, so a row also fails when a folder it is not
    // mainly about changes.
    EXPECT_EQ(resolved_from(home, row.env), row.want);
  }
}

TEST(AppPaths, ATestsHomeIsWhatThatEnvironmentWouldGive) {
  tolvarine_test::TempHome home;
  const fs::path h = home.home();
  // Without a runtime value both sides must fall back to the folder in /tmp; with "/run/user/7"
  // below, both must give /run/user/7/tolvarine. The home has to be absolute, or config_home and
  // data_home would be empty.
  EXPECT_EQ(AppPaths::below_home(h), resolved_from(home, {{"HOME", h.string()}}));
  EXPECT_EQ(AppPaths::below_home(h, "/run/user/7"),
            resolved_from(home, {{"HOME", h.string()}, {"XDG_RUNTIME_DIR", "/run/user/7"}}));
}

}  // namespace
}  // namespace tolvarine_desktop::settings
