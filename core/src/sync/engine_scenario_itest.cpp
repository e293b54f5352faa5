// Two full engines, each with its own data dir, meeting through a shared medium as users have
// it: a folder kept in step by a cloud-drive client (the replicator: late, chunked, junk names,
// lost overwrites) and a real lighttpd WebDAV root. One scenario body runs over both.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"
#include "foundation/file_payload.hpp"
#include "foundation/format.hpp"
#include "foundation/watermark.hpp"
#include "support/fake_clock.hpp"
#include "support/launcher.hpp"
#include "support/lighttpd.hpp"
#include "support/replicator.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "sync/engine.hpp"
#include "sync/engine_test_support.hpp"
#include "sync/watched_folder.hpp"
#include "sync/webdav.hpp"

namespace tolvarine_core::engine {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::Lighttpd;
using tolvarine_test::Replicator;
using tolvarine_test::TempDir;
using tolvarine_test::write_file;

using test_support::bytes_of;
using test_support::header_seq;
using test_support::kA;
using test_support::kB;
using test_support::key_of;
using test_support::keys_at;
using test_support::kT;
using test_support::text_of;

constexpr const char* kC = "0c0c0c0c";  // a third device that only ever writes

// The smallest complete PNG: one transparent pixel.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00,
    0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::string str(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

enum class Medium { Folder, WebDav };
enum class Side { A, B };

// The shared medium of one test. Folder: A's root and B's root, kept in step by a replicator.
// WebDAV: both devices on one server root; a third device's uploads arrive through a
// replicator that writes into the server's document root a chunk at a time.
class Shared {
 public:
  Shared(Medium medium, const fs::path& tmp) : medium_(medium) {
    Replicator::Options opt;
    opt.delay_steps = 2;
    opt.chunk_bytes = 64;
    opt.junk = true;
    if (medium == Medium::Folder) {
      a_root_ = tmp / "drive-a";
      b_root_ = tmp / "drive-b";
      // Both back ends create their folders before the client first looks.
      (void)backend::WatchedFolder::open(a_root_);
      (void)backend::WatchedFolder::open(b_root_);
      replicator_.emplace(a_root_, b_root_, opt);
      return;
    }
    server_.emplace();
    if (!server_->ok()) return;
    auto made = webdav::WebDav::open(server_->url("/sync"), server_->user(), server_->password());
    if (!made) return;
    a_root_ = tmp / "uploader";
    b_root_ = server_->doc_root() / "sync";
    fs::create_directories(writer_clips());
    replicator_.emplace(a_root_, b_root_, opt);
  }

  // Empty when the medium is usable.
  std::string unavailable() const {
    if (medium_ == Medium::WebDav && (!server_->ok() || !replicator_)) {
      return "no WebDAV server: " + server_->error();
    }
    return {};
  }

  std::unique_ptr<backend::SyncBackend> backend(Side side) {
    if (medium_ == Medium::Folder) {
      auto f = backend::WatchedFolder::open(side == Side::A ? a_root_ : b_root_);
      EXPECT_TRUE(f) << f.error();
      return std::make_unique<backend::WatchedFolder>(std::move(f).value());
    }
    webdav::Options opt;
    opt.timeout = std::chrono::seconds(20);
    auto d = webdav::WebDav::open(server_->url("/sync"), server_->user(), server_->password(), opt);
    EXPECT_TRUE(d) << d.error();
    return std::make_unique<webdav::WebDav>(std::move(d).value());
  }

  // One tick of the cloud-drive client.
  void step() { replicator_->step(); }
  Replicator& replicator() { return *replicator_; }
  // Where a writer's files start out before the client carries them to B's view.
  fs::path writer_clips() const { return a_root_ / "clips"; }
  // B's view of "clips/" as files on disk.
  fs::path reader_clips() const { return b_root_ / "clips"; }
  Medium medium() const { return medium_; }
  Lighttpd& server() { return *server_; }

 private:
  Medium medium_;
  fs::path a_root_;
  fs::path b_root_;
  std::optional<Lighttpd> server_;
  std::optional<Replicator> replicator_;
};

struct Device {
  Device(Shared& shared, Side side, const fs::path& data, std::string id, std::uint32_t epoch = 0)
      : data_dir(data) {
    engine = SyncEngine::new_with_keys(shared.backend(side), keys_at(epoch), std::move(id),
                                       EngineOptions{1 << 20, 100, false, false},
                                       base::system_clock(), base::system_random());
    engine->set_error_recorder([this](std::string_view ctx, std::string_view msg) {
      errors.push_back(std::string(ctx) + ": " + std::string(msg));
    });
    auto enabled = engine->enable_local_store(data_dir / "clip-store");
    EXPECT_TRUE(enabled) << enabled.error();
  }

  // Capture and publish, as the sync loop does.
  std::string capture(std::string_view mime, std::string_view payload, std::uint64_t at) {
    auto out = engine->capture_impl(mime, bytes_of(payload), at, false);
    EXPECT_TRUE(out) << out.error();
    const auto* c = out ? std::get_if<Captured>(&*out) : nullptr;
    EXPECT_TRUE(c);
    if (!c) return {};
    auto put = engine->backend().put(c->name, c->bytes);
    EXPECT_TRUE(put) << put.error();
    return c->name;
  }
  PollOutcome poll() {
    auto out = engine->poll();
    EXPECT_TRUE(out) << out.error();
    return out ? std::move(out).value() : PollOutcome{};
  }
  SyncEngineInspector inspect() const { return SyncEngineInspector(*engine); }
  const clip_store::ClipStore* store() const { return inspect().store(); }

  fs::path data_dir;
  std::unique_ptr<SyncEngine> engine;
  std::vector<std::string> errors;
};

// A sealed clip of device C, as another installation would have written it.
std::pair<std::string, std::string> foreign_clip(std::uint64_t at, std::string_view text,
                                                 std::uint64_t seq, std::uint64_t header_at = 0) {
  auto bytes = format::encode_clip_with_seq_at_epoch(key_of(1), kC, header_at ? header_at : at, seq,
                                                     "text/plain", bytes_of(text), false, 0,
                                                     base::system_random());
  EXPECT_TRUE(bytes);
  return {format::ClipName{at, kC, "00c0"}.to_filename(), bytes ? str(*bytes) : std::string()};
}

std::string medium_name(const ::testing::TestParamInfo<Medium>& info) {
  return info.param == Medium::Folder ? "Folder" : "WebDav";
}

class Scenario : public ::testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    shared_.emplace(GetParam(), tmp_.path());
    const std::string why = shared_->unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    a_.emplace(*shared_, Side::A, tmp_ / "a", kA);
    b_.emplace(*shared_, Side::B, tmp_ / "b", kB);
  }

