// The LAN search over a responder that replays what a browse would report, for what a real
// daemon is slow or unable to stage: an advert heard first without its host's addresses, and
// an IPv6-only host.
#include "transfers/lan_rung.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvarine_desktop::transfers {
namespace {

namespace mdns = platform::mdns;
namespace lan = tolvarine_core::lan;
using namespace std::chrono_literals;
using tolvarine_core::Result;

constexpr const char* kWanted = "1a2b 3c4d 5e6f 7081";
constexpr const char* kOther = "9999 8888 7777 6666";

// Every browse gets `script` at once and then stays open, as a daemon's would.
class ScriptedResponder final : public mdns::Responder {
 public:
  explicit ScriptedResponder(std::vector<mdns::BrowseEvent> script) : script_(std::move(script)) {}
  Result<std::uint64_t> publish(const mdns::Service&) override { return 1; }
  Result<void> update_txt(std::uint64_t, std::vector<mdns::TxtProperty>) override { return {}; }
  void unpublish(std::uint64_t) override {}
  // The whole script is queued before the receiver is handed out, so the search finds it waiting.
  // The sender is kept in open_, because dropping it on return would close the channel and could
  // end a search before its limit.
  Result<tolvarine_core::base::Receiver<mdns::BrowseEvent>> browse(std::string_view) override {
    auto channel = tolvarine_core::base::channel<mdns::BrowseEvent>();
    for (const auto& e : script_) static_cast<void>(channel.sender.send(e));
    std::lock_guard lock(mu_);
    open_.push_back(std::move(channel.sender));
    return std::move(channel.receiver);
  }
  // Clearing the senders closes every browse still open, and the count lets a test check that the
  // search ended its responder exactly once.
  void shutdown() override {
    ++shutdowns;
    std::lock_guard lock(mu_);
    open_.clear();
  }
  bool lost() const override { return false; }

  std::atomic<int> shutdowns{0};

 private:
  std::vector<mdns::BrowseEvent> script_;
  std::mutex mu_;
  std::vector<tolvarine_core::base::Sender<mdns::BrowseEvent>> open_;
};

mdns::ScopedAddr v4(std::uint8_t last) {
  return {lan::IpAddr::v4({10, 0, 0, last}), 0};
}
mdns::ScopedAddr link_local(std::uint32_t scope) {
  return {*lan::IpAddr::parse("fe80::1"), scope};
}

// The default port of 4000 lets a case give one resolution another port and so tell which of two
// for the same instance was answered.
mdns::Resolved advert(const std::string& instance, std::vector<mdns::TxtProperty> txt,
                      std::vector<mdns::ScopedAddr> addrs, std::uint16_t port = 4000) {
  return mdns::Resolved{instance, instance + "._tolvarine-fs._tcp.local", std::move(txt),
                        std::move(addrs), port};
}

TEST(FindPeerAny, AnswersTheFirstExactMatchThatHasAnAddress) {
  struct Case {
    const char* what;
    std::vector<mdns::BrowseEvent> script;
    std::optional<std::string> want;  // "address:port"; none: nothing found
  };
  const std::string upper = "1A2B 3C4D 5E6F 7081";
  const Case cases[] = {
      {"decoys, then the match heard before its host's addresses",
       {mdns::Removed{"gone._tolvarine-fs._tcp.local"},
        advert("nofp", {{"name", kWanted}}, {v4(1)}), advert("upper", {{"fp", upper}}, {v4(2)}),
        advert("longer", {{"fp", std::string(kWanted) + " "}}, {v4(3)}),
        advert("wanted", {{"fp", kWanted}}, {}),
        advert("wanted", {{"fp", kWanted}}, {link_local(7), v4(9)}, 4001)},
       "10.0.0.9:4001"},
      {"an IPv6-only host keeps the scope of its link-local address",
       {advert("wanted", {{"FP", kWanted}}, {link_local(7)})},
       "[fe80::1%7]:4000"},
      {"only decoys", {advert("upper", {{"fp", upper}}, {v4(2)})}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto responder = std::make_shared<ScriptedResponder>(c.script);
    // The factory hands out the one responder that the test also holds, so its shutdown count can
    // be read after the search is over.
    const ResponderFactory on = [responder]() -> Result<std::shared_ptr<mdns::Responder>> {
      return std::shared_ptr<mdns::Responder>(responder);
    };
    const auto started = std::chrono::steady_clock::now();
    const auto found = find_peer_any(on, {kOther, kWanted}, 400ms);
    if (c.want) {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->first.to_string(), *c.want);
      EXPECT_EQ(found->second, kWanted);
    } else {
      EXPECT_FALSE(found);
      // The script is used up at once, so only the open browse keeps the search waiting for its
      // full 400 ms.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms) << "not before the limit";
    }
    EXPECT_EQ(responder->shutdowns, 1) << "the search ends its responder";
  }
}

// The empty list must be noticed before the factory is called, so no browse starts and the 10 s
// limit is never waited out.
TEST(FindPeerAny, AnEmptyListMakesNoResponder) {
  int made = 0;
  const ResponderFactory on = [&made]() -> Result<std::shared_ptr<mdns::Responder>> {
    ++made;
    return std::shared_ptr<mdns::Responder>(std::make_shared<ScriptedResponder>(
        std::vector<mdns::BrowseEvent>{advert("wanted", {{"fp", kWanted}}, {v4(1)})}));
  };
  EXPECT_FALSE(find_peer_any(on, {}, 10s));
  EXPECT_EQ(made, 0);
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
