// Deletion, pins, pruning, re-sealing and catch-up between two devices over one real temp
// folder, with chosen back-end calls failing to show where each operation stops.
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/clip_name.hpp"
#include "sync/engine_test_support.hpp"

namespace tolvarine_core::engine {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using tolvarine_test::read_file;
using tolvarine_test::write_file;

using PinChanges = std::vector<std::pair<std::string, bool>>;

// Wraps an errno value so that an injected failure goes through the engine's own sorting of
// errors. The choice of errno matters: in the re-seal pass ETIMEDOUT counts as transient and ends
// in `skipped`, while EACCES ends in `failed`.
Error io(int err) {
  return Error::io_errno(err, "test");
}

// A listing that fails is recorded as a test failure as well as giving an empty vector, so a
// caller that expects an empty folder cannot pass by accident.
std::vector<std::string> listed(SyncEngine& e) {
  auto names = e.backend().list();
  EXPECT_TRUE(names) << names.error();
  std::vector<std::string> out = names ? *names : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the file itself and not through an engine, so it shows what is really on the medium. An
// unreadable header gives 0, which is also a real epoch; only the EXPECT tells the two apart.
std::uint64_t epoch_on_disk(const fs::path& file) {
  const std::string text = read_file(file);
  auto h = format::parse_header(bytes_of(text));
  EXPECT_TRUE(h) << file;
  return h ? h->header.key_epoch : 0;
}

// --- delete ----------------------------------------------------------------------------------

TEST_F(TwoDevices, DeleteLeavesATombstoneThatReachesTheOtherDevice) {
  const std::string name = a_->capture("text/plain", "secret", kT);
  const std::string kept = a_->capture("text/plain", "kept", kT + 1);
  // B has to meet the clip before the deletion, so that the later poll shows a tombstone arriving
  // for a clip it already knew.
  ASSERT_EQ(b_->poll().clips.size(), 2u);
  // Gives delete_clip a pin marker to take away as its third step on the medium.
  ASSERT_TRUE(a_->engine->set_pin(name, true));

  ASSERT_TRUE(a_->engine->delete_clip(name));
  EXPECT_FALSE(fs::exists(clips() / name));
  EXPECT_TRUE(fs::exists(clips() / (name + ".del")));
  // The marker is compared byte for byte: it must hold exactly the MAC over its own full name,
  // suffix included, under the current key.
  const FileBytes mac = marker::seal(keys_at(0).current, name + ".del");
  EXPECT_EQ(read_file(clips() / (name + ".del")), std::string(mac.begin(), mac.end()));
  EXPECT_FALSE(fs::exists(clips() / (name + ".pin")));
  // The deleting device notes its own tombstone at once, so its next poll does not report the
  // deletion back to it as news.
  EXPECT_TRUE(a_->inspect().seen_tombstones().count(name));
  ASSERT_TRUE(a_->store()->find(name));
  EXPECT_TRUE(a_->store()->find(name)->tombstoned);
  EXPECT_TRUE(a_->inspect().stored_bytes(name).empty());

  PollOutcome out = b_->poll();
  EXPECT_EQ(out.tombstones, std::vector<std::string>{name});
  EXPECT_TRUE(b_->store()->find(name)->tombstoned);

  // Already gone, twice over: the marker stays and nothing fails.
  ASSERT_TRUE(a_->engine->delete_clip(name));
  // B finds no clip to remove, which counts as done, and its marker write meets A's marker. That
  // one verifies, so it is left in place.
  ASSERT_TRUE(b_->engine->delete_clip(name));
  EXPECT_TRUE(fs::exists(clips() / (name + ".del")));
  EXPECT_TRUE(fs::exists(clips() / kept));

  // A tombstoned name never comes back, not even through a peer.
  auto again = b_->engine->ingest(name, a_->inspect().stored_bytes(kept));
  ASSERT_TRUE(again);
  // Success with nothing inside is a refusal and not an error. Catch-up relies on the difference:
  // such a clip is listed neither as fetched nor as failed.
  EXPECT_FALSE(*again);
}

// delete_clip takes three steps on the medium: remove the clip, write the tombstone, remove the
// pin. Each case breaks one of them and checks that the earlier steps stay done, the later ones
// were not tried, and the local state did not move.
TEST_F(TwoDevices, DeleteStopsAtTheFirstFailingStep) {
  const struct {
    const char* what;
    const char* fail_step;  // "clip", "marker" or "pin"
    bool clip_gone;
    bool marker;
    bool pin_left;
  } cases[] = {
      {"clip cannot be removed", "clip", false, false, true},
      {"marker cannot be written", "marker", true, false, true},
      {"pin cannot be removed", "pin", true, true, true},
  };
  // Each case gets its own capture time and so its own clip, untouched by the half-finished
  // deletion before it.
  std::uint64_t at = kT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = a_->capture("text/plain", c.what, ++at);
    ASSERT_TRUE(a_->engine->set_pin(name, true));
    // Made a std::string because comparing two `const char*` with == would compare addresses and
    // not text.
    const std::string step = c.fail_step;
    // The error is keyed by name, so only this removal fails. It must not be a "not found" error,
    // since remove_entry takes that as success.
    if (step == "clip") a_->backend->remove_errors.emplace(name, io(EACCES));
    // Set only after set_pin, whose marker also goes through the back end's put and would fail
    // here too.
    if (step == "marker") a_->backend->fail_put = true;
    if (step == "pin") a_->backend->remove_errors.emplace(name + ".pin", io(EACCES));

    auto deleted = a_->engine->delete_clip(name);
    // The faults are lifted before the assertions, or the next case could not write its pin.
    a_->backend->remove_errors.clear();
    a_->backend->fail_put = false;
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().code(), Case::Io);
    EXPECT_EQ(!fs::exists(clips() / name), c.clip_gone);
    EXPECT_EQ(fs::exists(clips() / (name + ".del")), c.marker);
    EXPECT_EQ(fs::exists(clips() / (name + ".pin")), c.pin_left);
    // Nothing is believed deleted until the medium says so.
    EXPECT_FALSE(a_->inspect().seen_tombstones().count(name));
    // This holds even in the last case, where the clip is gone and the tombstone written. Calling
    // delete_clip again would finish the job, because a missing clip and a valid marker already
    // there both count as done.
    EXPECT_FALSE(a_->store()->find(name)->tombstoned);
  }
}