  // One device's polls as its sync loop sees them; deliveries are stored as the host does.
  struct Seen {
    std::vector<RemoteClip> clips;
    std::vector<std::string> tombstones;
    std::vector<std::pair<std::string, bool>> pin_changes;
  };
  void poll_into(Device& d, Seen& seen) {
    PollOutcome out = d.poll();
    for (RemoteClip& c : out.clips) {
      auto stored = d.engine->store_upsert(c.name, c.header.device_id, c.header.created_at,
                                           c.header.content_type, c.bytes);
      EXPECT_TRUE(stored) << stored.error();
      seen.clips.push_back(std::move(c));
    }
    for (auto& t : out.tombstones) seen.tombstones.push_back(std::move(t));
    for (auto& p : out.pin_changes) seen.pin_changes.push_back(std::move(p));
  }
  // Ticks the client and polls B (and A when `poll_a_`) until `done` holds.
  bool run_until(const std::function<bool()>& done, int max_ticks = 400) {
    for (int i = 0; i < max_ticks; ++i) {
      shared_->step();
      poll_into(*b_, b_seen_);
      if (poll_a_) poll_into(*a_, a_seen_);
      if (done()) return true;
    }
    return false;
  }
  void run_for(int ticks) {
    for (int i = 0; i < ticks; ++i) run_until([] { return true; });
  }
  std::map<std::string, int> delivered_counts() const {
    std::map<std::string, int> n;
    for (const RemoteClip& c : delivered_) ++n[c.name];
    return n;
  }
  // The clip names B's medium lists, markers left out.
  std::set<std::string> b_lists() {
    auto names = b_->engine->backend().list();
    EXPECT_TRUE(names) << names.error();
    std::set<std::string> clips;
    for (auto& n : names ? *names : std::vector<std::string>{}) {
      if (format::parse_filename(n)) clips.insert(n);
    }
    return clips;
  }

