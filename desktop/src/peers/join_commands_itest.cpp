// The joining device's commands against an approver played by the pairing core over loopback:
// the approver dialing the joiner's listener, and the joiner dialing an approver that answers
// its request. The joiner is a whole application state with a private keyring and display; its
// pairing advert goes to a real avahi-daemon in a network namespace of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/strict_json.hpp"
#include "keys/keychain.hpp"
#include "lan/frame.hpp"
#include "lan/socket.hpp"
#include "peers/join_commands.hpp"
#include "peers/pairing_slots.hpp"
#include "settings/dirs.hpp"
#include "support/desktop/app_device.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "vault/vault.hpp"
#include "vault_setup/trusted_devices.hpp"

namespace tolvarine_desktop::peers {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using tolvarine_core::base::Json;
using tolvarine_test::wait_until;

// Sets each byte of the key to the same value. No private half exists for such a key, so it serves
// where a key is only carried, stored and compared, as in the devices list check of the first
// test.
core_pairing::PublicKey filled(std::uint8_t b) {
  core_pairing::PublicKey k{};
  k.fill(b);
  return k;
}

// The name and the id come back as literals in the tests ("Desk" as approverName and in the
// trusted devices, "a1a1a1a1" as the trusted id), and 0xa1 through the base64 of public_key.
// Changing a value here means changing those checks too.
const core_pairing::OwnIdentity kApprover{filled(0xa1), "Desk", "a1a1a1a1"};

// Built anew on each call from the same bytes. The fixture and ApproverPort both derive their
// vault id from it, so key and id match whichever side delivers them.
tolvarine_core::crypto::Key approver_vault_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x3c);
  return tolvarine_core::crypto::Key(bytes);
}

// SetUp builds the joiner, and approve() plays the other device with a registry of its own, so the
// two sides share no pairing state and meet only over the loopback connection.
class LanJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Skipping inside SetUp also skips the test body, so on a machine that cannot make the
    // namespaces the tests count as skipped, and no body runs with joiner_ still null.
    if (!tolvarine_test::NetLab::available(why)) GTEST_SKIP() << why;
    lab_ = std::make_unique<tolvarine_test::NetLab>(1);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    ASSERT_TRUE(lab_->node(0).start_avahi()) << lab_->node(0).error();
    joiner_ = std::make_unique<sync_control::itest::Device>(root_.path(), false);
    // The factory carries its own copy of the bus address, so each responder it makes talks to the
    // daemon of this node. It has to be in the slot before the first command that advertises or
    // browses.
    slots_of(state()).responders = [bus = lab_->node(0).bus_address()] {
      return platform::mdns::Responder::create(bus);
    };
  }

  app::AppState& state() { return joiner_->state(); }
  PairingSlots& slots() { return slots_of(state()); }
  // True while the slot holds an advert object. It reads the joiner's own state under its mutex
  // and does not ask the daemon what it has announced.
  bool advertising() {
    std::lock_guard lock(slots().advert_mu);
    return slots().advert != nullptr;
  }

  // An approver with its own registry dialing the joiner's listener.
  std::future<tolvarine_core::Result<core_pairing::ApproveOutcome>> approve(
      const std::string& code_id, std::uint16_t port) {
    // The approver's call lasts until the joiner has answered it, so it needs a thread of its own
    // while the test thread confirms. A future from std::async waits for its thread when
    // destroyed, so `this` stays valid even if an ASSERT leaves the test early.
    return std::async(std::launch::async, [this, code_id, port] {
      const auto key = approver_vault_key();
      return core_pairing::approve_deliver(approver_, code_id, {"127.0.0.1"}, port, kApprover, 5,
                                           core_pairing::VaultCredentials{vault_id_, key});
    });
  }

  std::string wait_for_offer() {
    std::string id;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns a string. After a timeout the id is empty and the test goes on with it.
    EXPECT_TRUE(wait_until([&] {
      const Json rows = lan_join_pending(state().pairing);
      if (rows.empty()) return false;
      // Takes the first row, which is enough because the tests have one offer pending at a time.
      id = rows[0]["id"].get<std::string>();
      return true;
    }));
    return id;
  }

  // Members are destroyed in reverse order, so joiner_ goes first while lab_ with its daemon, the
  // log capture and both directories still exist. Keep joiner_ declared below them.
  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir root_;
  tolvarine_test::LogCapture log_;
  std::unique_ptr<tolvarine_test::NetLab> lab_;
  std::unique_ptr<sync_control::itest::Device> joiner_;
  core_pairing::Registry approver_;
  std::string vault_id_ = tolvarine_core::vault::vault_id_from_key(approver_vault_key());
};

