// Files between two devices of one vault, each a real mesh on loopback with the service over
// it: a send over the mesh with its progress on both sides, the shared-folder fallback when the
// target is away, and every way a send is refused before or after the mesh had its say.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filesend/chunks.hpp"
#include "lan_files/lan_files_test_support.hpp"
#include "lan_files/limits.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/mesh_devices.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::lan_files {
namespace {

namespace fs = std::filesystem;
namespace core_testing = tolvarine_core::mesh::testing;
using testing::entries_of;
using testing::pattern;
using tolvarine_core::ErrorKind;
using tolvarine_core::base::Json;
using tolvarine_core::mesh::MeshHandle;

// Ids here are eight lowercase hex digits. The refusal table below relies on that: "0000000B" and
// the five-character "0000b" are both turned down as invalid.
const std::string kA = "0000000a";
const std::string kB = "0000000b";

// B's receive reports, as its desktop turns them into page events.
class ReceiveEvents final : public core_testing::ForwardingHooks {
 public:
  using ForwardingHooks::ForwardingHooks;
  // The event is converted before it is moved on, because the forward gives it away. The inner
  // block ends the lock first, so the next hooks run without mu_ held and may take their time or
  // call events().
  void on_file_progress(tolvarine_core::mesh::IncomingFileProgress event) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back(lan_file_progress_event(event));
    }
    ForwardingHooks::on_file_progress(std::move(event));
  }
  // Returns a copy made under the lock, so a test can walk the list while a mesh thread is still
  // adding to it.
  std::vector<LanFileProgressEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LanFileProgressEvent> events_;
};

// A port nothing listens on: every connection to it is refused at once.
std::uint16_t closed_port() {
  // Binding to port 0 lets the system pick a free port. The number is read before the listener
  // goes out of scope, and its destruction at the return is what closes the port again.
  auto listener =
      tolvarine_core::lan::TcpListener::bind(tolvarine_core::lan::SocketAddr::loopback_v4(0));
  EXPECT_TRUE(listener);
  return listener->local_addr()->port();
}

// Creates missing parent folders, so a test can name a path such as out/clip.mp4 in a fresh
// directory without preparing it.
fs::path file_of(const fs::path& at, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(at.parent_path());
  tolvarine_test::write_file(at, std::string(bytes.begin(), bytes.end()));
  return at;
}

// A file of `size` zero bytes that takes no disk.
fs::path sparse_file(const fs::path& at, std::uint64_t size) {
  // The file has to exist before resize_file can extend it, and the added range reads as zeros.
  // Starting from empty also lets rows and blocks reuse one path with a different size.
  file_of(at, {});
  fs::resize_file(at, size);
  return at;
}

// How the two devices stand when a send starts.
struct SendSetup {
  // The defaults describe a send that can go over the mesh, so a test changes just the field it is
  // about. With b_running false there is no B to introduce or to announce a version, and b_known
  // and b_version have no effect.
  bool b_running = true;
  bool b_known = true;          // A has B's address
  std::uint32_t b_version = 0;  // what B announces; 0: the current version
  bool a_sync_folder = true;
  bool a_has_key = true;
};