TEST_F(TwoDevices, NamesThatAreNotClipsNeverReachTheMedium) {
  // Gives "../vault.json" a real file to hit, should a name ever be used as a path without being
  // checked.
  write_file(root() / "vault.json", "{}");
  for (const std::string bad : {"../vault.json", "vault.json", "x.tvr", "", "a/b.tvr"}) {
    SCOPED_TRACE(bad);
    auto deleted = a_->engine->delete_clip(bad);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().code(), Case::MalformedClip);
    // set_pin checks the name only after finding pin sync switched on; with it off, the same call
    // would return success without looking at the name.
    auto pinned = a_->engine->set_pin(bad, true);
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().code(), Case::MalformedClip);
  }
  EXPECT_TRUE(fs::exists(root() / "vault.json"));
  // An empty listing also rules out stray markers, such as an "x.tvr.pin" left behind by a refused
  // name.
  EXPECT_TRUE(listed(*a_->engine).empty());
  EXPECT_TRUE(a_->inspect().seen_tombstones().empty());
}

// --- pins ------------------------------------------------------------------------------------

TEST_F(TwoDevices, PinsTravelBothWays) {
  const std::string name = a_->capture("text/plain", "pin me", kT);
  ASSERT_EQ(b_->poll().clips.size(), 1u);
  ASSERT_TRUE(
      b_->engine->store_upsert(name, kA, kT, "text/plain", a_->inspect().stored_bytes(name)));
  a_->poll();

  ASSERT_TRUE(a_->engine->set_pin(name, true));
  // The second put reports that the marker exists; the one found verifies, so nothing is
  // rewritten.
  ASSERT_TRUE(a_->engine->set_pin(name, true));  // the marker already there is fine
  EXPECT_TRUE(a_->store()->find(name)->pinned);
  // The pinning device hears of its own marker too, so every device follows one rule.
  EXPECT_EQ(a_->poll().pin_changes, (PinChanges{{name, true}}));
  // B learns of the pin from the marker in the folder alone; nothing passes directly between the
  // two engines.
  EXPECT_EQ(b_->poll().pin_changes, (PinChanges{{name, true}}));

  ASSERT_TRUE(b_->engine->set_pin(name, false));
  EXPECT_FALSE(b_->store()->find(name)->pinned);
  EXPECT_FALSE(fs::exists(clips() / (name + ".pin")));
  // An unpin has no marker of its own. A reports it because a pin it knew is no longer listed.
  EXPECT_EQ(a_->poll().pin_changes, (PinChanges{{name, false}}));
  ASSERT_TRUE(b_->engine->set_pin(name, false));  // no marker to remove is fine

  // With pin sync off nothing changes, not even the local store.
  b_->engine->set_sync_pins(false);
  // With pin sync off set_pin returns success before it touches the store or the medium, so the
  // checks below look for the absence of any effect.
  ASSERT_TRUE(b_->engine->set_pin(name, true));
  EXPECT_FALSE(b_->store()->find(name)->pinned);
  EXPECT_FALSE(fs::exists(clips() / (name + ".pin")));
}