  TempDir tmp_;
  tolvarine_test::FakeClock clock_{kT};  // what a test's engines write into their watermarks
  std::optional<Shared> shared_;
  std::optional<Device> a_;
  std::optional<Device> b_;
  Seen a_seen_;
  Seen b_seen_;
  std::vector<RemoteClip>& delivered_ = b_seen_.clips;
  bool poll_a_ = false;
};

TEST_P(Scenario, CapturedTextImageAndFilesArriveIntactInCaptureOrderOnce) {
  auto files = format::encode_files_payload(
      {{format::FileEntry{"notes.txt", "text/plain", 17}, bytes_of("seventeen bytes!!")},
       {format::FileEntry{"blob.bin", "application/octet-stream", 300},
        bytes_of(std::string(300, '\x07'))}});
  ASSERT_TRUE(files) << files.error();
  const struct {
    std::string mime;
    std::string payload;
    std::uint64_t at;
  } captured[] = {
      {"text/plain", "the first words, long enough to need several chunks on the way", kT + 10},
      {"image/png", std::string(reinterpret_cast<const char*>(kPng), sizeof kPng), kT + 20},
      {std::string(format::kFilesContentType), str(*files), kT + 30},
  };
  // Published newest first: the order of arrival must not be the order of delivery.
  std::vector<std::string> names(3);
  for (int i = 2; i >= 0; --i) {
    names[static_cast<std::size_t>(i)] =
        a_->capture(captured[i].mime, captured[i].payload, captured[i].at);
  }
  // All three in B's view before it looks, so that one poll has to put them in order.
  ASSERT_TRUE(shared_->replicator().settle());
  ASSERT_TRUE(run_until([&] { return delivered_.size() >= 3; }, 1));
  // A few more rounds: nothing comes twice, and nothing the client left behind comes at all.
  run_for(10);
  ASSERT_EQ(delivered_.size(), 3u);
  std::vector<std::uint64_t> order;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(captured[i].mime);
    order.push_back(delivered_[i].header.created_at);
    EXPECT_EQ(delivered_[i].name, names[i]);
    EXPECT_EQ(delivered_[i].header.content_type, captured[i].mime);
    EXPECT_EQ(text_of(delivered_[i].payload), captured[i].payload);
    EXPECT_EQ(delivered_[i].bytes, a_->inspect().stored_bytes(names[i]));
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_TRUE(b_->errors.empty());
  EXPECT_TRUE(a_->poll().clips.empty());  // its own clips are never handed back
  EXPECT_TRUE(shared_->replicator().error().empty()) << shared_->replicator().error();
}