class DirectedSends : public ::testing::Test {
 protected:
  void start() { start(SendSetup{}); }
  // May run several times in one test. The services are dropped before the devices because their
  // mesh callbacks read a_ and b_. The directory and the log capture are not reset, so files,
  // settings homes and outbox entries from an earlier start are still there after the next one.
  void start(const SendSetup& setup) {
    desk_.reset();
    laptop_.reset();
    b_.reset();
    b_events_.reset();
    a_ = core_testing::start_device(kA, {kB}, core_testing::quiet);
    a_->hooks->set_vault_key(testing::vault_key());
    if (setup.b_running) {
      core_testing::DeviceOptions options;
      // Puts ReceiveEvents ahead of the device's own recording hooks and keeps a second reference
      // to it, which is how the tests read B's reports. Until a B has been started b_events_ is
      // null.
      options.front = [this](std::shared_ptr<core_testing::RecordingHooks> to) {
        b_events_ = std::make_shared<ReceiveEvents>(std::move(to));
        return b_events_;
      };
      b_ = core_testing::start_device(
          kB, {kA},
          [&](tolvarine_core::mesh::MeshConfig& c) {
            core_testing::quiet(c);
            if (setup.b_version != 0) c.handshake.announce_version = setup.b_version;
          },
          options);
      b_->hooks->set_vault_key(testing::vault_key());
      // B's spools get a directory of their own, so a test can look there afterwards for a spool
      // file that should have been deleted.
      b_->hooks->set_spool_dir(dir_ / "spool-b");
      if (setup.b_known) core_testing::introduce(*a_, *b_);
    }
    testing::ServiceOptions a;
    a.device_id = kA;
    a.device_name = "Desk";
    // The same path is given to B below. One directory seen by both services stands in for a
    // folder that a sync tool would keep equal on two machines.
    if (setup.a_sync_folder) a.sync_root = dir_ / "sync";
    // The callback reads a_ when it is called instead of capturing a handle, so the service asks
    // for the mesh of the device that stands at that moment. B's callback does the same and
    // answers nullopt when B is not running.
    a.mesh = [this]() -> std::optional<MeshHandle> { return a_->mesh; };
    a.clock = &frozen_;
    a.with_key = setup.a_has_key;
    desk_ = std::make_unique<testing::ServiceDevice>(dir_ / "home-a", a);
    testing::ServiceOptions b;
    b.device_id = kB;
    b.device_name = "Laptop";
    b.sync_root = dir_ / "sync";
    b.save_dir = dir_ / "Downloads";
    b.mesh = [this]() -> std::optional<MeshHandle> {
      if (!b_) return std::nullopt;
      return b_->mesh;
    };
    laptop_ = std::make_unique<testing::ServiceDevice>(dir_ / "home-b", b);
  }

  // Polls B until `n` files wait there.
  std::vector<IncomingLanFileRow> poll_until(std::size_t n) {
    // On a timeout this records a failure but still returns the rows of the last poll. Callers
    // therefore check the size themselves before they index into the result.
    std::vector<IncomingLanFileRow> rows;
    EXPECT_TRUE(tolvarine_test::wait_until([&] {
      rows = laptop_->service.poll_incoming_lan_files();
      return rows.size() == n;
    })) << rows.size()
        << " waiting";
    return rows;
  }
  std::vector<std::string> outbox_for_b() const {
    std::vector<std::string> out;
    // entries_of swallows the error of a directory that does not exist, so an outbox nobody has
    // written to yet counts as empty.
    for (const auto& p : entries_of(dir_ / "sync/outbox" / kB)) out.push_back(p.filename());
    return out;
  }
  void TearDown() override {
    // Device logs are printed for a failed test only. Either pointer can be null here: B may not
    // run in the last setup, and a test may fail before its first start.
    if (!HasFailure()) return;
    for (const core_testing::Device* d : {a_.get(), b_.get()}) {
      if (d != nullptr) std::printf("%s", core_testing::logs_of(*d).c_str());
    }
  }

  // Declaration order matters, since members are destroyed in reverse. The services go first, then
  // the devices whose meshes they call, then the clock that A's service holds by pointer, and the
  // temporary directory after all that use it.
  tolvarine_test::LogCapture log_;
  tolvarine_test::TempDir dir_;
  tolvarine_test::FakeClock frozen_;  // A's progress throttle: no interval ever passes
  std::unique_ptr<core_testing::Device> a_;
  std::unique_ptr<core_testing::Device> b_;
  std::shared_ptr<ReceiveEvents> b_events_;
  std::unique_ptr<testing::ServiceDevice> desk_;
  std::unique_ptr<testing::ServiceDevice> laptop_;
};