TEST_F(TwoDevices, PinMarkerThatCannotBeWrittenIsAnError) {
  const std::string name = a_->capture("text/plain", "pin me", kT);
  // Switched on after the capture, so the pin marker's put is the one that fails. An I/O error
  // other than "already exists" is returned at once, with no second attempt.
  a_->backend->fail_put = true;
  auto pinned = a_->engine->set_pin(name, true);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().code(), Case::Io);
  EXPECT_FALSE(fs::exists(clips() / (name + ".pin")));
}

// --- prune_own -------------------------------------------------------------------------------

TEST_F(TwoDevices, PruneOwnDeletesOnlyTheOldestOwnUnpinnedClips) {
  std::vector<std::string> own;
  for (int i = 0; i < 6; ++i)
    own.push_back(a_->capture("text/plain", "a" + std::to_string(i), kT + 10 * i));
  // Older than all of A's clips, so it would be the first to go if pruning did not check the
  // device id.
  const std::string theirs = b_->capture("text/plain", "b", kT - 5);
  // The pinned clip is A's oldest. It is left out before counting, so it neither gets deleted nor
  // uses up a place under the limit.
  ASSERT_TRUE(a_->engine->set_pin(own[0], true));
  write_marker(clips(), own[1] + ".del");  // a marker is never a candidate

  // Six clips less the pinned one leave five candidates. Limits 5 and 100 are not exceeded; limit
  // 3 deletes 5 - 3 = 2, the oldest being own[1] and own[2]. The last case runs on the three that
  // remain and finds nothing more, so the order of the cases matters.
  const struct {
    std::uint64_t limit;
    std::uint64_t deleted;
  } cases[] = {{5, 0}, {100, 0}, {3, 2}, {3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    a_->engine->set_history_limit(c.limit);
    auto pruned = a_->engine->prune_own();
    ASSERT_TRUE(pruned) << pruned.error();
    EXPECT_EQ(*pruned, c.deleted);
  }
  EXPECT_TRUE(fs::exists(clips() / own[0]));  // pinned
  EXPECT_FALSE(fs::exists(clips() / own[1]));
  EXPECT_FALSE(fs::exists(clips() / own[2]));
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(fs::exists(clips() / own[i]));
  EXPECT_TRUE(fs::exists(clips() / theirs));
  EXPECT_TRUE(fs::exists(clips() / (own[1] + ".del")));
  // The medium only: what this device keeps locally stays.
  EXPECT_TRUE(a_->store()->find(own[1]));
  // prune_own calls only the back end and never the store, so a pruned clip is not a deleted one
  // and gets no tombstone.
  EXPECT_FALSE(a_->store()->find(own[1])->tombstoned);
}

TEST_F(TwoDevices, PruneOwnStopsAtTheFirstFailedDelete) {
  std::vector<std::string> own;
  for (int i = 0; i < 4; ++i)
    own.push_back(a_->capture("text/plain", "a" + std::to_string(i), kT + i));
  // Four clips and a limit of 1 make three of them due, oldest first. own[0] goes, own[1] fails,
  // and own[2] is never tried although it was due as well.
  a_->engine->set_history_limit(1);
  a_->backend->remove_errors.emplace(own[1], io(EACCES));
  auto pruned = a_->engine->prune_own();
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().code(), Case::Io);
  EXPECT_FALSE(fs::exists(clips() / own[0]));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(fs::exists(clips() / own[i]));

  a_->backend->fail_list = true;
  EXPECT_FALSE(a_->engine->prune_own());
}