TEST_P(Scenario, ClipReadingTruncatedForAWhileIsDeliveredOnceAndJunkNever) {
  std::string text(900, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  const auto [name, bytes] = foreign_clip(kT + 5, text, 1);
  write_file(shared_->writer_clips() / name, bytes);
  // What clients and editors leave in a synced folder, straight into B's view.
  for (const char* junk :
       {"x (1).tvr", ".~lock.x#", "a.part", "1700000000000-0c0c0c0c-00c0.tvr.tmp"}) {
    write_file(shared_->reader_clips() / junk, bytes);
  }
  int polls_while_truncated = 0;
  ASSERT_TRUE(run_until([&, n = name, size = bytes.size()] {
    std::error_code ec;
    const auto on_disk = fs::file_size(shared_->reader_clips() / n, ec);
    if (!ec && on_disk < size && delivered_.empty()) ++polls_while_truncated;
    return !delivered_.empty();
  }));
  EXPECT_GT(polls_while_truncated, 3);
  run_for(10);
  // The client's own junk (a conflict copy with the clip's very bytes among it) is there too.
  EXPECT_FALSE(shared_->replicator().junk_written().empty());
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].name, name);
  EXPECT_EQ(text_of(delivered_[0].payload), text);
  EXPECT_TRUE(b_->errors.empty());
}

TEST_P(Scenario, RestartedDeviceGoesOnWithItsNumbersEvenWithoutItsStore) {
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i)
    names.push_back(a_->capture("text/plain", "c" + std::to_string(i), kT + i));
  a_.reset();
  a_.emplace(*shared_, Side::A, tmp_ / "a", kA);
  names.push_back(a_->capture("text/plain", "after restart", kT + 10));
  // Lost local state: only what this device already published tells it where it stood.
  a_.reset();
  fs::remove_all(tmp_ / "a" / "clip-store");
  a_.emplace(*shared_, Side::A, tmp_ / "a", kA);
  names.push_back(a_->capture("text/plain", "after losing the store", kT + 20));

  ASSERT_TRUE(run_until([&] { return delivered_.size() >= names.size(); }));
  std::vector<std::uint64_t> seqs;
  for (const RemoteClip& c : delivered_) seqs.push_back(c.header.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  for (const auto& [n, count] : delivered_counts()) EXPECT_EQ(count, 1) << n;
}