TEST_F(DirectedSends, AFileFromAPathArrivesWithItsProgressAndIsSavedBesideTheOneThere) {
  start();
  constexpr std::uint64_t kSize = 30 * kMiB;
  const auto bytes = pattern(kSize);
  const fs::path path = file_of(dir_ / "out/clip.mp4", bytes);
  // Occupies the name the incoming file would take, which forces the save to choose "clip (1).mp4"
  // and lets the end of the test show that the old content survived.
  file_of(dir_ / "Downloads/clip.mp4", {'o', 'l', 'd'});

  const auto sent = desk_->service.send_file_path_to_device(kB, path, "p1");
  ASSERT_TRUE(sent) << sent.error().message;
  // The peak of one shows the link window was held during the send. The current count of zero
  // shows it was given back by the time the call returned.
  EXPECT_EQ(desk_->most_window_holders.load(), 1);
  EXPECT_EQ(desk_->window_holders.load(), 0);

  // Thirty chunks reported, two shown: the throttle's clock never moves, and the end always
  // shows.
  const auto shown = desk_->events.payloads();
  ASSERT_EQ(shown.size(), 2u);
  for (const Json& e : shown) {
    EXPECT_EQ(e["direction"], "send");
    EXPECT_EQ(e["id"], "p1");
    EXPECT_EQ(e["kind"], "progress");
    EXPECT_EQ(e["total"], kSize);
  }
  EXPECT_LT(shown[0]["done"].get<std::uint64_t>(), kSize);
  EXPECT_EQ(shown[1]["done"], kSize);

  const auto rows = poll_until(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "clip.mp4");
  // A send from a path carries no type from the caller, so the expected one is what the file name
  // suggests.
  EXPECT_EQ(rows[0].mime, tolvarine_core::filesend::guess_mime("clip.mp4"));
  EXPECT_EQ(rows[0].size, kSize);
  EXPECT_EQ(rows[0].from_name, "Desk");

  const auto heard = b_events_->events();
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard.front(), (LanFileProgressEvent{"receive", rows[0].transfer_id, "start",
                                                 "clip.mp4", "Desk", 0, kSize, ""}));
  // How many progress reports B gets is left open. The loop checks that they belong to this
  // transfer and never go backwards, with equal neighbours allowed, and the lines after it check
  // that the last one reaches the full size.
  std::uint64_t done = 0;
  for (std::size_t i = 1; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].kind, "progress");
    EXPECT_EQ(heard[i].id, rows[0].transfer_id);
    EXPECT_GE(heard[i].done, done);
    done = heard[i].done;
  }
  EXPECT_EQ(heard.back().done, kSize);
  EXPECT_EQ(heard.back().total, kSize);

  const auto saved = laptop_->service.save_incoming_lan_file(rows[0].transfer_id);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, (dir_ / "Downloads/clip (1).mp4").string());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 30 MiB strings. The "old"
  // check below is short enough for EXPECT_EQ.
  EXPECT_TRUE(tolvarine_test::read_file(*saved) == std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(tolvarine_test::read_file(dir_ / "Downloads/clip.mp4"), "old");
  EXPECT_EQ(entries_of(dir_ / "Downloads").size(), 2u) << "a temporary file was left";
  // Saving has to take the sealed spool with it. Other entries in the directory are allowed; just
  // names that count as spool files are a failure.
  for (const auto& p : entries_of(dir_ / "spool-b")) {
    EXPECT_FALSE(tolvarine_core::filesend::is_spool_file_name(p.filename().string())) << p;
  }
  EXPECT_TRUE(laptop_->service.poll_incoming_lan_files().empty());
}