// Follows the listener path from start to finish. The reported port is 0 before lan_join_start and
// the returned port after it, and the offer appears only once the approver has dialed in.
TEST_F(LanJoin, TheApproverDialsTheListenerAndTheTypedCodeSetsThisDeviceUp) {
  EXPECT_EQ(lan_join_address(state().keys, state().pairing_slots)["port"], 0) << "no listener yet";
  auto port = lan_join_start(state().config, state().keys, state().pairing, state().pairing_slots);
  ASSERT_TRUE(port) << port.error().message;
  EXPECT_TRUE(advertising());
  EXPECT_EQ(lan_join_address(state().keys, state().pairing_slots)["port"], *port);

  auto code = approver_.create_pairing_code();
  ASSERT_TRUE(code);
  const std::string typed(code->code.view());
  auto approved = approve(code->id, *port);
  const std::string offer = wait_for_offer();
  EXPECT_EQ(lan_join_pending(state().pairing)[0]["approverName"], "Desk");

  auto joined = lan_join_confirm(state(), offer, typed, std::nullopt);
  ASSERT_TRUE(joined) << joined.error().message;
  // Collected after the confirm: asked for earlier, get() would wait on an approver that is itself
  // waiting for the code this thread has yet to type.
  auto delivered = approved.get();
  ASSERT_TRUE(delivered) << delivered.error();

  // LAN-only: the managed directory holds a vault that lists this device and the approver, the
  // key is in the keychain, the engine runs, the approver is trusted, and the advert is gone.
  const auto config = state().config.copy();
  const auto managed = settings::lan_only_root(state().paths());
  ASSERT_TRUE(managed);
  EXPECT_EQ(config.sync_mode, settings::SyncMethod::LanOnly);
  EXPECT_EQ(config.sync_root, *managed);
  EXPECT_GT(config.sync_mode_ts, 0u);
  const auto vault = keys::testing::read_vault_file(*managed);
  EXPECT_EQ(vault.vault_id, vault_id_);
  ASSERT_EQ(vault.trusted_devices.size(), 2u);
  // The devices list of this computer shows the other, which it can therefore remove.
  auto listed = vault_setup::list_trusted_devices_v3(state().config, state().keys, state().sync);
  ASSERT_TRUE(listed) << listed.error().message;
  // ASSERT, since the next lines index both rows. The order counts as well: this device comes
  // first and the approver second.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].is_this_device);
  EXPECT_FALSE((*listed)[1].is_this_device);
  EXPECT_EQ((*listed)[1].name, "Desk");
  EXPECT_EQ((*listed)[1].device_pub, tolvarine_core::base::base64_encode(kApprover.public_key));
  auto stored = joiner_->keychain().load(keys::kVaultKeyAccount);
  // Two separate questions: whether the keychain could be read, and whether it held an entry for
  // the account.
  ASSERT_TRUE(stored && *stored);
  // Polled, so the test does not rely on the engine being up at the very moment the confirm
  // returns.
  EXPECT_TRUE(wait_until([&] { return state().sync.running(); }));
  ASSERT_EQ(config.trusted_devices.size(), 1u);
  EXPECT_EQ(config.trusted_devices[0].id, "a1a1a1a1");
  EXPECT_EQ(config.trusted_devices[0].name, "Desk");
  EXPECT_FALSE(advertising());
  // The approver learned the joiner's id during the exchange, and it has to be the one the joiner
  // keeps in its settings.
  EXPECT_EQ(delivered->joiner_mesh_id, config.device_id);
  EXPECT_EQ(log_.count("setup complete (LAN pairing), engine running"), 1u);
}