TEST_P(Scenario, DeleteArrivesAsATombstoneAndPinsTravelBothWays) {
  poll_a_ = true;
  const std::string kept = a_->capture("text/plain", "keep me", kT);
  const std::string gone = a_->capture("text/plain", "delete me", kT + 1);
  ASSERT_TRUE(run_until([&] { return delivered_.size() == 2; }));

  ASSERT_TRUE(a_->engine->delete_clip(gone));
  ASSERT_TRUE(a_->engine->set_pin(kept, true));
  const std::pair<std::string, bool> pinned{kept, true};
  const std::pair<std::string, bool> unpinned{kept, false};
  auto has = [](const auto& list, const auto& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  ASSERT_TRUE(
      run_until([&] { return has(b_seen_.tombstones, gone) && has(b_seen_.pin_changes, pinned); }));
  EXPECT_TRUE(b_->store()->find(gone)->tombstoned);
  EXPECT_FALSE(b_lists().count(gone));
  ASSERT_TRUE(b_->engine->set_pin(kept, false));  // and back from the other side
  ASSERT_TRUE(run_until([&] { return has(a_seen_.pin_changes, unpinned); }));
  run_for(5);
  EXPECT_EQ(std::count(b_seen_.tombstones.begin(), b_seen_.tombstones.end(), gone), 1);
  EXPECT_EQ(delivered_.size(), 2u);
  EXPECT_FALSE(b_->store()->find(kept)->pinned);
  EXPECT_TRUE(b_lists().count(kept));
}

TEST_P(Scenario, PruneKeepsTheNewestHistoryLimitClipsAndEveryPinnedOne) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i)
    names.push_back(a_->capture("text/plain", "n" + std::to_string(i), kT + i));
  ASSERT_TRUE(a_->engine->set_pin(names[0], true));
  a_->engine->set_history_limit(3);
  auto pruned = a_->engine->prune_own();
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_EQ(*pruned, 2u);
  const std::set<std::string> expected{names[0], names[3], names[4], names[5]};
  EXPECT_TRUE(run_until([&] { return b_lists() == expected; }));
  auto again = a_->engine->prune_own();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST_P(Scenario, AfterARekeyResealPassesLeaveEveryClipReadableUnderTheNewKey) {
  poll_a_ = true;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i)
    names.push_back(a_->capture("text/plain", "a" + std::to_string(i), kT + i));
  for (int i = 0; i < 2; ++i)
    names.push_back(b_->capture("text/plain", "b" + std::to_string(i), kT + 10 + i));
  ASSERT_TRUE(run_until([&] { return delivered_.size() == 3 && a_seen_.clips.size() == 2; }));

  // Both devices take up epoch 1; A re-seals a little at a time, as its host would.
  a_.reset();
  b_.reset();
  a_.emplace(*shared_, Side::A, tmp_ / "a", kA, 1);
  b_.emplace(*shared_, Side::B, tmp_ / "b", kB, 1);
  a_seen_ = {};
  b_seen_ = {};
  EXPECT_FALSE(a_->engine->reseal_backend_clips_capped(0, 2));  // a stale epoch changes nothing
  ResealReport total;
  for (int pass = 0; pass < 10; ++pass) {
    auto report = a_->engine->reseal_backend_clips_capped(1, 2);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->failed, 0u);
    total.resealed += report->resealed;
    run_for(1);
    if (!report->capped && report->resealed == 0) break;
  }
  // Every clip A can see was rewritten, and each rewrite was carried to B's side.
  EXPECT_EQ(total.resealed, names.size());
  ASSERT_TRUE(shared_->replicator().settle());
  const crypto::VaultKeys only_new{key_of(2), 1, {}};
  for (Device* d : {&*a_, &*b_}) {
    for (const std::string& n : names) {
      SCOPED_TRACE(n);
      auto file = d->engine->backend().get(n);
      ASSERT_TRUE(file) << file.error();
      auto opened = format::decode_clip_with_keys(only_new, *file);
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(opened->header.key_epoch, 1u);
    }
  }
  // A restarted engine hands over what the medium holds once more; each side reads the other's
  // clips, whichever seal it met first, exactly once.
  run_for(5);
  for (const auto& [seen, count] : {std::pair{&a_seen_, 2u}, std::pair{&b_seen_, 3u}}) {
    std::map<std::string, int> n;
    for (const RemoteClip& c : seen->clips) EXPECT_EQ(++n[c.name], 1) << c.name;
    EXPECT_EQ(n.size(), count);
  }
  EXPECT_TRUE(a_->errors.empty());
  EXPECT_TRUE(b_->errors.empty());
}