// The stash full, a file from the mesh is refused by the poll: said in the log and to the
// pages, and its spool goes with it.
TEST_F(DirectedSends, AFileTheStashHasNoRoomForIsRefusedAndItsSpoolDeleted) {
  start();
  // Fills the stash by count, not by size: 32 offers with distinct ids m0 to m31, each claiming
  // one byte. They are admitted directly, so no transfer is needed for them.
  for (int i = 0; i < 32; ++i) {
    laptop_->service.stash().admit(incoming_of(
        testing::memory_offer_claiming("m" + std::to_string(i), 1), IncomingLanFileSource::Mesh));
  }
  const auto sent = desk_->service.send_file_path_to_device(
      kB, file_of(dir_ / "out/late.txt", pattern(3'000)), std::nullopt);
  // The sender still sees success. The mesh delivered the file, and the refusal comes later, when
  // B polls and tries to admit it.
  ASSERT_TRUE(sent) << sent.error().message;

  std::vector<Json> told;
  ASSERT_TRUE(tolvarine_test::wait_until([&] {
    // Polling is what triggers the refusal, so it has to happen inside the wait. Each round must
    // list the same 32 offers, which shows that the late file neither gets in nor pushes another
    // out.
    EXPECT_EQ(laptop_->service.poll_incoming_lan_files().size(), 32u);
    told = laptop_->events.payloads();
    return !told.empty();
  }));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["kind"], "error");
  EXPECT_EQ(told[0]["message"], "too many pending offers");
  const auto heard = b_events_->events();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(told[0]["id"], heard.front().id);  // the transfer that started
  EXPECT_EQ(log_.count("lan file-send: incoming offer refused (3000 bytes): too many pending "
                       "offers"),
            1u);
  for (const auto& p : entries_of(dir_ / "spool-b")) {
    EXPECT_FALSE(tolvarine_core::filesend::is_spool_file_name(p.filename().string())) << p;
  }
}

TEST_F(DirectedSends, ADeviceThatIsAwayGetsTheFileThroughTheSyncFolder) {
  SendSetup away;
  // Both devices run, but A was never given B's address, so A has a working mesh and no way to
  // reach B over it.
  away.b_known = false;
  start(away);
  constexpr std::uint64_t kSize = 10 * kMiB;
  const auto bytes = pattern(kSize);
  const fs::path path = file_of(dir_ / "out/notes.bin", bytes);

  const auto sent = desk_->service.send_file_path_to_device(kB, path, "p2");
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_TRUE(desk_->events.payloads().empty()) << "a folder offer has no progress";
  EXPECT_EQ(desk_->window_holders.load(), 0);
  ASSERT_EQ(outbox_for_b().size(), 1u);

  const auto rows = poll_until(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "notes.bin");
  EXPECT_EQ(rows[0].size, kSize);
  EXPECT_EQ(rows[0].from_name, "Desk");
  // The offer still lies in the outbox after the first poll. An equal second answer shows that it
  // is recognised and not listed twice, under the same transfer id.
  EXPECT_EQ(laptop_->service.poll_incoming_lan_files(), rows);

  const auto saved = laptop_->service.save_incoming_lan_file(rows[0].transfer_id);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, (dir_ / "Downloads/notes.bin").string());
  EXPECT_TRUE(tolvarine_test::read_file(*saved) == std::string(bytes.begin(), bytes.end()));
  // After the save the outbox still has one entry, now with a name ending in ".tvrfile.del", and
  // the poll below no longer lists it as a file that waits.
  const auto left = outbox_for_b();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".tvrfile.del")) << left[0];
  EXPECT_TRUE(laptop_->service.poll_incoming_lan_files().empty());
}

