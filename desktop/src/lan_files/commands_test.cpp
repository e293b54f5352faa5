/*
 * Checks the command table without a service. The entries are first tested for their mode and a
 * usable binder, then sample argument texts are bound and the outcome is compared with the exact
 * refusal message expected, or with success.
 */
#include "lan_files/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvarine_desktop::lan_files {
namespace {

// Gives null for an unknown name, which the caller must check before using the entry.
const command::CommandEntry* entry(std::string_view name) {
  for (const auto& e : commands()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Each runs on a command worker as a task; the keys are the pages' own.
TEST(LanFilesCommands, ReadThePagesKeysAndRefuseWhatIsNoFile) {
  for (const auto& e : commands()) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.mode, command::kAsync);
    EXPECT_TRUE(e.bind);
  }
  struct Row {
    std::string_view command;
    std::string_view args;
    std::string refusal;  // empty: read
  };
  // The byte rows mark the limits of `fileBytes`: 0 and 255 are read, while 256 is refused with
  // its zero-based index, 2. A string is refused too, since only a sequence of numbers is taken.
  // The path rows show that `progressId` may be missing but `targetDeviceId` may not.
  const Row rows[] = {
      {"send_file_to_device", R"({"targetDeviceId":"0000000b","name":"a","mime":"text/plain"})",
       "invalid args `fileBytes` for command `send_file_to_device`: command send_file_to_device "
       "missing required key fileBytes"},
      {"send_file_to_device",
       R"({"targetDeviceId":"0000000b","fileBytes":[0,255,256],"name":"a","mime":"b"})",
       "invalid args `fileBytes` for command `send_file_to_device`: invalid value: integer `256`, "
       "expected an unsigned integer of at most 255 at index 2"},
      {"send_file_to_device", R"({"targetDeviceId":"0000000b","fileBytes":"AAEC","name":"a",)"
                              R"("mime":"b"})",
       "invalid args `fileBytes` for command `send_file_to_device`: invalid type: a string, "
       "expected a sequence"},
      {"send_file_to_device",
       R"({"targetDeviceId":"0000000b","fileBytes":[0,255],"name":"a","mime":"b"})", ""},
      {"send_file_path_to_device", R"({"targetDeviceId":"0000000b","path":"/x"})", ""},
      {"send_file_path_to_device", R"({"path":"/x","progressId":"p"})",
       "invalid args `targetDeviceId` for command `send_file_path_to_device`: command "
       "send_file_path_to_device missing required key targetDeviceId"},
      {"save_incoming_lan_file", R"({})",
       "invalid args `transferId` for command `save_incoming_lan_file`: command "
       "save_incoming_lan_file missing required key transferId"},
      {"decline_incoming_lan_file", R"({"transferId":"t"})", ""},
      {"poll_incoming_lan_files", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.command) + " " + std::string(r.args));
    const auto* e = entry(r.command);
    ASSERT_NE(e, nullptr);
    // Binding only reads the arguments; the resulting job is never run, so the path `/x` and the
    // device id need not exist.
    const auto job = e->bind(command::Args::parse(r.command, r.args));
    if (r.refusal.empty()) {
      EXPECT_TRUE(job) << job.error();
    } else {
      // Stops the test here if binding succeeded, because the next line reads the error.
      ASSERT_FALSE(job);
      EXPECT_EQ(job.error().user_message(), r.refusal);
    }
  }
}

}  // namespace
}  // namespace tolvarine_desktop::lan_files