TEST_P(Scenario, SyncStatusAgreesWithTheWatermarks) {
  a_->engine->set_clock(clock_);
  for (int i = 0; i < 3; ++i) a_->capture("text/plain", "s" + std::to_string(i), kT + i);
  a_->poll();
  ASSERT_TRUE(run_until(
      [&] { return delivered_.size() == 3 && b_->inspect().remote_vv().watermark(kA) == 3; }));
  const auto row_for_a = [&]() -> std::optional<DeviceSyncRow> {
    for (const DeviceSyncRow& r : b_->engine->sync_status()) {
      if (r.device_id == kA) return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(row_for_a());
  EXPECT_EQ(*row_for_a(), (DeviceSyncRow{kA, 3, 3, 0}));

  // Two more: at any point on the way, the status is the watermark against the store.
  for (int i = 3; i < 5; ++i) a_->capture("text/plain", "s" + std::to_string(i), kT + i);
  clock_.advance(std::chrono::seconds(1));
  a_->poll();
  ASSERT_TRUE(run_until([&] { return b_->inspect().remote_vv().watermark(kA) == 5; }));
  std::optional<DeviceSyncRow> row = row_for_a();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->produced, b_->inspect().remote_vv().watermark(kA));
  EXPECT_EQ(row->replicated, b_->store()->version_vector().watermark(kA));
  EXPECT_EQ(row->missing, row->produced - row->replicated);
  ASSERT_TRUE(run_until([&] { return delivered_.size() == 5; }));
  EXPECT_EQ(*row_for_a(), (DeviceSyncRow{kA, 5, 5, 0}));
}

// What a device's watermark says about the vault key it holds is what the other side learns,
// but only from a file that verifies; a file without it (an older writer) still counts.
TEST_P(Scenario, EachDevicesVaultKeyTextIsLearnedFromItsVerifiedWatermarkOnly) {
  constexpr const char* kOld = "0d0d0d0d";     // writes watermarks without the field
  constexpr const char* kForger = "0e0e0e0e";  // does not hold the vault key
  a_->engine->set_clock(clock_);
  a_->engine->set_vault_pub("cHViLW9mLWE=");
  const auto plant = [&](const crypto::Key& key, const char* id,
                         const std::optional<std::string>& pub) {
    auto file = watermark::build(crypto::auth_key(key), id, 4, {}, kT, pub);
    ASSERT_TRUE(file) << file.error();
    auto put = b_->engine->backend().put_watermark(id, *file);
    ASSERT_TRUE(put) << put.error();
  };
  plant(key_of(1), kOld, std::nullopt);
  plant(key_of(9), kForger, std::string("cHViLW9mLWE="));
  a_->capture("text/plain", "hello", kT);
  a_->poll();
  ASSERT_TRUE(run_until([&] {
    return b_->inspect().remote_vv().watermark(kA) == 1 &&
           b_->inspect().remote_vv().watermark(kOld) == 4;
  }));
  EXPECT_EQ(b_->engine->remote_vault_pubs(),
            (std::map<std::string, std::string>{{kA, "cHViLW9mLWE="}}));
  EXPECT_EQ(b_->inspect().remote_vv().watermark(kForger), 0u);

  // A writer that stops sending it is no longer named by it.
  a_->engine->set_vault_pub(std::nullopt);
  a_->capture("text/plain", "again", kT + 1);
  clock_.advance(std::chrono::seconds(1));
  a_->poll();
  ASSERT_TRUE(run_until([&] { return b_->inspect().remote_vv().watermark(kA) == 2; }));
  EXPECT_TRUE(b_->engine->remote_vault_pubs().empty());
}

INSTANTIATE_TEST_SUITE_P(Media, Scenario, ::testing::Values(Medium::Folder, Medium::WebDav),
                         medium_name);

// --- what only one medium can do ---------------------------------------------------------

using FolderScenario = Scenario;

TEST_P(FolderScenario, LostWatermarkOverwriteOnlyDelaysWhatBBelieves) {
  a_->engine->set_clock(clock_);
  for (int i = 0; i < 3; ++i) a_->capture("text/plain", "c" + std::to_string(i), kT + i);
  a_->poll();
  ASSERT_TRUE(run_until([&] { return b_->inspect().remote_vv().watermark(kA) == 3; }));

  shared_->replicator().lose_next_overwrite();
  for (int i = 3; i < 5; ++i) a_->capture("text/plain", "c" + std::to_string(i), kT + i);
  clock_.advance(std::chrono::seconds(1));
  a_->poll();
  ASSERT_TRUE(run_until([&] { return delivered_.size() >= 5; }));
  EXPECT_EQ(shared_->replicator().overwrites_lost(), 1u);
  EXPECT_EQ(b_->inspect().remote_vv().watermark(kA), 3u);  // stale, never wrong
  // A's own folder holds what it wrote, so nothing is written again until the refresh is due.
  clock_.advance(std::chrono::seconds(1));
  a_->poll();
  run_for(5);
  EXPECT_EQ(b_->inspect().remote_vv().watermark(kA), 3u);
  clock_.advance(engine::kWatermarkRefresh);
  a_->poll();  // the next write of the same file goes through
  EXPECT_TRUE(run_until([&] { return b_->inspect().remote_vv().watermark(kA) == 5; }));
}

INSTANTIATE_TEST_SUITE_P(Media, FolderScenario, ::testing::Values(Medium::Folder), medium_name);

using DavScenario = Scenario;

TEST_P(DavScenario, BadFilesOnTheServerNeverStopThePoll) {
  const fs::path clips = shared_->reader_clips();
  const std::string huge = format::ClipName{kT + 1, kC, "0001"}.to_filename();
  {
    std::FILE* f = std::fopen((clips / huge).c_str(), "w");
    ASSERT_TRUE(f);
    ASSERT_EQ(::ftruncate(::fileno(f), 201 << 20), 0);
    std::fclose(f);
  }
  const auto [moved, moved_bytes] = foreign_clip(kT + 2, "renamed", 1, /*header_at=*/kT);
  write_file(clips / moved, moved_bytes);
  ::mkdir((clips / "1700000000003-0c0c0c0c-0003.tvr.d").c_str(), 0700);
  write_file(clips / "x (1).tvr", moved_bytes);
  const auto [good, good_bytes] = foreign_clip(kT + 4, "still delivered", 2);
  write_file(clips / good, good_bytes);

  PollOutcome first = b_->poll();
  ASSERT_EQ(first.clips.size(), 1u);
  EXPECT_EQ(first.clips[0].name, good);
  EXPECT_EQ(first.mismatched, 1u);
  // The oversized file, and one line for the renamed one.
  ASSERT_EQ(b_->errors.size(), 2u);
  EXPECT_NE(b_->errors[0].find(huge), std::string::npos) << b_->errors[0];
  EXPECT_NE(b_->errors[1].find(moved), std::string::npos) << b_->errors[1];
  EXPECT_NE(b_->errors[1].find(kNameHeaderMismatch), std::string::npos) << b_->errors[1];
  PollOutcome second = b_->poll();
  EXPECT_TRUE(second.clips.empty());
  EXPECT_EQ(b_->errors.size(), 2u);  // both are settled: not read, nor told, again
}

TEST_P(DavScenario, UploadOfAKilledWriterLeavesNoClipBehind) {
  auto sealed = a_->engine->capture_impl("text/plain", bytes_of(std::string(4000, 'k')), kT, false);
  ASSERT_TRUE(sealed);
  const Captured clip = std::get<Captured>(*sealed);

  // A writer that sends half of its upload and is killed before the rest.
  const std::string login = shared_->server().user() + ":" + shared_->server().password();
  const std::string half = "PUT /sync/clips/" + clip.name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           "Authorization: Basic " + base::base64_encode(bytes_of(login)) +
                           "\r\nContent-Length: " + std::to_string(clip.bytes.size()) + "\r\n\r\n" +
                           str(clip.bytes).substr(0, clip.bytes.size() / 2);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(shared_->server().port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  auto writer = tolvarine_test::Child::fork_run([&] {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 2;
    if (::write(s, half.data(), half.size()) != static_cast<ssize_t>(half.size())) return 3;
    if (::write(ready[1], "r", 1) != 1) return 4;
    ::pause();
    return 0;
  });
  ASSERT_TRUE(writer) << writer.error();
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  writer.signal(SIGKILL);
  writer.wait();
  ::close(ready[0]);
  ::close(ready[1]);

  // Nothing half-sent is ever handed over, and the real upload then gets through.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(b_->poll().clips.empty());
  ASSERT_TRUE(tolvarine_test::wait_until(
      [&] { return a_->engine->backend().put(clip.name, clip.bytes).has_value(); },
      std::chrono::seconds(10), std::chrono::milliseconds(100)));
  PollOutcome out = b_->poll();
  ASSERT_EQ(out.clips.size(), 1u);
  EXPECT_EQ(out.clips[0].bytes, clip.bytes);
  EXPECT_EQ(header_seq(out.clips[0].bytes), 1u);
}

INSTANTIATE_TEST_SUITE_P(Media, DavScenario, ::testing::Values(Medium::WebDav), medium_name);

}  // namespace
}  // namespace tolvarine_core::engine
