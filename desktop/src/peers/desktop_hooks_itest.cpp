// What the hooks hand peers of this device's own store, with a real engine and clip store: the
// stored clip file, never a local-only or deleted one, the names in a range and the vector.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "peers/desktop_hooks.hpp"
#include "support/desktop/app_device.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "sync_control/engine_lifecycle.hpp"

namespace tolvarine_desktop::peers {
namespace {

using sync_control::itest::Device;
using tolvarine_core::version_vector::MissingRange;

// Captures `text` as a plain-text clip and returns the name the engine stored it under. The checks
// are non-fatal, so an engine error or an outcome other than Captured fails the test but still
// returns, with an empty name.
std::string capture(tolvarine_core::engine::SyncEngine& engine, const std::string& text) {
  const std::vector<std::uint8_t> payload(text.begin(), text.end());
  auto outcome = engine.capture_impl("text/plain", payload, 1'700'000'000'000, false);
  EXPECT_TRUE(outcome) << outcome.error();
  const auto* captured =
      outcome ? std::get_if<tolvarine_core::engine::Captured>(&*outcome) : nullptr;
  EXPECT_NE(captured, nullptr);
  return captured ? captured->name : std::string();
}

TEST(DesktopHooksOwnData, OnlyStoredSyncableClipsAreOffered) {
  if (tolvarine_test::private_keyring_mode() != "unlocked") {
    GTEST_SKIP() << "runs inside tests/support/with_keyring.sh (ctest does that)";
  }
  tolvarine_test::LogCapture log;
  tolvarine_test::TempHome home;
  tolvarine_test::TempDir root;
  Device d(root.path());
  // An error and a plain false both end the test here, since the engine fetched next exists only
  // after a real start.
  ASSERT_TRUE(d.state().sync.start(sync_control::sync_inputs(d.state())).value_or(false));
  auto engine = d.state().sync.engine();
  ASSERT_TRUE(engine);
  const std::string id = d.state().config.copy().device_id;
  const std::string kept = capture(*engine, "kept");
  // Captured like the others and marked local-only afterwards, so the engine does hold it and its
  // refusal below comes from the registry.
  const std::string private_one = capture(*engine, "only here");
  const std::string deleted = capture(*engine, "deleted");
  ASSERT_TRUE(engine->delete_clip(deleted));

  auto local_only = std::make_shared<history::LocalOnlyRegistry>();
  local_only->add(private_one);
  DesktopHooksParts parts;
  parts.engine = engine;
  parts.local_only = local_only;
  // Borrowed, not owned: `d` is declared before `hooks` and so outlives it.
  parts.clock = &d.state().clock();
  parts.usage = d.state().usage;
  DesktopHooks hooks(std::move(parts));

  const auto bytes = hooks.own_clip_bytes(kept);
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(bytes->empty());
  EXPECT_FALSE(hooks.own_clip_bytes(private_one));
  EXPECT_FALSE(hooks.own_clip_bytes(deleted));
  EXPECT_FALSE(hooks.own_clip_bytes("not-a-clip-name"));
  EXPECT_FALSE(hooks.own_clip_bytes("1700000000000-" + id + "-ffff.tvr"));  // never stored

  // Far wider than the three captures, so a name missing from the answer was left out on purpose,
  // not by the range's end.
  const auto names = hooks.own_names_for({MissingRange{id, 1, 100}});
  EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), private_one), names.end());
  const auto vv = hooks.own_version_vector();
  ASSERT_TRUE(vv);
  // A floor rather than an exact count, which leaves open how the local-only and deleted clips are
  // numbered.
  EXPECT_GE(vv->watermark(id), 2u);

  // A peer's usage frame that is not rows is dropped with its line.
  hooks.apply_usage_rows("peer-b", tolvarine_core::lan::Bytes{'{', '}'});
  // The payload {} is well-formed JSON, so it is dropped for its shape and not for its syntax.
  EXPECT_EQ(log.count("lan: usage payload was not valid rows JSON; dropped"), 1u);
  d.state().sync.stop();
}

}  // namespace
}  // namespace tolvarine_desktop::peers