// --- re-sealing --------------------------------------------------------------------------------

TEST_F(TwoDevices, ResealRefusesAStaleEpochAndHasNothingToDoAtEpochZero) {
  a_->capture("text/plain", "old", kT);
  a_->backend->fail_list = true;  // neither case may even list
  // The expected epoch matches here, so the call passes the epoch check and returns an empty
  // report before it lists anything.
  auto zero = a_->engine->reseal_backend_clips_capped(0, 10);
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(*zero, ResealReport{});

  Device rekeyed(root(), tmp_ / "r", kA, 2);
  rekeyed.backend->fail_list = true;
  // Forgets any reads made while the device was set up, so the check at the end covers the refused
  // calls alone.
  rekeyed.backend->gets.clear();
  // The device is at epoch 2. An expected epoch that is behind and one that is ahead are both
  // refused, since the check is for equality.
  for (std::uint32_t stale : {0u, 1u, 3u}) {
    SCOPED_TRACE(stale);
    auto refused = rekeyed.engine->reseal_backend_clips_capped(stale, 10);
    ASSERT_FALSE(refused);
    // Listing is set to fail as well, so getting this code and not a listing error shows that the
    // epoch is checked first.
    EXPECT_EQ(refused.error().code(), Case::VaultNotPublished);
  }
  EXPECT_TRUE(rekeyed.backend->gets.empty());
}

TEST_F(TwoDevices, CappedPassesResealNewestFirstUntilEveryClipIsCurrent) {
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i)
    names.push_back(a_->capture("text/plain", "c" + std::to_string(i), kT + i));
  a_.reset();
  b_.reset();
  Device a(root(), tmp_ / "a", kA, 1);
  Device b(root(), tmp_ / "b", kB, 1);

  // The cap of 2 counts only clips re-sealed, and is tested before each clip. Pass 1 does c4 and
  // c3 and stops at c2. Pass 2 passes over those two as current, does c2 and c1 and stops at c0.
  // Pass 3 does c0 and runs out of clips, so it is not capped although it re-sealed something.
  // Pass 4 finds all five current.
  const struct {
    ResealReport report;
    std::size_t current;  // how many of the newest are under epoch 1 afterwards
  } passes[] = {
      {{2, 0, 0, 0, 0, 0, true}, 2},
      {{2, 2, 0, 0, 0, 0, true}, 4},
      {{1, 4, 0, 0, 0, 0, false}, 5},
      {{0, 5, 0, 0, 0, 0, false}, 5},
  };
  int pass = 0;
  for (const auto& p : passes) {
    SCOPED_TRACE(++pass);
    auto report = a.engine->reseal_backend_clips_capped(1, 2);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, p.report);
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Names are in order of capture, so the newest sit at the end: with two current out of five,
      // those are indexes 3 and 4.
      const bool newest = i >= names.size() - p.current;
      EXPECT_EQ(epoch_on_disk(clips() / names[i]), newest ? 1u : 0u) << names[i];
    }
  }

  // Every clip reads on the other device, and so does one sealed after the re-key.
  const std::string fresh = a.capture("text/plain", "after", kT + 100);
  PollOutcome out = b.poll();
  ASSERT_EQ(out.clips.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(text_of(out.clips[i].payload), "c" + std::to_string(i));
  EXPECT_EQ(out.clips[5].name, fresh);
}