TEST_F(DirectedSends, ASendThatCannotGoIsRefusedInTheUsersWords) {
  using Send = std::function<command::CmdResult<void>(LanFilesService&, const fs::path& dir)>;
  // The file is made when the send runs, not when the table is built, so each row creates its own
  // after start. The progress id "p" is given so that the later check for no events means
  // something: a refused send stays silent even when progress was asked for.
  const auto path_send = [](std::string target, std::function<fs::path(const fs::path&)> make) {
    return Send([target, make](LanFilesService& s, const fs::path& dir) {
      return s.send_file_path_to_device(target, make(dir), std::string("p"));
    });
  };
  const auto sparse = [](std::uint64_t size) {
    return [size](const fs::path& dir) { return sparse_file(dir / "out/big.bin", size); };
  };
  const auto bytes_send = [](std::string target, std::uint64_t size) {
    // The buffer is allocated only when its row runs, so the row just over 50 MiB costs no memory
    // while the others are tested.
    return Send([target, size](LanFilesService& s, const fs::path&) {
      return s.send_file_to_device(target, std::vector<std::uint8_t>(size, 7), "a.bin",
                                   "application/octet-stream");
    });
  };
  SendSetup away;
  away.b_known = false;
  SendSetup away_no_folder = away;
  away_no_folder.a_sync_folder = false;
  SendSetup older;
  older.b_version = 8;
  SendSetup no_key;
  no_key.a_has_key = false;

  // Kind and context are compared as well as the sentence, because equal sentences can differ
  // there. The missing sync folder is Internal under "command" for a path, but Storage under
  // "send_file_to_device" for bytes.
  struct Row {
    const char* what;
    SendSetup setup;
    Send send;
    ErrorKind kind;
    std::string context;
    std::string message;
  };
  // Some rows carry two faults to pin the order of checks. A folder sent to a bad id is refused as
  // a folder, so the path is judged first. A file of exactly 2 GiB passes the size check and then
  // fails on its id, which shows the limit is inclusive without sending 2 GiB.
  const Row rows[] = {
      // Before the id is looked at.
      {"a folder given as the file",
       {},
       path_send("0000000B", [](const fs::path& dir) { return dir; }),
       ErrorKind::Validation,
       "send_file_path_to_device",
       "Folders cannot be sent; pick a file instead."},
      {"2 GiB and one byte",
       {},
       path_send(kB, sparse(kDirectSendMax + 1)),
       ErrorKind::Validation,
       "send_file_path_to_device",
       direct_send_too_large_message(kDirectSendMax + 1)},
      {"2 GiB exactly, to an id in capitals",
       {},
       path_send("0000000B", sparse(kDirectSendMax)),
       ErrorKind::Internal,
       "command",
       "Invalid device id."},
      {"a file of bytes to an id too short",
       {},
       bytes_send("0000b", 3),
       ErrorKind::Internal,
       "command",
       "Invalid device id."},
      {"an older device and 50 MiB + 1", older, path_send(kB, sparse(kSmallFileMax + 1)),
       ErrorKind::Validation, "send_file_path_to_device",
       lan_directed_too_large_message(kSmallFileMax + 1, kSmallFileMax)},
      {"away, and 50 MiB + 1", away, path_send(kB, sparse(kSmallFileMax + 1)),
       ErrorKind::Validation, "send_file_path_to_device",
       folder_fallback_too_large_message(kSmallFileMax + 1)},
      {"away without a sync folder, from a path", away_no_folder, path_send(kB, sparse(3)),
       ErrorKind::Internal, "command",
       "Recipient is not on the LAN and no sync folder is configured."},
      {"away without a sync folder, as bytes", away_no_folder, bytes_send(kB, 3),
       ErrorKind::Storage, "send_file_to_device",
       "Recipient is not on the LAN and no sync folder is configured."},
      {"bytes over 50 MiB",
       {},
       bytes_send(kB, kSmallFileMax + 1),
       ErrorKind::Validation,
       "send_file_to_device",
       "payload of 52428801 bytes exceeds the configured cap of 52428800 bytes"},
      {"no sync running", no_key, path_send(kB, sparse(3)), ErrorKind::Internal, "command",
       "no sync session"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Fresh devices and services for each row, over the same directory. An outbox entry left by
    // one refused send would therefore also fail the rows after it.
    start(r.setup);
    const auto sent = r.send(desk_->service, dir_.path());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, r.kind);
    EXPECT_EQ(sent.error().context, r.context);
    EXPECT_EQ(sent.error().message, r.message);
    // A refusal must not leave the link window held, wherever in the send it happened.
    EXPECT_EQ(desk_->window_holders.load(), 0);
    EXPECT_TRUE(outbox_for_b().empty());
    EXPECT_TRUE(laptop_->service.poll_incoming_lan_files().empty());
    EXPECT_TRUE(desk_->events.payloads().empty());
  }
  // A path that is not there: the system's words, classed as storage.
  start();
  const auto missing = desk_->service.send_file_path_to_device(kB, dir_ / "gone.txt", {});
  ASSERT_FALSE(missing);
  // The message is not compared, since its text comes from the operating system.
  EXPECT_EQ(missing.error().kind, ErrorKind::Storage);
  EXPECT_EQ(missing.error().context, "send_file_path_to_device");
}