// A wrong code ends one offer on both sides but neither the listener nor the advert, so the
// approver can dial the same port again without a new start.
TEST_F(LanJoin, AWrongCodeConsumesTheOfferAndKeepsWaitingForTheNextDial) {
  auto port = lan_join_start(state().config, state().keys, state().pairing, state().pairing_slots);
  ASSERT_TRUE(port);
  auto code = approver_.create_pairing_code();
  auto approved = approve(code->id, *port);
  const std::string offer = wait_for_offer();

  auto refused = lan_join_confirm(state(), offer, "0000-0000", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "code_not_accepted");
  EXPECT_TRUE(refused.error().retryable);
  // Compares the whole JSON text, so a reworded message or a renamed field fails here.
  EXPECT_EQ(
      refused.error().to_json().dump(),
      R"({"code":"code_not_accepted","message":"That code was not accepted. Check the code on )"
      R"(the other device and try again.","retryable":true})");
  // The approver sees the failure as a code mismatch. Waiting for it here also ends the first
  // attempt before the second dial begins.
  EXPECT_EQ(approved.get().error().code(), tolvarine_core::Case::PairingCodeMismatch);
  EXPECT_TRUE(lan_join_pending(state().pairing).empty());
  EXPECT_TRUE(advertising());

  // The same code, dialled again, works.
  auto again = approve(code->id, *port);
  // The failed try did not use up the code in the approver's registry, so the same id and the same
  // digits serve again.
  const std::string second = wait_for_offer();
  // Each dial gets an id of its own, so a confirm still holding the old id cannot answer the new
  // offer.
  EXPECT_NE(second, offer);
  auto joined = lan_join_confirm(state(), second, std::string(code->code.view()), std::nullopt);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_TRUE(again.get());
  // An id that names nothing.
  EXPECT_EQ(lan_join_confirm(state(), "nothing", "1234-5678", std::nullopt).error().code,
            "code_not_accepted");
}

// The last argument of lan_join_confirm names the folder to use in place of the managed one that
// the tests with std::nullopt end up in.
TEST_F(LanJoin, AFolderThatAlreadyHoldsThisVaultIsJoinedAsItIs) {
  // The shared folder this device was pointed at, which the other device syncs into, holding
  // the approver's vault.
  struct {
    // A plain copy of the path. The directory still belongs to root_, which the fixture cleans up.
    fs::path p;
    const fs::path& path() const { return p; }
  } shared{root_.path()};
  const auto key = approver_vault_key();
  const auto phone = keys::testing::identity_of(7);
  // Made with the key and the vault id that the approver will deliver, which is what makes it the
  // same vault. The device key inside comes from identity_of(7), not from kApprover.
  auto existing = tolvarine_core::vault::create_v3_with_key(
      key, phone.public_bytes(), "Desk", vault_id_, 1, tolvarine_core::base::system_random());
  ASSERT_TRUE(existing);
  keys::testing::write_vault_file(shared.path(), *existing);
  // The whole file is kept as bytes, so a rewrite that left the devices alone but changed anything
  // else would show too.
  const std::string before = tolvarine_test::read_file(shared.path() / "vault.json");

  auto port = lan_join_start(state().config, state().keys, state().pairing, state().pairing_slots);
  ASSERT_TRUE(port);
  auto code = approver_.create_pairing_code();
  auto approved = approve(code->id, *port);
  const std::string offer = wait_for_offer();
  auto joined =
      lan_join_confirm(state(), offer, std::string(code->code.view()), shared.path().string());
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_TRUE(approved.get());
  EXPECT_EQ(tolvarine_test::read_file(shared.path() / "vault.json"), before)
      << "never written over";
  // The unchanged file alone would not show that the folder was recognised, since a join that
  // ignored it would also leave it untouched. The log line shows which branch ran.
  EXPECT_EQ(log_.count("lan join: the chosen folder already holds this vault; joining it as it is"),
            1u);
}