TEST_F(TwoDevices, ResealCountsEveryProblemAndNeverReauthenticatesARenamedClip) {
  const std::string current = a_->capture("text/plain", "old but fine", kT);
  a_.reset();
  Device a(root(), tmp_ / "a", kA, 1);
  // Run while this is the only clip in the folder, so that it becomes the one counted as already
  // current in the full pass below.
  ASSERT_TRUE(a.engine->reseal_backend_clips_capped(1, 1));

  const std::string tomb = plant(kT + 1, "deleted");
  // A valid tombstone takes the clip out of the candidates before anything is read, so it appears
  // in none of the report's counts.
  write_marker(clips(), tomb + ".del");
  // The name says kT + 2 and the header says kT. That difference alone makes it a mismatch,
  // decided before any attempt to decrypt.
  const std::string renamed = plant(kT + 2, "moved", 1, /*header_at=*/kT);
  const std::string foreign_key = plant(kT + 3, "no key opens me", 1, 0, /*key=*/9);
  // The name parses as a clip, so the file is a candidate and is read; it is passed over only when
  // its header fails to parse.
  const std::string garbage = format::ClipName{kT + 4, kB, "00aa"}.to_filename();
  write_file(clips() / garbage, "not a clip at all, nowhere near a header");
  const std::string gone = plant(kT + 5, "vanishes");
  const std::string slow = plant(kT + 6, "times out");
  const std::string locked = plant(kT + 7, "permission denied");
  const std::string slow_write = plant(kT + 8, "write times out");
  const std::string locked_write = plant(kT + 9, "write refused");
  const std::string renamed_bytes = read_file(clips() / renamed);
  a.backend->gets.clear();
  a.backend->overwrites = 0;
  a.backend->get_errors.emplace(gone, Error(Case::NotFound));
  // A read that times out may work on a later pass, so it counts as skipped; the refused one below
  // counts as failed. The two write errors are sorted in the same way.
  a.backend->get_errors.emplace(slow, io(ETIMEDOUT));
  a.backend->get_errors.emplace(locked, io(EACCES));
  a.backend->overwrite_errors.emplace(slow_write, io(ETIMEDOUT));
  a.backend->overwrite_errors.emplace(locked_write, io(EACCES));

  auto report = a.engine->reseal_backend_clips_capped(1, 100);
  ASSERT_TRUE(report) << report.error();
  // resealed, already_current, undecryptable, mismatched, skipped, failed, capped
  EXPECT_EQ(*report, (ResealReport{0, 1, 1, 1, 4, 2, false}));
  // The two writes that were tried both ended in an injected error, and such attempts do not show
  // in this counter.
  EXPECT_EQ(a.backend->overwrites, 0);
  EXPECT_EQ(a.backend->gets.count(tomb), 0u);
  // The misnamed file must stay byte for byte as it was: re-sealing it would give it a fresh
  // authentication while it carries a false name.
  EXPECT_EQ(read_file(clips() / renamed), renamed_bytes);
  EXPECT_EQ(epoch_on_disk(clips() / current), 1u);

  a.backend->fail_list = true;
  EXPECT_FALSE(a.engine->reseal_backend_clips_capped(1, 100));
}

// --- catch-up and status
// --------------------------------------------------------------------------

TEST_F(TwoDevices, CatchUpFetchesWhatThePollCouldNotReadAndStatusFollows) {
  std::vector<std::string> names;
  for (int i = 1; i <= 10; ++i)
    names.push_back(b_->capture("text/plain", "b" + std::to_string(i), kT + i));
  b_->poll();  // publishes B's watermark
  // Indexes 7 to 9 are sequence numbers 8 to 10. B's watermark still advertises them, so A knows
  // what it lacks without having read it.
  for (int i = 7; i < 10; ++i) a_->backend->fail_get.insert(names[i]);
  PollOutcome first = a_->poll();
  ASSERT_EQ(first.clips.size(), 7u);
  for (const RemoteClip& c : first.clips) {
    // The engine's version vector comes from the store, so the seven clips count as held only once
    // the caller has stored them.
    ASSERT_TRUE(a_->engine->store_upsert(c.name, c.header.device_id, c.header.created_at,
                                         c.header.content_type, c.bytes));
  }
  // The row reads: device, highest number advertised, local watermark, number missing. Here 8, 9
  // and 10 are missing.
  EXPECT_EQ(a_->engine->sync_status(), (std::vector<DeviceSyncRow>{{kB, 10, 7, 3}}));

  a_->backend->fail_get.clear();
  a_->backend->get_errors.emplace(names[8], io(EACCES));
  MissingFetch fetch = a_->engine->fetch_missing_from_peers();
  EXPECT_FALSE(fetch.truncated);
  ASSERT_EQ(fetch.fetched.size(), 2u);
  EXPECT_EQ(text_of(fetch.fetched[0].payload), "b8");
  EXPECT_EQ(text_of(fetch.fetched[1].payload), "b10");
  EXPECT_EQ(fetch.failed, (std::vector<SeqName>{{kB, 9, names[8]}}));
  // Number 10 has arrived but 9 has not, so the local watermark stops at 8 and one clip is
  // missing. Nothing was stored by hand this time: ingest itself does that during catch-up.
  EXPECT_EQ(a_->engine->sync_status(), (std::vector<DeviceSyncRow>{{kB, 10, 8, 1}}));

  a_->backend->get_errors.clear();
  fetch = a_->engine->fetch_missing_from_peers();
  ASSERT_EQ(fetch.fetched.size(), 1u);
  EXPECT_EQ(fetch.fetched[0].name, names[8]);
  EXPECT_TRUE(fetch.failed.empty());
  // Filling the gap at 9 moves the watermark from 8 straight to 10, because 10 was already held.
  EXPECT_EQ(a_->engine->sync_status(), (std::vector<DeviceSyncRow>{{kB, 10, 10, 0}}));
  // Settled now: a further pass reads nothing.
  a_->backend->gets.clear();
  EXPECT_TRUE(a_->engine->fetch_missing_from_peers().fetched.empty());
  EXPECT_TRUE(a_->backend->gets.empty());
}

