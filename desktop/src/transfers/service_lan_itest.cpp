// The transfers service of two devices on one LAN, each in a network namespace of its own with
// its own avahi-daemon, and the stand-in service on a third host of that LAN over HTTPS: a send
// finds the receiver by mDNS and moves the file over the LAN rung, and the same send under a
// relay-only privacy mode goes through the relay although the receiver could be found.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/natlab.hpp"
#include "support/netns.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "transfers/service_itest_support.hpp"

namespace tolvarine_desktop::transfers {
namespace {

using testing::Device;
using testing::DeviceNet;
using testing::pattern;
using tolvarine_core::Result;
using tolvarine_test::NatLab;
using tolvarine_test::NetLab;
using namespace std::chrono_literals;

// The rung's own limits would decide the rung on a slow machine; the test waits for a state.
constexpr std::chrono::milliseconds kHeard = 45s;

// `f` on a thread of its own inside `node`, so that its sockets, and the threads it starts,
// live there; none when the thread could not enter.
template <class F>
auto on(const NetLab::Node& node, F f) -> std::future<std::optional<decltype(f())>> {
  return std::async(std::launch::async,
                    [netns = node.netns(), f = std::move(f)]() -> std::optional<decltype(f())> {
                      if (!NatLab::enter(netns)) return std::nullopt;
                      return f();
                    });
}

class ServiceOnOneLan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!NetLab::available(why)) GTEST_SKIP() << why;
    for (const char* tool : {"avahi-daemon", "dbus-daemon", "openssl"}) {
      if (!tolvarine_test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    lab_ = std::make_unique<NetLab>(3);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    for (std::size_t i : {kAnn, kBen}) {
      ASSERT_TRUE(lab_->node(i).start_avahi()) << lab_->node(i).error();
    }
    const std::string host = lab_->node(kService).ip();
    ASSERT_NO_FATAL_FAILURE(tolvarine_test::make_test_ca(certs_.path(), host, ca_));
    std::string failed;
    auto started = on(lab_->node(kService), [&] {
      try {
        tolvarine_test::StandinOptions options;
        options.tls_cert_pem = ca_.cert.string();
        options.tls_key_pem = ca_.key.string();
        options.host = host;
        svc_ = std::make_unique<tolvarine_test::AccountStandin>(options);
      } catch (const std::exception& e) {
        failed = e.what();
      }
      return true;
    });
    ASSERT_TRUE(started.get()) << "cannot enter " << lab_->node(kService).netns();
    ASSERT_TRUE(svc_) << failed;
    svc_->add_verified_account("ann@example.org", "a password");
    svc_->add_verified_account("ben@example.org", "a password");

    ann_ = device(kAnn, "ann@example.org", "ann-laptop");
    ben_ = device(kBen, "ben@example.org", "ben-desk");
    ASSERT_TRUE(ann_ && ben_);
    ben_->set_mode(settings::ReceivingMode::AutoAcceptAnyVerified);
    // Seen online, so that a send to him is offered rather than queued.
    const auto seen = on(lab_->node(kBen), [&] { return ben_->service().poll_once(); }).get();
    ASSERT_TRUE(seen);
    ASSERT_TRUE(*seen) << seen->error();
  }

  static constexpr std::size_t kAnn = 0, kBen = 1, kService = 2;

  // A device linked from inside its node, finding its neighbours through that node's daemon.
  std::unique_ptr<Device> device(std::size_t i, const std::string& email, const std::string& name) {
    DeviceNet net;
    net.transport.ca_file = ca_.ca.string();
    net.mdns = [bus = lab_->node(i).bus_address(), made = &responders_[i]] {
      ++*made;
      return platform::mdns::Responder::create(bus);
    };
    net.lan.find_limit = kHeard;
    net.lan.receive_wait = kHeard;
    auto made = on(lab_->node(i), [&] {
                  return std::make_unique<Device>(*svc_, email, name,
                                                  tolvarine_core::base::system_clock(), net);
                }).get();
    return made ? std::move(*made) : nullptr;
  }

  std::size_t relay_requests() const {
    std::size_t n = 0;
    for (const auto& r : svc_->recorded()) {
      if (r.target.find("/relay_") != std::string::npos) ++n;
    }
    return n;
  }

  std::unique_ptr<NetLab> lab_;
  std::atomic<int> responders_[2] = {0, 0};  // adverts and searches each device began
  tolvarine_test::TempDir certs_;
  tolvarine_test::TestCa ca_;
  std::unique_ptr<tolvarine_test::AccountStandin> svc_;
  std::unique_ptr<Device> ann_;
  std::unique_ptr<Device> ben_;
};

TEST_F(ServiceOnOneLan, ASendTakesTheLanRungUnlessPrivacyKeepsItOnTheRelay) {
  struct Case {
    settings::PrivacyMode mode;
    std::string file, transport;
  };
  const Case cases[] = {
      {settings::PrivacyMode::PreferDirect, "direct.bin", "lan"},
      {settings::PrivacyMode::RelayDefault, "relayed.bin", "relay"},
  };
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport);
    for (Device* d : {ann_.get(), ben_.get()}) {
      ASSERT_TRUE(d->settings().commit([&](settings::AppConfig& config) -> Result<void> {
        config.privacy_mode = c.mode;
        return {};
      }));
    }
    svc_->clear_recorded();
    for (auto& made : responders_) made = 0;
    const std::string content = pattern(5 * 1024 * 1024, seed++);  // two chunks
    SendFiles request;
    request.to_email = "ben@example.org";
    request.paths = {ann_->file(c.file, content).string()};

    const auto ended = [&]() -> std::optional<FilesendTransfer> {
      for (auto& row : ben_->service().list().snapshot()) {
        if (row.filename == c.file && row.status != kReceiving) return row;
      }
      return std::nullopt;
    };
    auto received =
        on(lab_->node(kBen), [&] { return ben_->poll_until([&] { return !!ended(); }); });
    const auto sent =
        on(lab_->node(kAnn), [&] { return ann_->service().send_files(request); }).get();
    const auto got = received.get();
    ASSERT_TRUE(sent && got) << "a thread could not enter its namespace";
    ASSERT_TRUE(*sent) << sent->error();
    ASSERT_EQ((*sent)->size(), 1u);
    const FilesendTransfer& mine = (*sent)->front();
    EXPECT_EQ(mine.status, "complete") << mine.error.value_or("");
    EXPECT_EQ(mine.transport, c.transport);
    EXPECT_EQ(mine.bytes, content.size());
    ASSERT_TRUE(*got) << "Ben's row never ended";
    const auto theirs = ben_->row(mine.transfer_id);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->status, "complete") << theirs->error.value_or("");
    EXPECT_EQ(theirs->transport, c.transport);
    EXPECT_TRUE(tolvarine_test::read_file(ben_->received() / c.file) == content)
        << "the bytes differ";
    if (c.transport == "lan") {
      EXPECT_EQ(relay_requests(), 0u) << "no chunk went through the service";
      EXPECT_GT(responders_[kAnn], 0) << "Ann searched";
      EXPECT_GT(responders_[kBen], 0) << "Ben advertised";
    } else {
      EXPECT_GT(relay_requests(), 0u);
      EXPECT_EQ(responders_[kAnn] + responders_[kBen], 0) << "neither side went on the LAN";
    }
  }
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