// One failure on each side of the exchange: before it the offer survives and retryable is true,
// after it the approver is finished and retryable is false.
TEST_F(LanJoin, FailuresSayWhetherRetypingCanHelp) {
  // A folder holding a vault file this version cannot read: refused before anything is
  // exchanged, so the offer is still there.
  tolvarine_test::TempDir odd;
  tolvarine_test::write_file(odd.path() / "vault.json", "{\"v\":99}");
  auto port = lan_join_start(state().config, state().keys, state().pairing, state().pairing_slots);
  ASSERT_TRUE(port);
  auto code = approver_.create_pairing_code();
  auto approved = approve(code->id, *port);
  const std::string offer = wait_for_offer();
  auto early =
      lan_join_confirm(state(), offer, std::string(code->code.view()), odd.path().string());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, "setup_failed");
  EXPECT_TRUE(early.error().retryable);
  // The first dial is still open and its offer still listed, which is why the second confirm below
  // can use the same id and the same code.
  EXPECT_EQ(lan_join_pending(state().pairing).size(), 1u);

  // The settings cannot be saved after the vault arrived: paired, and retyping cannot help.
  tolvarine_core::base::WriteFaults faults;
  // Set only now, after the refused confirm, so that the fault meets the save that follows the
  // delivery.
  faults.fail_at_step = 1;
  state().set_config_faults(faults);
  auto late = lan_join_confirm(state(), offer, std::string(code->code.view()), std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "save_failed_after_pairing");
  EXPECT_FALSE(late.error().retryable);
  // rfind with position 0 can match only at the start, so this tests a prefix. The reason that
  // follows it comes from the failed write and is left open.
  EXPECT_EQ(late.error().message.rfind(
                "The devices connected, but Tolvarine could not save its settings: ", 0),
            0u)
      << late.error().message;
  // The approver's side ended in success although the joiner reports an error. Its part is over,
  // so typing the code again would find nobody to answer.
  EXPECT_TRUE(approved.get()) << "the approver delivered";
  EXPECT_FALSE(advertising());
}

// An empty id ends the joining as a whole rather than one offer. The test starts the listener and
// the discovery first, so that each of the three has something to stop.
TEST_F(LanJoin, RejectWithNoIdStopsListenerAdvertAndDiscovery) {
  auto port = lan_join_start(state().config, state().keys, state().pairing, state().pairing_slots);
  ASSERT_TRUE(port);
  ASSERT_TRUE(lan_join_found(state().config, state().clock(), state().pairing_slots));
  {
    // The block releases the mutex before the reject below, which has to empty this same slot.
    std::lock_guard lock(slots().setup_browser_mu);
    EXPECT_TRUE(slots().setup_browser != nullptr);
  }
  lan_join_reject(state().pairing, state().pairing_slots, "");
  EXPECT_FALSE(advertising());
  {
    std::lock_guard lock(slots().setup_browser_mu);
    EXPECT_TRUE(slots().setup_browser == nullptr);
  }
  // A connect that fails shows that the port is closed. It is tried repeatedly because the
  // listener may close a little after the reject has returned.
  EXPECT_TRUE(wait_until([&] {
    return !tolvarine_core::lan::TcpStream::connect(
        tolvarine_core::lan::SocketAddr::loopback_v4(*port), milliseconds{1000});
  }));
  // Discovery starts again on the next look.
  ASSERT_TRUE(lan_join_found(state().config, state().clock(), state().pairing_slots));
}

// ---- dialing an approver ----