// Hands out the bytes it was given, the way a peer would.
class PeerSource final : public MissingClipSource {
 public:
  Result<backend::FileBytes> read(const SeqName& clip) override {
    // Recorded before the lookup, so a request that finds nothing is counted too.
    asked.push_back(clip);
    const auto found = files.find(clip.name);
    if (found == files.end()) return fail(Case::NotFound);
    return found->second;
  }
  std::map<std::string, backend::FileBytes> files;
  std::vector<SeqName> asked;
};

TEST_F(TwoDevices, CatchUpCanReadFromAnotherSourceAndRefusesAMisnamedCopy) {
  const std::string one = b_->capture("text/plain", "one", kT + 1);
  const std::string two = b_->capture("text/plain", "two", kT + 2);
  b_->poll();
  PeerSource peer;
  peer.files[one] = b_->inspect().stored_bytes(one);
  peer.files[two] = b_->inspect().stored_bytes(one);  // a copy under the wrong name
  // Both files go before A polls, so A knows the two clips only from B's advertised names and has
  // to ask the other source for their bytes.
  fs::remove(clips() / one);
  fs::remove(clips() / two);
  a_->poll();

  MissingFetch fetch = a_->engine->fetch_missing_from_peers(peer);
  EXPECT_EQ(peer.asked.size(), 2u);
  ASSERT_EQ(fetch.fetched.size(), 1u);
  EXPECT_EQ(text_of(fetch.fetched[0].payload), "one");
  // The source did deliver bytes for this name, but ingest refuses them because they belong to
  // another clip. The name stays listed as failed, and the good copy before it is still accepted.
  EXPECT_EQ(fetch.failed, (std::vector<SeqName>{{kB, 2, two}}));
}

TEST_F(TwoDevices, NamesResolveFromWatermarksInDeviceOrderUpTo256) {
  // The watermark files below are built by hand, so they need the key derived from A's current one
  // for its poll to accept them.
  const crypto::Key mac = crypto::auth_key(a_->engine->keys().current);
  // The later id comes first here and in the ranges asked for, so the order of the result must
  // come from sorting.
  for (const std::string device : {"0d0d0d0d", "0c0c0c0c"}) {
    watermark::RecentMap recent;
    for (std::uint64_t s = 1; s <= 150; ++s) {
      recent[s] = format::ClipName{kT + s, device, "00aa"}.to_filename();
    }
    auto file = watermark::build(mac, device, 150, recent, kT, std::nullopt);
    ASSERT_TRUE(file);
    ASSERT_TRUE(a_->backend->put_watermark(device, *file));
  }
  a_->poll();

  using Ranges = std::vector<version_vector::MissingRange>;
  const ResolvedNames all =
      a_->engine->resolve_names_for(Ranges{{"0d0d0d0d", 1, 150}, {"0c0c0c0c", 1, 150}});
  EXPECT_TRUE(all.truncated);
  // 300 names match and 256 are kept. Sorting comes before cutting, so all 150 of the first device
  // stay and the second keeps 256 - 150 = 106, its lowest numbers.
  ASSERT_EQ(all.names.size(), kMaxResolvedNames);
  EXPECT_EQ(all.names.front().device_id, "0c0c0c0c");
  EXPECT_EQ(all.names[149].seq, 150u);
  EXPECT_EQ(all.names[150].device_id, "0d0d0d0d");
  EXPECT_EQ(all.names.back().seq, 106u);

  // Both ends of a range are included: 10 to 12 gives three names.
  const ResolvedNames some = a_->engine->resolve_names_for(Ranges{{"0c0c0c0c", 10, 12}});
  EXPECT_FALSE(some.truncated);
  ASSERT_EQ(some.names.size(), 3u);
  EXPECT_EQ(some.names[0],
            (SeqName{"0c0c0c0c", 10, format::ClipName{kT + 10, "0c0c0c0c", "00aa"}.to_filename()}));

  // A device that has advertised nothing simply adds no names; that is neither an error nor a
  // truncation.
  const ResolvedNames none = a_->engine->resolve_names_for(Ranges{{"0e0e0e0e", 1, 150}});
  EXPECT_TRUE(none.names.empty());
  EXPECT_FALSE(none.truncated);

  EXPECT_EQ(a_->engine->sync_status(),
            (std::vector<DeviceSyncRow>{{"0c0c0c0c", 150, 0, 150}, {"0d0d0d0d", 150, 0, 150}}));
}

