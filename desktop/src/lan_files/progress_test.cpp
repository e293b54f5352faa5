#include "lan_files/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strict_json.hpp"
#include "support/fake_clock.hpp"

namespace tolvarine_desktop::lan_files {
namespace {

using tolvarine_core::base::Json;
using Kind = tolvarine_core::mesh::IncomingFileProgress::Kind;
using std::chrono::milliseconds;

TEST(LanFileProgressEvents, EachReceiveReportCarriesOnlyItsOwnFields) {
  // Reports as the mesh fills them, with leftovers a report of another kind would use.
  const tolvarine_core::mesh::IncomingFileProgress start{
      Kind::Start, "t1", "a.pdf", "application/pdf", "Desk", 900, 5, 6, "stale"};
  const tolvarine_core::mesh::IncomingFileProgress step{
      Kind::Progress, "t1", "a.pdf", "", "Desk", 900, 300, 900, "stale"};
  const tolvarine_core::mesh::IncomingFileProgress failed{
      Kind::Error, "t1", "a.pdf", "", "Desk", 900, 300, 900, "disk full"};
  EXPECT_EQ(lan_file_progress_event(start).to_json().dump(),
            R"({"direction":"receive","id":"t1","kind":"start","name":"a.pdf",)"
            R"("fromName":"Desk","done":0,"total":900,"message":""})");
  EXPECT_EQ(lan_file_progress_event(step),
            (LanFileProgressEvent{"receive", "t1", "progress", "", "", 300, 900, ""}));
  EXPECT_EQ(lan_file_progress_event(failed),
            (LanFileProgressEvent{"receive", "t1", "error", "", "", 0, 0, "disk full"}));
  EXPECT_EQ(
      receive_error_event("t2", "too many pending offers"),
      (LanFileProgressEvent{"receive", "t2", "error", "", "", 0, 0, "too many pending offers"}));
  EXPECT_EQ(send_progress_event("p1", 4, 10).to_json().dump(),
            R"({"direction":"send","id":"p1","kind":"progress","name":"","fromName":"",)"
            R"("done":4,"total":10,"message":""})");
}

// One event per 250 ms at most, however often the send reports, and always the last one.
TEST(LanFileProgressEvents, ASendIsReportedAtMostEveryQuarterSecondAndAtItsEnd) {
  tolvarine_test::FakeClock clock;
  std::vector<std::uint64_t> shown;
  SendProgressEvents events("p1", clock, [&](std::string_view name, const Json& payload) {
    EXPECT_EQ(name, "lanfile-progress");
    EXPECT_EQ(payload["id"], "p1");
    shown.push_back(payload["done"].get<std::uint64_t>());
  });
  events(1, 10);  // the first report always shows
  events(2, 10);
  clock.advance(milliseconds(249));
  events(3, 10);
  clock.advance(milliseconds(1));
  events(4, 10);
  events(5, 10);
  events(10, 10);  // the end, however soon
  EXPECT_EQ(shown, (std::vector<std::uint64_t>{1, 4, 10}));

  SendProgressEvents silent("p2", clock, {});
  silent(10, 10);  // nothing to tell: no failure either
}

}  // namespace
}  // namespace tolvarine_desktop::lan_files