// The approver's LAN port: it reads the request and answers it with the core's accept.
class ApproverPort {
 public:
  // Valid as soon as the object exists, since the socket is bound while the members are
  // initialised and not in answer().
  std::uint16_t port() const { return port_; }
  std::future<tolvarine_core::Result<core_pairing::PairingOutcome>> answer(
      core_pairing::Registry& registry, const std::string& code_id) {
    // Serves one connection. The thread uses this object and the registry by reference, so both
    // must outlive the future; declared after them, the future is destroyed first and waits for
    // the thread.
    return std::async(
        std::launch::async,
        [this, &registry, code_id]() -> tolvarine_core::Result<core_pairing::PairingOutcome> {
          // Assigns to the member, so the stream is not destroyed when the lambda returns. Each
          // TVR_TRY leaves the lambda with the error, which the test then finds in the future.
          TVR_TRY(conn_, listener_.accept());
          // Set before the first read, so a joiner that connects and stays silent ends in an error
          // and not in a thread that hangs.
          TVR_TRY_VOID(conn_.set_read_timeout(milliseconds{120'000}));
          TVR_TRY_VOID(conn_.set_write_timeout(milliseconds{5'000}));
          TVR_TRY(const auto frame,
                  tolvarine_core::lan::read_frame_within(conn_, tolvarine_core::lan::kPreAuthCap));
          // Parses a view into the frame's own bytes without copying them, so `frame` has to stay
          // alive during the call.
          TVR_TRY(const auto request,
                  tolvarine_core::lan::PairRequest::parse(
                      std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())));
          // Written on the answering thread without a lock. The test may call request() only after
          // get() on the future, which orders this write before the read.
          request_ = request;
          const core_pairing::ApproverContext context{code_id, kApprover, vault_id_,
                                                      approver_vault_key()};
          return core_pairing::approver_accept_watched(registry, conn_, request, context, {});
        });
  }
  const tolvarine_core::lan::PairRequest& request() const { return request_; }

 private:
  tolvarine_core::lan::TcpListener listener_ = std::move(
      *tolvarine_core::lan::TcpListener::bind(tolvarine_core::lan::SocketAddr::loopback_v4(0)));
  // Port 0 in the bind lets the system pick a free port, and this reads back which one it was. It
  // needs listener_ initialised first, so the two must keep their order.
  std::uint16_t port_ = listener_.local_addr()->port();
  tolvarine_core::lan::TcpStream conn_{-1};
  tolvarine_core::lan::PairRequest request_;
  std::string vault_id_ = tolvarine_core::vault::vault_id_from_key(approver_vault_key());
};

// The other direction: no listener is started on the joiner, and the id returned by the dial takes
// the place of the offer id in the confirm. The blanks around the address check that it is
// trimmed.
TEST_F(LanJoin, DialingAnApproverByItsAddressAndConfirmingWithTheDialId) {
  ApproverPort approver_port;
  auto code = approver_.create_pairing_code();
  ASSERT_TRUE(code);
  // The socket is already bound and listening, so it does not matter whether the thread reaches
  // accept() before or after the dial: the connection waits in the queue.
  auto answered = approver_port.answer(approver_, code->id);
  auto dial =
      lan_join_dial_address(state().config, state().keys, state().clock(), state().pairing_slots,
                            "  127.0.0.1:" + std::to_string(approver_port.port()) + " ");
  ASSERT_TRUE(dial) << dial.error().message;
  EXPECT_EQ(dial->rfind("dial-", 0), 0u);

  auto joined = lan_join_confirm(state(), *dial, std::string(code->code.view()), std::nullopt);
  ASSERT_TRUE(joined) << joined.error().message;
  auto outcome = answered.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(approver_port.request().pv, 6u);
  EXPECT_EQ(approver_port.request().joiner_mesh_id, state().config.copy().device_id);
  EXPECT_EQ(outcome->joiner_mesh_id, state().config.copy().device_id);
  EXPECT_EQ(log_.count("pair: dialing the other computer at 127.0.0.1:" +
                       std::to_string(approver_port.port())),
            1u);
  EXPECT_EQ(log_.count("pair: request accepted by the other computer"), 1u);
}

// The join screen asks for the found list every 1.5 s: without an mDNS daemon each ask fails
// alike, and only the first of a run is left for the router to log and record.
TEST_F(LanJoin, AFoundListThatCannotBrowseIsToldOncePerRun) {
  // Switches the factory between failing and making a real responder. The factory reads it on each
  // call, so a change takes effect at the next one.
  std::atomic<bool> daemon{false};
  slots().responders = [&daemon, bus = lab_->node(0).bus_address()]()
      -> tolvarine_core::Result<std::shared_ptr<platform::mdns::Responder>> {
    if (!daemon) {
      return tolvarine_core::fail(tolvarine_core::Case::Platform,
                                  "mDNS is not available: Daemon not running");
    }
    return platform::mdns::Responder::create(bus);
  };
  // Asks three times and notes for each failure whether it is still to be told. {true, false,
  // false} means that the first error came back unrecorded and the two repeats already marked as
  // recorded.
  const auto told = [&] {
    std::vector<bool> out;
    for (int i = 0; i < 3; ++i) {
      const auto found = lan_join_found(state().config, state().clock(), state().pairing_slots);
      // A look that succeeds adds nothing to the vector, so the comparison with three entries
      // fails as well.
      EXPECT_FALSE(found);
      if (!found) {
        EXPECT_EQ(found.error().context, "lan_setup_browse");
        EXPECT_EQ(found.error().message.rfind("mDNS is not available", 0), 0u)
            << found.error().message;
        out.push_back(!found.error().recorded);
      }
    }
    return out;
  };
  EXPECT_EQ(told(), (std::vector<bool>{true, false, false}));

  // Once it worked, a new run is told again.
  daemon = true;
  // This success ends the first run of failures. Without it the errors below would be repeats, and
  // the first of them would not be told.
  ASSERT_TRUE(lan_join_found(state().config, state().clock(), state().pairing_slots));
  { const auto browser = std::exchange(slots().setup_browser, nullptr); }
  // The slot was emptied just above, so the next look has to open a browser again and meets the
  // failing factory.
  daemon = false;
  EXPECT_EQ(told(), (std::vector<bool>{true, false, false}));
}

TEST_F(LanJoin, ADialNeedsAnAddressItCanDial) {
  struct Row {
    std::vector<std::string> hosts;
    std::uint16_t port;
  };
  // Three ways to have nothing to dial, with one answer: hosts that are names and not addresses, a
  // good address with port 0, and no host at all.
  for (const Row& row : {Row{{"desk.local", "printer"}, 41952}, Row{{"10.0.0.7"}, 0}, Row{{}, 5}}) {
    const auto refused = lan_join_dial(state().config, state().keys, state().clock(),
                                       state().pairing_slots, row.hosts, row.port, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "That device has no address this computer can dial.");
    EXPECT_EQ(refused.error().context, "lan_join_dial_cmd");
  }
  struct Typed {
    const char* text;
    const char* message;
  };
  for (const Typed& t : {Typed{"   ", "Type the address shown on the other computer."},
                         Typed{"fd00::20",
                               "That is not an address and port, like "
                               "192.168.1.20:51000."},
                         Typed{"192.168.1.20:0",
                               "That is not an address and port, like "
                               "192.168.1.20:51000."},
                         Typed{"desk.local:51000",
                               "That is not an address and port, like "
                               "192.168.1.20:51000."}}) {
    const auto refused = lan_join_dial_address(state().config, state().keys, state().clock(),
                                               state().pairing_slots, t.text);
    ASSERT_FALSE(refused) << t.text;
    EXPECT_EQ(refused.error().message, t.message);
    EXPECT_EQ(refused.error().context, "lan_join_dial_address_cmd");
  }
  // An address typed without a port is the approver's usual LAN sync port, as a peer typed in
  // the settings is.
  for (const auto& [typed, dialled] :
       {std::pair{"127.0.0.1", "127.0.0.1:41952"}, std::pair{" [::1] ", "::1:41952"}}) {
    const auto dial = lan_join_dial_address(state().config, state().keys, state().clock(),
                                            state().pairing_slots, typed);
    ASSERT_TRUE(dial) << typed << ": " << dial.error().message;
    EXPECT_EQ(log_.count(std::string("pair: dialing the other computer at ") + dialled), 1u)
        << typed;
  }
  // A name from the network is cleaned before it is logged.
  const auto dialled =
      lan_join_dial(state().config, state().keys, state().clock(), state().pairing_slots,
                    {"127.0.0.1"}, 9, std::string("Evil\nerror: x"));
  // The test puts nobody on port 9, so success here means that the dial was begun, not that
  // someone answered.
  ASSERT_TRUE(dialled);
  // The newline is dropped and not replaced, so "Evil" and "error: x" run together and the entry
  // stays on one line.
  EXPECT_EQ(log_.count("pair: dialing Evilerror: x at 127.0.0.1:9"), 1u);
}

}  // namespace
}  // namespace tolvarine_desktop::peers