// --- marker MACs -----------------------------------------------------------------------------


std::string as_text(const FileBytes& b) {
  return std::string(b.begin(), b.end());
}

// Anyone who can write to the medium can create marker files; only a MAC under the vault key
// over the marker's own name makes one believed, and each one refused is logged once.
TEST_F(TwoDevices, PlantedMarkersAreIgnoredAndLoggedOnce) {
  const std::string victim = a_->capture("text/plain", "victim", kT);
  const std::string other = a_->capture("text/plain", "other", kT + 1);
  ASSERT_EQ(b_->poll().clips.size(), 2u);
  // The cases cover wrong content, a wrong key, a wrong length, and a genuine MAC moved to another
  // marker. The moved ones fail because the MAC covers the full marker name, both clip and suffix.
  const struct {
    const char* what;
    std::string suffix;
    std::string content;
  } cases[] = {
      {"empty", ".del", ""},
      {"garbage", ".del", std::string(32, 'x')},
      {"foreign key", ".del", as_text(marker::seal(key_of(9), victim + ".del"))},
      {"a pin's MAC as a tombstone", ".del", as_text(marker::seal(key_of(1), victim + ".pin"))},
      {"another clip's tombstone", ".del", as_text(marker::seal(key_of(1), other + ".del"))},
      {"one byte short", ".del", as_text(marker::seal(key_of(1), victim + ".del")).substr(1)},
      {"one byte long", ".del", as_text(marker::seal(key_of(1), victim + ".del")) + "x"},
      {"empty pin", ".pin", ""},
      {"pin under a foreign key", ".pin", as_text(marker::seal(key_of(9), victim + ".pin"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string marker_name = victim + c.suffix;
    write_file(clips() / marker_name, c.content);
    b_->errors.clear();
    const PollOutcome out = b_->poll();
    EXPECT_TRUE(out.tombstones.empty());
    EXPECT_TRUE(out.pin_changes.empty());
    ASSERT_EQ(b_->errors.size(), 1u);
    EXPECT_EQ(b_->errors[0], "sync: ignored marker " + marker_name + ": it carries no valid MAC");
    const auto* stored = b_->store()->find(victim);
    EXPECT_TRUE(!stored || (!stored->tombstoned && !stored->pinned));
    // Not read again on every poll, nor logged again.
    b_->backend->gets.clear();
    b_->errors.clear();
    EXPECT_TRUE(b_->poll().tombstones.empty());
    EXPECT_EQ(b_->backend->gets.count(marker_name), 0u);
    EXPECT_TRUE(b_->errors.empty());
    fs::remove(clips() / marker_name);
    // A poll with the marker gone makes the engine drop its verdict. The next case mostly reuses
    // the same name and needs it read and logged afresh.
    b_->poll();
  }
  // A prune never spares a clip for a planted pin.
  write_file(clips() / (victim + ".pin"), "");
  // A has two clips of its own, so a limit of 1 makes the older one, the victim, due. The empty
  // pin does not verify and cannot keep it.
  a_->engine->set_history_limit(1);
  auto pruned = a_->engine->prune_own();
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1u);
  EXPECT_FALSE(fs::exists(clips() / victim));
}

TEST_F(TwoDevices, MarkersWrittenBeforeARekeyStayValid) {
  const std::string name = a_->capture("text/plain", "old", kT);
  const std::string pinned = a_->capture("text/plain", "pinned", kT + 1);
  b_.reset();
  Device b(root(), tmp_ / "b2", kB, /*epoch=*/2);
  // Sealing uses only the current key, but verifying takes the whole key set, so a device at epoch
  // 2 still believes markers made at epochs 0 and 1.
  write_marker(clips(), name + ".del", 0);
  write_marker(clips(), pinned + ".pin", 1);
  const PollOutcome out = b.poll();
  EXPECT_EQ(out.tombstones, std::vector<std::string>{name});
  EXPECT_EQ(out.pin_changes, (std::vector<std::pair<std::string, bool>>{{pinned, true}}));
  EXPECT_TRUE(b.errors.empty());
}

// A planted marker in the way of a real deletion or pin must not stand in for it: the writer
// replaces it, and a device that refused the planted one believes the real one once it checks
// again.
TEST_F(TwoDevices, ARealMarkerReplacesAPlantedOne) {
  const std::string gone = a_->capture("text/plain", "to delete", kT);
  const std::string pin = a_->capture("text/plain", "to pin", kT + 1);
  ASSERT_EQ(b_->poll().clips.size(), 2u);
  write_file(clips() / (gone + ".del"), "");
  write_file(clips() / (pin + ".pin"), "");
  // B now remembers both markers as refused, and will not read them again on the very next poll.
  EXPECT_TRUE(b_->poll().tombstones.empty());

  // write_marker finds the name taken, reads what is there, sees that it does not verify, removes
  // it and puts its own.
  ASSERT_TRUE(a_->engine->delete_clip(gone));
  ASSERT_TRUE(a_->engine->set_pin(pin, true));
  EXPECT_EQ(read_file(clips() / (gone + ".del")), as_text(marker::seal(key_of(1), gone + ".del")));
  EXPECT_EQ(read_file(clips() / (pin + ".pin")), as_text(marker::seal(key_of(1), pin + ".pin")));
  EXPECT_TRUE(a_->poll().tombstones.empty());  // its own, already acted on

  std::vector<std::string> tombstones;
  std::vector<std::pair<std::string, bool>> pins;
  // B's refusal stands for a number of polls, so the real markers may go unnoticed at first. Both
  // were refused in the same poll and come up for a new check together, which is why `pins` from
  // the last round is the one wanted.
  for (std::uint64_t i = 0; i <= kMarkerRecheckPolls && tombstones.empty(); ++i) {
    PollOutcome out = b_->poll();
    tombstones = out.tombstones;
    pins = out.pin_changes;
  }
  EXPECT_EQ(tombstones, std::vector<std::string>{gone});
  EXPECT_EQ(pins, (std::vector<std::pair<std::string, bool>>{{pin, true}}));
  EXPECT_TRUE(b_->store()->find(gone)->tombstoned);
}

TEST_F(TwoDevices, ClearRemoteHistoryLeavesValidTombstonesAndNoPins) {
  const std::string one = a_->capture("text/plain", "one", kT);
  const std::string two = b_->capture("text/plain", "two", kT + 1);
  ASSERT_TRUE(a_->engine->set_pin(one, true));
  write_file(clips() / "notes.txt", "not ours");
  auto cleared = a_->engine->clear_remote_history();
  ASSERT_TRUE(cleared) << cleared.error();
  std::sort(cleared->begin(), cleared->end());  // listing order is the medium's
  EXPECT_EQ(*cleared, (std::vector<std::string>{one, two}));
  for (const std::string& n : {one, two}) {
    EXPECT_FALSE(fs::exists(clips() / n));
    // A seals tombstones for both clips, its own and B's: clearing is not limited to the device
    // that made a clip.
    EXPECT_EQ(read_file(clips() / (n + ".del")), as_text(marker::seal(key_of(1), n + ".del")));
    EXPECT_FALSE(fs::exists(clips() / (n + ".pin")));
  }
  PollOutcome out = b_->poll();
  std::sort(out.tombstones.begin(), out.tombstones.end());
  EXPECT_EQ(out.tombstones, (std::vector<std::string>{one, two}));
  EXPECT_TRUE(b_->errors.empty());
}


}  // namespace
}  // namespace tolvarine_core::engine
