// Usage rows between two devices over the mesh: each device's recorder on its own usage file,
// the mesh's usage hooks answered from it, one full visit carrying A's rows to B.
#include <gtest/gtest.h>

#include "support/mesh_devices.hpp"
#include "usage/exchange.hpp"
#include "usage/usage_itest_support.hpp"

namespace tolvarine_desktop::usage::testing {
namespace {

namespace mesh = tolvarine_core::mesh;
using mesh::testing::Device;

// The application's two usage hooks over one device's recorder; the rest is recorded.
class UsageHooks final : public mesh::testing::ForwardingHooks {
 public:
  UsageHooks(std::shared_ptr<mesh::testing::RecordingHooks> to, Recorder& recorder)
      : ForwardingHooks(std::move(to)), recorder_(recorder) {}
  std::optional<std::string> own_usage_rows() override { return own_rows_json(recorder_, 45); }
  void apply_usage_rows(std::string_view peer_id, tolvarine_core::lan::Bytes payload) override {
    accept_peer_payload(recorder_, peer_id, std::span<const std::uint8_t>(payload));
    ForwardingHooks::apply_usage_rows(peer_id, std::move(payload));
  }

 private:
  Recorder& recorder_;
};

struct Side {
  explicit Side(const std::filesystem::path& file, std::string id_)
      : id(std::move(id_)), recorder(shared, id, clock) {
    auto store = UsageStore::open(file);
    EXPECT_TRUE(store) << store.error();
    if (store) shared->set(std::move(*store));
  }
  std::string id;
  tolvarine_test::FakeClock clock{kNoonSecs * 1000};
  std::shared_ptr<SharedUsageStore> shared = std::make_shared<SharedUsageStore>();
  Recorder recorder;
};

std::unique_ptr<Device> start(Side& side, const std::string& peer) {
  mesh::testing::DeviceOptions options;
  options.front = [&side](std::shared_ptr<mesh::testing::RecordingHooks> to) {
    return std::make_shared<UsageHooks>(std::move(to), side.recorder);
  };
  return mesh::testing::start_device(side.id, {peer}, mesh::testing::quiet, options);
}

std::vector<StoredRow> rows_of(const std::vector<StoredRow>& rows, std::string_view device) {
  std::vector<StoredRow> out;
  for (const StoredRow& r : rows) {
    if (r.device_id == device) out.push_back(r);
  }
  return out;
}

TEST(UsageOverTheMesh, AFullVisitCarriesOnlyTheVisitorsOwnRowsAndAReplayChangesNothing) {
  tolvarine_test::TempDir dir;
  const auto file_a = dir / "a" / kUsageFileName;
  const auto file_b = dir / "b" / kUsageFileName;
  Side a(file_a, "0000000a");
  Side b(file_b, "0000000b");
  a.recorder.record("clipboard", "lan", "out", 100);
  a.recorder.record("clipboard", "lan", "out", 50);
  b.recorder.record("clipboard", "lan", "in", 7);
  const std::vector<StoredRow> b_own_before = rows_of(stored_rows(file_b), "0000000b");
  ASSERT_TRUE(own_rows_json(a.recorder, 45)) << ::testing::PrintToString(stored_rows(file_a));

  auto dev_a = start(a, "0000000b");
  auto dev_b = start(b, "0000000a");
  mesh::testing::introduce(*dev_a, *dev_b);
  // One sweep visit of B, waited out to its end: B has taken the rows (the usage frame has no
  // reply, so A may be done first) and A has noted B reached, which it does once the visit is
  // over, so that the next request is not skipped as a visit still under way.
  const auto visit = [&](std::size_t nth) {
    dev_a->mesh->sync_now();
    const auto waited = [&](mesh::testing::Device& d, auto&& done) {
      return d.hooks->wait_for(done, std::chrono::seconds(30));
    };
    ASSERT_TRUE(waited(*dev_b, [&](const auto& c) { return c.usage_rows.size() >= nth; }))
        << mesh::testing::logs_of(*dev_a) << mesh::testing::logs_of(*dev_b);
    ASSERT_TRUE(waited(*dev_a, [&](const auto& c) { return c.reached.size() >= nth; }))
        << mesh::testing::logs_of(*dev_a);
  };

  visit(1);
  const std::vector<StoredRow> after_one = stored_rows(file_b);
  const std::vector<StoredRow> theirs = rows_of(after_one, "0000000a");
  ASSERT_EQ(theirs.size(), 1U);
  EXPECT_EQ(theirs[0].bytes, 150);
  EXPECT_EQ(theirs[0].count, 2);
  EXPECT_EQ(theirs[0].is_own, 0);
  EXPECT_EQ(theirs[0].dirty, 0);
  EXPECT_EQ(rows_of(after_one, "0000000b"), b_own_before);
  // B never sends its rows back on A's visit: each device pushes its own.
  EXPECT_TRUE(rows_of(stored_rows(file_a), "0000000b").empty());

  visit(2);  // the same report again
  EXPECT_EQ(stored_rows(file_b), after_one);

  a.clock.advance(std::chrono::seconds(5));
  a.recorder.record("clipboard", "lan", "out", 1);
  visit(3);  // a later report replaces the counts
  const std::vector<StoredRow> later = rows_of(stored_rows(file_b), "0000000a");
  ASSERT_EQ(later.size(), 1U);
  EXPECT_EQ(later[0].bytes, 151);
  EXPECT_EQ(later[0].count, 3);
}

}  // namespace
}  // namespace tolvarine_desktop::usage::testing
