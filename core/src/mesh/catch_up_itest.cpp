// Catching up over the running mesh, in-process on loopback: what a device that was away gets
// back by reverse push and by gap fetches, the events a sweep carries, what peers of older
// protocols are asked and believed, the same catch-up between two sync engines, and what a visit
// does with input no device of ours sends. Each test waits for states and shows the devices'
// logs when it fails.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "lan/event_exchange.hpp"
#include "lan/frame.hpp"
#include "lan/records.hpp"
#include "lan/versions.hpp"
#include "mesh/engine.hpp"
#include "support/mesh_devices.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "sync/engine.hpp"
#include "sync/engine_test_support.hpp"

namespace tolvarine_core::mesh::testing {
namespace {

using namespace std::chrono_literals;
using Calls = RecordingHooks::Calls;
using relstats::Counter;
using tolvarine_test::wait_until;
using version_vector::MissingRange;
using version_vector::VersionVector;

// Generous: a sanitizer build on two busy cores.
constexpr std::chrono::milliseconds kDeadline = 30s;

constexpr const char* kA = "0000000a";
constexpr const char* kB = "0000000b";
constexpr const char* kC = "0000000c";

// Three bytes, distinct per n: the clip files themselves are never opened by the mesh.
lan::Bytes file_of(std::uint64_t n) {
  return lan::Bytes{0xc1, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
}

// A marker and a sync-method change the device holds before it knows any peer, so that only a
// visit can carry them.
::testing::AssertionResult hold_events(Device& d, const lan::MarkerEvent& marker,
                                       const lan::ModeEvent& mode) {
  // The mode's command pushes it to the peers online by the time it pushes, after it holds the
  // mode. Commands run in order: the marker held means that command is over, so a peer
  // introduced from here gets the events by a visit only.
  d.mesh->mode_event(mode);
  d.mesh->marker_seed({marker});
  if (wait_until(
          [&] {
            return d.mesh->state().marker_snapshot() == std::vector<lan::MarkerEvent>{marker};
          },
          kDeadline)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << d.id << " never held its events";
}

// ---- A device that was away ----

TEST(CatchUp, ClipsCopiedWhileAPeerWasAwayArePushedBackInItsNextFastSync) {
  auto a = start_device(kA, {kB}, quiet);
  std::vector<MissingClip> copied;
  std::vector<std::string> names;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    copied.push_back({kA, seq, clip_name(kA, seq)});
    names.push_back(copied.back().name);
    a->hooks->set_own_clip(copied.back().name, file_of(seq));
  }
  a->hooks->set_own_names(names);
  a->hooks->set_own_version_vector(vector_of({{kA, 3}}));
  // B is not running: each copy reaches nobody and stays owed to B.
  for (const MissingClip& clip : copied) a->mesh->broadcast(clip.name, file_of(clip.seq));
  ASSERT_TRUE(wait_until([&] { return a->mesh->state().pending_count(kB) == 3; }, kDeadline));

  auto b = start_applying_device(
      kB, {kA},
      [](MeshConfig& c) {
        quiet(c);
        c.fast_sync_period = 100ms;
      },
      copied);
  Device& bd = *b.device;
  introduce(bd, *a);
  const std::string pushed_back = "lan: pushed 3 clip(s) back to 0000000b on its own connection";
  ASSERT_TRUE(
      a->hooks->wait_for([&](const Calls& c) { return has_log(c, pushed_back); }, kDeadline))
      << logs_of(*a) << logs_of(bd);
  // Counted and marked delivered right after that line.
  ASSERT_TRUE(wait_until([&] { return a->mesh->state().pending_count(kB) == 0; }, kDeadline));

  // B took each one, oldest first, before A counted them.
  const Calls got = bd.hooks->calls();
  ASSERT_EQ(got.clips.size(), copied.size()) << logs_of(bd);
  for (std::size_t i = 0; i < copied.size(); ++i) {
    const std::string& name = copied[i].name;
    SCOPED_TRACE(name);
    EXPECT_EQ(got.clips[i], (RecordingHooks::ClipCall{name, file_of(copied[i].seq)}));
    EXPECT_EQ(lines_with(bd, name), std::vector<std::string>{"lan: received pushed clip " + name +
                                                             " (3 bytes) from " + kA});
    EXPECT_TRUE(a->mesh->state().delivered_to(name, kB));
  }
  EXPECT_EQ(a->counters.value(Counter::reverse_push_clips), 3U);
  const auto queries = a->hooks->name_queries();
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries.front(), (std::vector<MissingRange>{{kA, 1, 3}}));

  // B's vector holds them now: the fast syncs after it are pushed nothing again.
  const std::size_t visits = reached_count(bd.hooks->calls(), kA);
  ASSERT_TRUE(bd.hooks->wait_for([&](const Calls& c) { return reached_count(c, kA) >= visits + 2; },
                                 kDeadline))
      << logs_of(bd);
  EXPECT_EQ(a->counters.value(Counter::reverse_push_clips), 3U);
  EXPECT_EQ(bd.hooks->calls().clips.size(), 3U);
}

// ---- Gaps ----

// A's vector says it holds three clips B lacks: one it pushes back, one that only C still has
// and one that no device has any more.
TEST(CatchUp, GapsTheVisitedPeerCannotServeAreFetchedFromAnotherOrReportedMissing) {
  auto a = start_device(kA, {kB}, quiet);
  auto c = start_device(kC, {kB}, quiet);
  auto b = start_device(kB, {kA, kC}, quiet);
  const std::string pushed = clip_name(kA, 1);
  const std::string elsewhere = clip_name(kC, 1);
  const std::string nowhere = clip_name(kC, 2);
  // A deleted C's two clips after its vector took them in.
  a->hooks->set_own_version_vector(vector_of({{kA, 1}, {kC, 2}}));
  a->hooks->set_own_names({pushed});
  a->hooks->set_own_clip(pushed, file_of(1));
  c->hooks->set_own_clip(elsewhere, file_of(2));
  b->hooks->set_own_version_vector(VersionVector{});
  b->hooks->set_missing_clips({{kA, 1, pushed}, {kC, 1, elsewhere}, {kC, 2, nowhere}});
  introduce(*b, *a);
  introduce(*b, *c);
  ASSERT_TRUE(sweep_visit(*b, *a, kDeadline));

  EXPECT_EQ(lines_with(*b, pushed), std::vector<std::string>{"lan: received pushed clip " + pushed +
                                                             " (3 bytes) from " + kA})
      << logs_of(*b);
  EXPECT_EQ(lines_with(*b, elsewhere),
            std::vector<std::string>{"lan: pulled " + elsewhere +
                                     " (3 bytes) via gap fetch from another peer (" + kA +
                                     " could not serve it)"})
      << logs_of(*b);
  EXPECT_EQ(lines_with(*b, nowhere), std::vector<std::string>{"lan: gap clip " + nowhere +
                                                              " not available from any peer yet"})
      << logs_of(*b);
  const Calls got = b->hooks->calls();
  EXPECT_EQ(clip_count(got, pushed), 1U);
  EXPECT_EQ(clip_count(got, nowhere), 0U);
  ASSERT_EQ(clip_count(got, elsewhere), 1U);
  const auto from_c =
      std::find_if(got.clips.begin(), got.clips.end(),
                   [&](const RecordingHooks::ClipCall& x) { return x.name == elsewhere; });
  EXPECT_EQ(from_c->bytes, file_of(2));
  EXPECT_EQ(b->counters.value(Counter::sweep_gap_fetched_elsewhere), 1U);
  EXPECT_EQ(b->counters.value(Counter::sweep_gap_clips), 0U);
}

// However many arrive in the reverse push, none of them is fetched again by name in the same
// visit; more than the recent cache holds is the case that tells.
TEST(CatchUp, GapClipsPushedBackInTheSameVisitAreNotFetchedAgain) {
  for (const std::uint64_t count : {std::uint64_t{3}, std::uint64_t{kRecentMaxClips + 36}}) {
    SCOPED_TRACE(std::to_string(count) + " pushed back");
    auto a = start_device(kA, {kB}, quiet);
    auto b = start_device(kB, {kA}, quiet);
    std::vector<std::string> names;
    std::vector<MissingClip> missing;
    for (std::uint64_t seq = 1; seq <= count; ++seq) {
      names.push_back(clip_name(kA, seq));
      missing.push_back({kA, seq, names.back()});
      a->hooks->set_own_clip(names.back(), file_of(seq));
    }
    a->hooks->set_own_names(names);
    a->hooks->set_own_version_vector(vector_of({{kA, count}}));
    b->hooks->set_own_version_vector(VersionVector{});
    b->hooks->set_missing_clips(missing);
    introduce(*b, *a);
    ASSERT_TRUE(sweep_visit(*b, *a, kDeadline));

    EXPECT_EQ(a->counters.value(Counter::reverse_push_clips), count);
    const Calls got = b->hooks->calls();
    EXPECT_EQ(b->counters.value(Counter::sweep_gap_clips), 0U)
        << count_logs(got.logs, "via version-vector gap fetch")
        << " clip(s) that had just been pushed back were fetched again by name";
    EXPECT_EQ(got.clips.size(), count) << "clips handed over twice";
  }
}

TEST(CatchUp, OfMoreThan256GapsOneVisitFetchesThe256SmallestByDeviceThenNumber) {
  auto a = start_device(kA, {kB}, quiet);
  auto b = start_device(kB, {kA}, quiet);
  // Authors that are not peers here; A still holds all of their clips and pushes none back.
  const std::vector<std::string> authors{"0000000c", "0000000d", "0000000e"};
  std::vector<MissingClip> gaps;
  for (const std::string& author : authors) {
    for (std::uint64_t seq = 1; seq <= 100; ++seq) {
      gaps.push_back({author, seq, clip_name(author, seq)});
      a->hooks->set_own_clip(gaps.back().name, file_of(seq));
    }
  }
  a->hooks->set_own_version_vector(
      vector_of({{authors[0], 100}, {authors[1], 100}, {authors[2], 100}}));
  // All of the first two authors and 1..56 of the third. Neither clip names (time first) nor
  // numbers read as text would pick these.
  std::vector<std::string> smallest;
  for (std::size_t i = 0; i < 256; ++i) smallest.push_back(gaps[i].name);
  std::vector<MissingClip> answered = gaps;
  std::shuffle(answered.begin(), answered.end(), std::mt19937(7));
  b->hooks->set_own_version_vector(VersionVector{});
  b->hooks->set_missing_clips(answered);
  introduce(*b, *a);
  ASSERT_TRUE(sweep_visit(*b, *a, kDeadline));

  std::vector<std::string> fetched;
  for (const RecordingHooks::ClipCall& clip : b->hooks->calls().clips) fetched.push_back(clip.name);
  EXPECT_EQ(fetched, smallest);  // and in that order
  EXPECT_EQ(b->counters.value(Counter::sweep_gap_clips), 256U);
}

// ---- Events ----

TEST(CatchUp, PinDeleteAndSyncMethodChangeCrossASweepAndAreHandedOverOnce) {
  auto a = start_device(kA, {kB}, quiet);
  auto b = start_applying_device(kB, {kA}, quiet);
  Device& bd = *b.device;
  const std::uint64_t now = base::system_clock().now_ms();
  const lan::MarkerEvent pin{clip_name(kA, 1), "pin", now - 2'000};
  const lan::MarkerEvent del{clip_name(kA, 2), "del", now - 1'000};
  const lan::ModeEvent mode{"folder", now - 500, std::nullopt};
  // Held before A knows of B: only a sweep can carry them.
  a->mesh->marker_seed({pin, del});
  a->mesh->mode_event(mode);
  ASSERT_TRUE(wait_until([&] { return a->mesh->state().mode_snapshot() == mode; }, kDeadline));
  introduce(*a, bd);
  for (int sweep = 1; sweep <= 2; ++sweep) {
    SCOPED_TRACE("sweep " + std::to_string(sweep));
    ASSERT_TRUE(sweep_visit(*a, bd, kDeadline));
  }

  const Calls got = bd.hooks->calls();
  ASSERT_FALSE(got.markers.empty()) << logs_of(*a) << logs_of(bd);
  EXPECT_EQ(got.markers.front(), (std::vector<lan::MarkerEvent>{del, pin}));  // newest first
  EXPECT_EQ(got.markers.size(), 1U)
      << "the second sweep handed B's application the markers it already had";
  ASSERT_EQ(got.modes.size(), 1U) << logs_of(bd);
  EXPECT_EQ(got.modes[0], (RecordingHooks::ModeCall{kA, "Device 0000000a", mode}));
  EXPECT_EQ(bd.mesh->state().marker_snapshot(), (std::vector<lan::MarkerEvent>{del, pin}));
  EXPECT_TRUE(a->hooks->calls().markers.empty())
      << "A's own markers came back to its application in B's reply";
}

TEST(CatchUp, ASharedSightingReachesTheOtherDevice) {
  auto a = start_device(kA, {kB}, quiet);
  auto b = start_device(kB, {kA}, quiet);
  introduce(*a, *b);
  lan::JoinerSeen sighting;
  sighting.name = "New laptop";
  sighting.fingerprint = "f1f2f3f4";
  sighting.hosts = {lan::IpAddr::v4({192, 168, 1, 7})};
  sighting.port = 41952;
  sighting.pv = 3;
  sighting.seen_by = kA;
  sighting.seen_ms = base::system_clock().now_ms();
  a->mesh->share_joiner_sighting(sighting);
  ASSERT_TRUE(b->hooks->wait_for([](const Calls& c) { return !c.joiner_seen.empty(); }, kDeadline))
      << logs_of(*a) << logs_of(*b);
  EXPECT_EQ(b->hooks->calls().joiner_seen, std::vector<lan::JoinerSeen>{sighting});
}

// ---- Older peers ----

// B, current, visits A, which announces an older protocol. A holds one clip B lacks (in its
// recent clips, its store and its vector), each side holds a marker and a mode, and B has usage
// rows to give.
TEST(CatchUp, APeerOfAnOlderProtocolIsAskedAndBelievedByItsVersion) {
  const std::string clip = clip_name(kA, 1);
  const std::uint64_t now = base::system_clock().now_ms();
  const lan::MarkerEvent a_marker{clip_name(kA, 7), "pin", now - 1'000};
  const lan::ModeEvent a_mode{"folder", now - 900, std::nullopt};
  const lan::MarkerEvent b_marker{clip_name(kB, 8), "del", now - 800};
  const lan::ModeEvent b_mode{"lan_only", now - 700, std::nullopt};
  const std::string usage = R"([{"day":"2026-01-02","bytes":12}])";
  enum class Way { PushedBack, GapFetch, Sync, None };
  const struct {
    std::uint32_t version;
    Way way;
    std::size_t connections;  // of the visit, as A counts them
  } cases[] = {
      {lan::kLanProtocolVersion, Way::PushedBack, 4},  // clips, usage, markers, mode
      {12, Way::PushedBack, 4},
      {7, Way::GapFetch, 5},  // and the clip by name
      {6, Way::Sync, 4},
      {1, Way::None, 1},  // nothing after the handshake
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("A announces " + std::to_string(c.version));
    auto a = start_device(kA, {kB}, [&](MeshConfig& config) {
      quiet(config);
      config.handshake.announce_version = c.version;
    });
    auto b = start_device(kB, {kA}, quiet);
    a->hooks->set_own_version_vector(vector_of({{kA, 1}}));
    a->hooks->set_own_names({clip});
    a->hooks->set_own_clip(clip, file_of(1));
    a->mesh->broadcast(clip, file_of(1));  // A knows no peer: into its recent clips only
    ASSERT_TRUE(hold_events(*a, a_marker, a_mode));
    ASSERT_NE(a->mesh->state().get_bytes(clip), nullptr);
    b->hooks->set_own_version_vector(VersionVector{});
    b->hooks->set_missing_clips({{kA, 1, clip}});
    b->hooks->set_own_usage_rows(usage);
    ASSERT_TRUE(hold_events(*b, b_marker, b_mode));
    introduce(*b, *a);
    ASSERT_TRUE(sweep_visit(*b, *a, kDeadline));

    std::vector<std::string> clip_lines;
    const std::string got_clip = clip + " (3 bytes) ";
    switch (c.way) {
      case Way::PushedBack:
        clip_lines = {"lan: received pushed clip " + got_clip + "from " + kA};
        break;
      case Way::GapFetch:
        clip_lines = {"lan: pulled " + got_clip + "via version-vector gap fetch from " + kA};
        break;
      case Way::Sync:
        clip_lines = {"lan: pulled " + got_clip + "from " + kA};
        break;
      case Way::None:
        break;
    }
    const Calls at_a = a->hooks->calls();
    const Calls at_b = b->hooks->calls();
    EXPECT_EQ(lines_with(*b, clip), clip_lines) << logs_of(*b);
    EXPECT_EQ(clip_count(at_b, clip), clip_lines.size());
    const bool pushes_back = c.version >= lan::kReversePushFrom;
    EXPECT_EQ(a->counters.value(Counter::reverse_push_clips), pushes_back ? 1U : 0U);
    EXPECT_EQ(a->hooks->name_queries().empty(), !pushes_back);
    EXPECT_EQ(b->counters.value(Counter::sweep_gap_clips), c.way == Way::GapFetch ? 1U : 0U);
    EXPECT_EQ(at_a.present.size(), c.connections) << logs_of(*a);

    // Events cross from version 4 and are believed only over protected frames.
    const bool exchanged = c.version >= lan::kEventsFrom;
    const bool believed = lan::frames_protected(c.version);
    using Markers = std::vector<std::vector<lan::MarkerEvent>>;
    EXPECT_EQ(at_b.markers, believed ? Markers{{a_marker}} : Markers{});
    EXPECT_EQ(at_a.markers, believed ? Markers{{b_marker}} : Markers{});
    ASSERT_EQ(at_b.modes.size(), believed ? 1U : 0U);
    ASSERT_EQ(at_a.modes.size(), believed ? 1U : 0U);
    if (believed) {
      EXPECT_EQ(at_b.modes[0].event, a_mode);
      EXPECT_EQ(at_a.modes[0].event, b_mode);
    }
    EXPECT_EQ(at_a.usage_rows, believed
                                   ? std::vector<lan::Bytes>{lan::Bytes(usage.begin(), usage.end())}
                                   : std::vector<lan::Bytes>{});
    const std::string ignored =
        " speaks protocol " + std::to_string(c.version) + " without protected frames";
    const std::size_t said = exchanged && !believed ? 1 : 0;
    EXPECT_EQ(count_logs(at_b.logs, kA + ignored), said) << logs_of(*b);
    EXPECT_EQ(count_logs(at_a.logs, kB + ignored), said) << logs_of(*a);
  }
}

// ---- With sync engines behind the meshes ----

namespace ts = engine::test_support;

// A device's sync engine and the one lock around every use of it: the mesh's threads read its
// store through the tests' look inside, which guards nothing itself.
struct EngineSide {
  EngineSide(const std::filesystem::path& medium, const std::filesystem::path& data, const char* id)
      : sync(medium, data, id) {}
  template <class F>
  auto with(F&& use) {
    std::lock_guard lock(mu);
    return use(sync);
  }
  ts::Device sync;
  std::mutex mu;
};

// The application side of a device over its sync engine: its clip store answers the mesh, and
// every clip from the mesh goes to the engine's ingest.
class EngineHooks final : public ForwardingHooks {
 public:
  EngineHooks(std::shared_ptr<RecordingHooks> to, EngineSide& side)
      : ForwardingHooks(std::move(to)), side_(side) {}

  void on_clip(std::string name, SharedBytes bytes) override {
    std::string outcome = side_.with([&](ts::Device& d) -> std::string {
      auto ingested = d.engine->ingest(name, *bytes);
      if (!ingested) return "error: " + ingested.error().user_message();
      if (!*ingested) return "not delivered";
      return (*ingested)->name + ": " + ts::text_of((*ingested)->payload);
    });
    {
      std::lock_guard lock(mu_);
      outcomes_.push_back(std::move(outcome));
    }
    ForwardingHooks::on_clip(std::move(name), std::move(bytes));
  }
  std::optional<VersionVector> own_version_vector() override {
    return side_.with([](ts::Device& d) -> std::optional<VersionVector> {
      if (d.store() == nullptr) return std::nullopt;
      return d.store()->version_vector();
    });
  }
  std::vector<std::string> own_names_for(const std::vector<MissingRange>& ranges) override {
    return side_.with([&](ts::Device& d) {
      return d.store() ? d.store()->names_for_ranges(ranges) : std::vector<std::string>{};
    });
  }
  std::optional<lan::Bytes> own_clip_bytes(std::string_view name) override {
    return side_.with([&](ts::Device& d) -> std::optional<lan::Bytes> {
      const std::vector<std::uint8_t> stored = d.inspect().stored_bytes(name);
      if (stored.empty()) return std::nullopt;
      return lan::Bytes(stored.begin(), stored.end());
    });
  }
  std::vector<MissingClip> resolve_missing_clip_names(
      const std::vector<MissingRange>& ranges) override {
    return side_.with([&](ts::Device& d) {
      std::vector<MissingClip> out;
      for (const engine::SeqName& n : d.engine->resolve_names_for(ranges).names) {
        out.push_back({n.device_id, n.seq, n.name});
      }
      return out;
    });
  }

  std::vector<std::string> outcomes() const {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

 private:
  EngineSide& side_;
  mutable std::mutex mu_;
  std::vector<std::string> outcomes_;
};

TEST(CatchUp, ASyncEngineThatWasStoppedGetsTheClipsAnotherCapturedMeanwhile) {
  tolvarine_test::TempDir tmp;
  // One vault; each device has a medium folder of its own, so only the mesh joins them.
  EngineSide side_a(tmp / "medium-a", tmp / "data-a", ts::kA);
  EngineSide side_b(tmp / "medium-b", tmp / "data-b", ts::kB);
  constexpr std::uint8_t kVaultKeyFill = 1;  // the vault key of ts::keys_at(0)
  const auto fronted_by = [&](EngineSide& side, std::shared_ptr<EngineHooks>* kept) {
    return DeviceOptions{kVaultKeyFill, nullptr, [&side, kept](std::shared_ptr<RecordingHooks> to) {
                           auto hooks = std::make_shared<EngineHooks>(std::move(to), side);
                           if (kept != nullptr) *kept = hooks;
                           return hooks;
                         }};
  };
  std::shared_ptr<EngineHooks> b_app;
  auto a = start_device(ts::kA, {ts::kB}, quiet, fronted_by(side_a, nullptr));
  auto b = start_device(ts::kB, {ts::kA}, quiet, fronted_by(side_b, &b_app));
  introduce(*a, *b);
  b.reset();  // stopped; A still believes B is where it was

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> captured;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    const std::string text = "copied while B was away " + std::to_string(i);
    auto out = side_a.with([&](ts::Device& d) {
      return d.engine->capture_impl("text/plain", ts::bytes_of(text), ts::kT + i, false);
    });
    ASSERT_TRUE(out) << out.error().user_message();
    const auto* clip = std::get_if<engine::Captured>(&*out);
    ASSERT_NE(clip, nullptr) << std::get<engine::Skipped>(*out).debug_text();
    // What the sync loop does with a capture: its own medium, then the mesh.
    ASSERT_TRUE(
        side_a.with([&](ts::Device& d) { return d.backend->put(clip->name, clip->bytes); }));
    a->mesh->broadcast(clip->name, lan::Bytes(clip->bytes.begin(), clip->bytes.end()));
    captured.emplace_back(clip->name, clip->bytes);
  }
  const std::string unreachable = std::string("lan: push to ") + ts::kB + " at ";
  ASSERT_TRUE(a->hooks->wait_for(
      [&](const Calls& c) { return count_logs(c.logs, unreachable) == captured.size(); },
      kDeadline))
      << logs_of(*a);

  b = start_device(ts::kB, {ts::kA}, quiet, fronted_by(side_b, &b_app));
  introduce(*b, *a);
  ASSERT_TRUE(sweep_visit(*b, *a, kDeadline));

  std::vector<std::string> expected;
  for (std::size_t i = 0; i < captured.size(); ++i) {
    expected.push_back(captured[i].first + ": copied while B was away " + std::to_string(i + 1));
  }
  EXPECT_EQ(b_app->outcomes(), expected) << logs_of(*a) << logs_of(*b);
  side_b.with([&](ts::Device& d) {
    for (const auto& [name, bytes] : captured) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(d.engine->knows_clip(name));
      EXPECT_EQ(d.inspect().stored_bytes(name), bytes);
    }
  });
  EXPECT_EQ(a->counters.value(Counter::reverse_push_clips), 3U);

  // B's store took them in: the next visit is pushed nothing again.
  ASSERT_TRUE(sweep_visit(*b, *a, kDeadline));
  EXPECT_EQ(a->counters.value(Counter::reverse_push_clips), 3U);
  EXPECT_EQ(b_app->outcomes().size(), 3U);
}

// ---- Input no device of ours sends ----

// B played by the test takes two of the three clips A pushes back, and then refuses the third,
// hangs up before acknowledging it, or (to show what a whole push marks) acknowledges it.
TEST(CatchUp, AReversePushThatBreaksOffMarksNothingDelivered) {
  auto a = start_device(kA, {kB}, quiet);
  std::vector<std::string> names;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    names.push_back(clip_name(kA, seq));
    a->mesh->broadcast(names.back(), file_of(seq));  // A knows no peer: owed to B
  }
  a->hooks->set_own_names(names);
  a->hooks->set_own_version_vector(vector_of({{kA, 3}}));
  ASSERT_TRUE(wait_until([&] { return a->mesh->state().pending_count(kB) == 3; }, kDeadline));
  enum class Third { Refused, HungUp, Acknowledged };
  const struct {
    const char* what;
    Third third;
    std::string log;
  } cases[] = {
      {"refused", Third::Refused,
       "lan: reverse push to 0000000b failed: lan protocol error: peer rejected pushed clip: "
       "disk full"},
      {"hung up on", Third::HungUp, "lan: reverse push to 0000000b failed: "},
      {"acknowledged", Third::Acknowledged,
       "lan: pushed 3 clip(s) back to 0000000b on its own connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = count_logs(a->hooks->logs(), c.log);
    {
      auto raw = dial_as(*a, kB);
      ASSERT_TRUE(raw);
      lan::FrameChannel& channel = *raw->channel;
      ASSERT_TRUE(lan::write_intent(channel, "sync_vv"));
      ASSERT_TRUE(lan::send_version_vector(channel, VersionVector{}));
      ASSERT_TRUE(lan::recv_version_vector(channel));
      for (std::size_t i = 0; i < names.size(); ++i) {
        auto frame = lan::read_json<lan::SyncFrame>(channel);
        ASSERT_TRUE(frame) << frame.error().user_message();
        const auto* clip = std::get_if<lan::SyncFrame::Clip>(&frame->step);
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(clip->name, names[i]);
        ASSERT_TRUE(channel.read_sealed_payload(lan::kMaxFrameLen));
        const bool third = i + 1 == names.size();
        if (third && c.third == Third::HungUp) break;
        const lan::Ack ack =
            third && c.third == Third::Refused ? lan::Ack{false, "disk full"} : lan::Ack{true, ""};
        ASSERT_TRUE(lan::write_json(channel, ack));
      }
      if (c.third == Third::Acknowledged) {
        const auto done = lan::read_json<lan::SyncFrame>(channel);
        ASSERT_TRUE(done) << done.error().user_message();
        EXPECT_TRUE(std::holds_alternative<lan::SyncFrame::Done>(done->step));
      }
    }  // the connection ends here
    ASSERT_TRUE(a->hooks->wait_for(
        [&](const Calls& got) { return count_logs(got.logs, c.log) > before; }, kDeadline))
        << logs_of(*a);
    const bool whole = c.third == Third::Acknowledged;
    // A failure is the push's last word; a whole push is counted and marked after its line.
    if (whole) {
      ASSERT_TRUE(wait_until([&] { return a->mesh->state().pending_count(kB) == 0; }, kDeadline));
    }
    for (const std::string& name : names) {
      EXPECT_EQ(a->mesh->state().delivered_to(name, kB), whole) << name;
    }
    EXPECT_EQ(a->mesh->state().pending_count(kB), whole ? 0U : 3U);
    EXPECT_EQ(a->counters.value(Counter::reverse_push_clips), whole ? 3U : 0U);
  }
}

// `count` devices holding their first clip, with ids of 8 digits none of the tests' devices has.
VersionVector devices(std::size_t count) {
  VersionVector vector;
  for (std::size_t i = 0; i < count; ++i) {
    std::string id = std::to_string(100'000 + i);
    vector.observe_contiguous_watermark(std::string(8 - id.size(), '0') + id, 1);
  }
  return vector;
}

// `device` holds its first clip and, after `gaps` holes, one more.
VersionVector with_gaps(VersionVector vector, const std::string& device, std::uint64_t gaps) {
  version_vector::DeviceProgress& progress = vector.entries()[device];
  progress.contiguous = 1;
  progress.gaps.clear();
  for (std::uint64_t g = 2; g < gaps + 2; ++g) progress.gaps.insert(g);
  progress.highest = gaps == 0 ? 1 : gaps + 2;
  return vector;
}

// The visited peer answers with a vector past the bounds: the visit fails at its first step,
// with nothing of it applied on either side. The same vector sent to a responder is refused
// there too. A vector at the bounds, for contrast, gets the visit through.
TEST(CatchUp, AVersionVectorPastItsBoundsFailsTheVisitWithNothingApplied) {
  const std::string gap = clip_name(kC, 1);
  const std::uint64_t now = base::system_clock().now_ms();
  const lan::MarkerEvent a_marker{clip_name(kA, 7), "pin", now - 1'000};
  const lan::ModeEvent a_mode{"folder", now - 900, std::nullopt};
  const lan::MarkerEvent b_marker{clip_name(kB, 8), "del", now - 800};
  const lan::ModeEvent b_mode{"lan_only", now - 700, std::nullopt};
  const struct {
    const char* what;
    VersionVector vector;
    bool refused;
  } cases[] = {
      {"64 devices, one of them with 4,096 gaps", with_gaps(devices(63), kC, 4'096), false},
      {"65 devices", with_gaps(devices(64), kC, 0), true},
      {"4,097 gaps", with_gaps({}, kC, 4'097), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = start_device(kA, {kB}, quiet);
    auto b = start_device(kB, {kA}, quiet);
    a->hooks->set_own_version_vector(c.vector);
    a->hooks->set_own_clip(gap, file_of(1));
    ASSERT_TRUE(hold_events(*a, a_marker, a_mode));
    b->hooks->set_own_version_vector(VersionVector{});
    b->hooks->set_missing_clips({{kC, 1, gap}});
    b->hooks->set_own_usage_rows("[]");
    ASSERT_TRUE(hold_events(*b, b_marker, b_mode));
    introduce(*b, *a);
    if (!c.refused) {
      ASSERT_TRUE(sweep_visit(*b, *a, kDeadline));
      EXPECT_EQ(clip_count(b->hooks->calls(), gap), 1U) << logs_of(*b);
      EXPECT_FALSE(b->hooks->calls().markers.empty());
      EXPECT_FALSE(a->hooks->calls().markers.empty());
      continue;
    }
    b->mesh->sync_now();
    const std::string failed = std::string("lan: sync_with_peer ") + kA + " at " +
                               a->address().to_string() +
                               " failed: lan protocol error: peer version vector exceeds sanity "
                               "bounds";
    ASSERT_TRUE(
        b->hooks->wait_for([&](const Calls& got) { return has_log(got, failed); }, kDeadline))
        << logs_of(*b);
    ASSERT_TRUE(
        wait_until([&] { return b->counters.value(Counter::dial_failures) == 1; }, kDeadline));
    ASSERT_TRUE(wait_until([&] { return a->mesh->inbound_in_flight() == 0; }, kDeadline));
    const Calls at_a = a->hooks->calls();
    const Calls at_b = b->hooks->calls();
    EXPECT_TRUE(at_b.clips.empty());
    EXPECT_TRUE(at_b.markers.empty());
    EXPECT_TRUE(at_b.modes.empty());
    EXPECT_EQ(reached_count(at_b, kA), 0U);
    EXPECT_EQ(at_a.present.size(), 1U) << "the visit went on past its clip step\n" << logs_of(*a);
    EXPECT_TRUE(at_a.markers.empty());
    EXPECT_TRUE(at_a.modes.empty());
    EXPECT_TRUE(at_a.usage_rows.empty());

    auto raw = dial_as(*a, kB);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(lan::write_intent(*raw->channel, "sync_vv"));
    ASSERT_TRUE(lan::send_version_vector(*raw->channel, c.vector));
    const std::string refused =
        "lan: reading peer version vector failed: lan protocol error: peer version vector "
        "exceeds sanity bounds";
    EXPECT_TRUE(
        a->hooks->wait_for([&](const Calls& got) { return has_log(got, refused); }, kDeadline))
        << logs_of(*a);
    EXPECT_FALSE(lan::recv_version_vector(*raw->channel)) << "A answered a vector it refused";
  }
}

}  // namespace
}  // namespace tolvarine_core::mesh::testing

namespace tolvarine_core::mesh::testing {
namespace {

// A vector too large for one frame would fail every visit at its first frame; the visitor asks
// by names instead and still gets what it lacks.
TEST(CatchUp, AVisitorWhoseVectorOutgrowsAFrameCatchesUpByNames) {
  auto a = start_device(kA, {kB}, quiet);
  auto b = start_device(kB, {kA}, quiet);
  VersionVector huge;
  for (int d = 0; d < 64; ++d) {
    const std::string device = fmt::format("{:08x}", 0x100 + d);
    for (std::uint64_t seq = 2; seq <= 2 * 4'096; seq += 2) ASSERT_TRUE(huge.observe(device, seq));
  }
  ASSERT_GT(huge.to_json_text().size(), lan::kEventFrameCap);
  a->hooks->set_own_version_vector(huge);
  b->hooks->set_own_version_vector(VersionVector{});
  const std::string name = clip_name(kB, 1);
  b->mesh->state().remember(name, std::make_shared<const lan::Bytes>(file_of(1)), true);
  introduce(*a, *b);
  a->mesh->sync_now();
  ASSERT_TRUE(a->hooks->wait_for([](const Calls& c) { return !c.clips.empty(); }, kDeadline))
      << logs_of(*a) << logs_of(*b);
  EXPECT_EQ(a->hooks->calls().clips[0].name, name);
  EXPECT_TRUE(b->hooks->name_queries().empty());  // no version-vector exchange reached B
  EXPECT_EQ(count_logs(a->hooks->logs(), "lan: pulled " + name), 1U);
}

}  // namespace
}  // namespace tolvarine_core::mesh::testing