TEST_F(DirectedSends, SendsAtTheirLimitsGoThrough) {
  {
    SCOPED_TRACE("an older device takes a small file whole; no progress id, no events");
    SendSetup older;
    older.b_version = 8;
    start(older);
    const auto sent = desk_->service.send_file_path_to_device(
        kB, file_of(dir_ / "out/small.txt", pattern(3'000)), std::nullopt);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_TRUE(desk_->events.payloads().empty());
    EXPECT_EQ(poll_until(1).at(0).size, 3'000u);
  }
  {
    SCOPED_TRACE("away: the most a folder offer holds beside the name, and a byte more");
    SendSetup away;
    away.b_known = false;
    start(away);
    // The offer frames the name (9 bytes) with a 4-byte length before the file.
    constexpr std::uint64_t kFits = kSmallFileMax - 4 - 9;
    // The limit covers the framed offer, not the bare file: 52,428,800 - 4 - 9 = 52,428,787 bytes
    // fit. One more is refused although the file itself is still under kSmallFileMax. The 9 is the
    // length of "fifty.bin", so renaming the file means changing kFits.
    const auto sent = desk_->service.send_file_path_to_device(
        kB, sparse_file(dir_ / "out/fifty.bin", kFits), std::nullopt);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(outbox_for_b().size(), 1u);
    const auto over = desk_->service.send_file_path_to_device(
        kB, sparse_file(dir_ / "out/fifty.bin", kFits + 1), std::nullopt);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::Validation);
    EXPECT_EQ(over.error().message, folder_fallback_too_large_message(kFits + 1));
    EXPECT_EQ(outbox_for_b().size(), 1u);
  }
  {
    SCOPED_TRACE("known but answering nowhere: bytes go through the folder too");
    SendSetup unknown;
    unknown.b_running = false;
    start(unknown);
    // Here A does have an address for B, but connecting to it is refused. That is a different road
    // to the folder than having no address at all, and it has to end the same way.
    a_->mesh->add_peer(kB, "Laptop", {core_testing::loopback()}, closed_port());
    const auto sent =
        desk_->service.send_file_to_device(kB, pattern(40), "hello.txt", "text/plain");
    ASSERT_TRUE(sent) << sent.error().message;
    // Two, because fifty.bin from the block above is still in the shared directory beside the new
    // hello.txt.
    EXPECT_EQ(outbox_for_b().size(), 2u);
    const auto rows = laptop_->service.poll_incoming_lan_files();
    ASSERT_EQ(rows.size(), 2u);
    // Directory listings come in no fixed order, so the row is looked up by name and not by
    // position.
    const auto hello = std::find_if(rows.begin(), rows.end(), [](const IncomingLanFileRow& r) {
      return r.name == "hello.txt";
    });
    ASSERT_NE(hello, rows.end());
    EXPECT_EQ(hello->mime, "text/plain");
    EXPECT_EQ(hello->size, 40u);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::lan_files
