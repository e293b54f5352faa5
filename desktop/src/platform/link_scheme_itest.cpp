// The link handler as the desktop's own tools see it, in a private HOME: the checker accepts
// it, xdg-mime names it the scheme's default, and a session without xdg-mime still gets it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/link_scheme.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LinkScheme, TheHandlerIsValidAndBecomesTheSchemesDefault) {
  for (const char* tool : {"desktop-file-validate", "xdg-mime"}) {
    ASSERT_TRUE(tolvarine_test::have_program(tool))
        << tool << " is not installed (scripts/deps.sh installs it)";
  }
  tolvarine_test::TempHome home;
  // xdg-mime's generic way, as on a session without a desktop environment.
  for (const char* var : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION"}) {
    home.set_env(var, std::nullopt);
  }
  const fs::path program = "/opt/Tolvarine 1.0/bin/tolvarine%x";
  const fs::path applications = home.data_home() / "applications";
  ASSERT_TRUE(register_link_scheme(applications, program));

  const fs::path file = applications / kLinkHandlerFile;
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(tolvarine_test::mode_bits(file) & 0777, 0644u);
  const auto checked = tolvarine_test::run_program({"desktop-file-validate", file.string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out.find("error"), std::string::npos) << checked.out;
  const std::string text = read_all(file);
  EXPECT_NE(text.find("Exec=\"/opt/Tolvarine 1.0/bin/tolvarine%%x\" %u\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("MimeType=x-scheme-handler/tolvarine;\n"), std::string::npos) << text;

  const auto query = tolvarine_test::run_program({"xdg-mime", "query", "default", kLinkMimeType});
  EXPECT_EQ(query.out, std::string(kLinkHandlerFile) + "\n") << query.err;

  // Registering again at the next start replaces the entry with the binary of that start.
  ASSERT_TRUE(register_link_scheme(applications, fs::path("/usr/bin/tolvarine")));
  EXPECT_NE(read_all(file).find("Exec=/usr/bin/tolvarine %u\n"), std::string::npos);
}

TEST(LinkScheme, WithoutXdgMimeTheHandlerIsStillWrittenAndTheFailureLogged) {
  tolvarine_test::TempHome home;
  tolvarine_test::LogCapture log;
  tolvarine_test::TempDir empty_path;
  home.set_env("PATH", empty_path.path().string());
  ASSERT_TRUE(
      register_link_scheme(home.data_home() / "applications", fs::path("/usr/bin/tolvarine")));
  EXPECT_TRUE(fs::exists(home.data_home() / "applications" / kLinkHandlerFile));
  EXPECT_EQ(log.count("link scheme: xdg-mime default failed: xdg-mime is not installed"), 1u)
      << log.text();
}

// Which folder the environment names is settings::AppPaths' to say (app_paths_test.cpp).
TEST(LinkScheme, WithoutAFolderNothingIsWrittenAndNothingRun) {
  tolvarine_test::TempHome home;
  tolvarine_test::LogCapture log;
  EXPECT_FALSE(link_handler_path(std::nullopt));
  const auto registered = register_link_scheme(std::nullopt, fs::path("/usr/bin/tolvarine"));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().user_message(), "link handler: no data folder (HOME is not set)");
  EXPECT_FALSE(fs::exists(home.data_home() / "applications"));
  EXPECT_EQ(log.count("xdg-mime"), 0u) << log.text();
}

}  // namespace
}  // namespace tolvarine_desktop::platform
