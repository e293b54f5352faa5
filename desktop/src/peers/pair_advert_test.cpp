// The pure parts of pairing discovery: the row a resolved pairing advert becomes, the device a
// resolved mesh advert becomes, and the records the page reads; and the browsers' stop, over a
// responder whose channels outlive its shutdown.
#include "peers/pair_advert.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/strict_json.hpp"
#include "peers/setup_discovery.hpp"
#include "support/wait.hpp"

namespace tolvarine_desktop::peers {
namespace {

using tolvarine_core::base::Json;
using tolvarine_core::lan::IpAddr;

// The parse result is dereferenced unchecked, so the text must be a valid address literal. The
// scope stays 0 unless a case needs one, as the link-local fe80::1 below does.
mdns::ScopedAddr addr(const char* text, std::uint32_t scope = 0) {
  return mdns::ScopedAddr{*IpAddr::parse(text), scope};
}

// Builds a resolved service as a browse would report it. The instance is the text before the first
// dot: all of "lonely", which has none, and empty for a name that begins with a dot.
mdns::Resolved service(std::string full_name, std::uint16_t port,
                       std::vector<mdns::TxtProperty> txt, std::vector<mdns::ScopedAddr> addrs) {
  mdns::Resolved r;
  // Read before the next line moves full_name away; in the other order the instance would be cut
  // from a moved-from string.
  r.instance = full_name.substr(0, full_name.find('.'));
  r.full_name = std::move(full_name);
  r.port = port;
  r.txt = std::move(txt);
  r.addrs = std::move(addrs);
  return r;
}

// IPv6 and IPv4 alternate here, so a result that merely kept the input order could not pass for
// the sorted one.
const std::vector<mdns::ScopedAddr> kMixed = {addr("fe80::1", 3), addr("10.0.0.5"), addr("fd00::2"),
                                              addr("10.0.0.6")};
// kMixed after one pass for IPv4 and one for IPv6. fe80::1 stays ahead of fd00::2 as given, and
// its scope 3 does not appear in the text.
const std::vector<std::string> kMixedHosts = {"10.0.0.5", "10.0.0.6", "fe80::1", "fd00::2"};

TEST(JoinerFromService, BuildsTheFoundRowOrNone) {
  LanJoinerInfo full;
  full.hosts = kMixedHosts;
  full.port = 5000;
  full.name = "Laptop";
  full.pv = 5;
  full.source = "found";
  full.fingerprint = "ab12cd34";
  // Copies the full row and changes only what the case names, so every other field is still
  // compared with its full value.
  const auto with = [&](auto change) {
    LanJoinerInfo r = full;
    change(r);
    return std::optional<LanJoinerInfo>(r);
  };
  struct Case {
    const char* what;
    mdns::Resolved in;
    std::optional<LanJoinerInfo> out;
  };
  const std::string kName = "ab12cd34._tolvarine-pair._tcp.local";
  // Only port 0 and an empty address list cost the whole row. A missing or unreadable TXT value
  // costs just its own field: "0005" reads as 5, while "5a" leaves pv unset and the row stands.
  const Case cases[] = {
      {"a full advert; IPv4 first, each group in its order; leading zeros in pv",
       service(kName, 5000, {{"name", "Laptop"}, {"pv", "0005"}}, kMixed), full},
      {"port 0", service(kName, 0, {{"name", "Laptop"}, {"pv", "5"}}, kMixed), std::nullopt},
      {"no address", service(kName, 5000, {{"name", "Laptop"}, {"pv", "5"}}, {}), std::nullopt},
      {"no name, no pv", service(kName, 5000, {}, kMixed), with([](LanJoinerInfo& r) {
         // An absent name becomes the empty string, but an absent pv stays unset, so the two are
         // cleared differently.
         r.name.clear();
         r.pv.reset();
       })},
      {"a pv that is no number", service(kName, 5000, {{"name", "Laptop"}, {"pv", "5a"}}, kMixed),
       with([](LanJoinerInfo& r) { r.pv.reset(); })},
      {"keys in another case", service(kName, 5000, {{"NAME", "Laptop"}, {"Pv", "5"}}, kMixed),
       full},
      {"a name that begins with a dot has no fingerprint",
       service("._tolvarine-pair._tcp.local", 5000, {{"name", "Laptop"}, {"pv", "5"}}, kMixed),
       with([](LanJoinerInfo& r) { r.fingerprint.reset(); })},
      {"a name without a dot is the fingerprint",
       service("lonely", 5000, {{"name", "Laptop"}, {"pv", "5"}}, kMixed),
       with([](LanJoinerInfo& r) { r.fingerprint = "lonely"; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares whole rows, so request_id and via must also have stayed unset.
    EXPECT_EQ(joiner_from_service(c.in), c.out);
  }
}

TEST(LanJoinerInfo, JsonHasEveryKeyInOrderWithNullsForWhatIsAbsent) {
  LanJoinerInfo found;
  found.hosts = {"10.0.0.5", "fd00::2"};
  found.port = 5000;
  found.name = "Laptop";
  found.source = "found";
  found.fingerprint = "ab12";
  // Compared as text rather than as parsed JSON, so the order of the keys counts too.
  EXPECT_EQ(found.to_json().dump(),
            R"({"hosts":["10.0.0.5","fd00::2"],"port":5000,"name":"Laptop","pv":null,)"
            R"("source":"found","requestId":null,"fingerprint":"ab12","via":null})");
  // Untouched hosts and port are written as [] and 0; only the optional fields turn into null.
  LanJoinerInfo asked;
  asked.name = "Phone";
  asked.pv = 4;
  asked.source = "asked";
  asked.request_id = "req-1-2";
  asked.via = "Desk";
  EXPECT_EQ(asked.to_json().dump(),
            R"({"hosts":[],"port":0,"name":"Phone","pv":4,"source":"asked",)"
            R"("requestId":"req-1-2","fingerprint":null,"via":"Desk"})");
}

// The second argument below, "a1a1a1a1", is this device's own id: an advert carrying it gives no
// device, nor does one whose id is absent or empty. A missing name is tolerated and becomes an
// empty one.
TEST(FoundDeviceFromService, ListsOtherDevicesOfAVaultOnly) {
  FoundDevice desk{"Desk", "b2b2b2b2", kMixedHosts, 41952};
  struct Case {
    const char* what;
    mdns::Resolved in;
    std::optional<FoundDevice> out;
  };
  const std::string kName = "b2b2b2b2._tolvarine._tcp.local";
  const std::vector<mdns::TxtProperty> txt = {{"id", "b2b2b2b2"}, {"name", "Desk"}, {"v", "1"}};
  const Case cases[] = {
      {"another device", service(kName, 41952, txt, kMixed), desk},
      {"this device itself", service(kName, 41952, {{"id", "a1a1a1a1"}, {"name", "Me"}}, kMixed),
       std::nullopt},
      {"no id", service(kName, 41952, {{"name", "Desk"}}, kMixed), std::nullopt},
      {"an empty id", service(kName, 41952, {{"id", ""}, {"name", "Desk"}}, kMixed), std::nullopt},
      {"port 0", service(kName, 0, txt, kMixed), std::nullopt},
      {"no address", service(kName, 41952, txt, {}), std::nullopt},
      {"no name", service(kName, 41952, {{"id", "b2b2b2b2"}}, kMixed),
       FoundDevice{"", "b2b2b2b2", kMixedHosts, 41952}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(found_device_from_service(c.in, "a1a1a1a1"), c.out);
  }
  EXPECT_EQ(desk.to_json().dump(),
            R"({"name":"Desk","id":"b2b2b2b2","hosts":["10.0.0.5","10.0.0.6","fe80::1",)"
            R"("fd00::2"],"port":41952})");
}

// A responder whose browse channels stay open after its shutdown, as when the daemon's tear-down
// has not run yet: only the browser's own stop can end its loop then.
class HeldOpenResponder final : public mdns::Responder {
 public:
  Result<std::uint64_t> publish(const mdns::Service&) override { return 1; }
  Result<void> update_txt(std::uint64_t, std::vector<mdns::TxtProperty>) override { return {}; }
  void unpublish(std::uint64_t) override {}
  Result<tolvarine_core::base::Receiver<mdns::BrowseEvent>> browse(std::string_view) override {
    auto channel = tolvarine_core::base::channel<mdns::BrowseEvent>();
    std::lock_guard lock(mu_);
    // Keeping the sender is what holds the channel open. Were it dropped here, the browser's
    // receive would end by itself and the stop would go untested.
    senders_.push_back(std::move(channel.sender));
    return std::move(channel.receiver);
  }
  void shutdown() override {}
  bool lost() const override { return false; }

  // Whether a browse still listened for it.
  bool announce(const mdns::Resolved& service) {
    // A browser may call browse again from its own thread for a re-query while the test announces,
    // so both take the lock.
    std::lock_guard lock(mu_);
    bool heard = false;
    for (auto& sender : senders_) {
      // The send runs for every sender even after one has succeeded, so a receiver left over from
      // any browse would be noticed.
      heard |= sender.send(service) == tolvarine_core::base::SendStatus::Sent;
    }
    return heard;
  }

 private:
  std::mutex mu_;
  std::vector<tolvarine_core::base::Sender<mdns::BrowseEvent>> senders_;
};

// Under the real clock neither browser has anything due for seconds, so it sleeps on its
// channel with no timer at all; dropping it must still end its thread.
TEST(DiscoveryBrowsers, DroppingOneEndsItsLoopThoughItsChannelStaysOpen) {
  // One event serves both browsers: its id differs from the setup browser's own, and the pair
  // browser's row needs only a port and an address, without looking at the service type.
  const mdns::Resolved desk = service("b2b2b2b2._tolvarine._tcp.local", 41952,
                                      {{"id", "b2b2b2b2"}, {"name", "Desk"}}, {addr("10.0.0.5")});
  // The two browser classes share no base, so a case hands back its browser as a shared_ptr<void>,
  // which still runs the right destructor, and its row check as a function.
  struct Case {
    const char* what;
    // Starts the browser, and tells whether it lists a row.
    std::function<std::function<bool()>(const ResponderFactory&, std::shared_ptr<void>&)> start;
  };
  const Case cases[] = {
      {"setup browser",
       [](const ResponderFactory& on, std::shared_ptr<void>& keep) -> std::function<bool()> {
         auto b = SetupBrowser::start(on, "a1a1a1a1", tolvarine_core::base::system_clock());
         EXPECT_TRUE(b) << b.error();
         if (!b) return [] { return false; };
         std::shared_ptr<SetupBrowser> held(std::move(*b));
         keep = held;
         return [raw = held.get()] { return !raw->snapshot().empty(); };
       }},
      {"pair browser",
       [](const ResponderFactory& on, std::shared_ptr<void>& keep) -> std::function<bool()> {
         // The real clock matters: with any other one the loop wakes every 300 ms to look at it,
         // and could notice a stop without being woken by it.
         auto b = PairBrowser::start(on, tolvarine_core::base::system_clock());
         EXPECT_TRUE(b) << b.error();
         if (!b) return [] { return false; };
         std::shared_ptr<PairBrowser> held(std::move(*b));
         keep = held;
         // Captures the bare pointer on purpose. A shared one would keep the browser alive past
         // the reset below, and its thread would never be stopped. The check must therefore not be
         // called after that reset.
         return [raw = held.get()] { return !raw->snapshot().empty(); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new responder for each case, so that no sender of the previous browser is left to answer
    // announce.
    auto responder = std::make_shared<HeldOpenResponder>();
    const ResponderFactory on = [responder]() -> Result<std::shared_ptr<mdns::Responder>> {
      return std::shared_ptr<mdns::Responder>(responder);
    };
    std::shared_ptr<void> browser;
    const auto listed = c.start(on, browser);
    ASSERT_TRUE(browser);
    ASSERT_TRUE(responder->announce(desk));
    // A sent event is only queued; the listed row proves that the thread has taken it from the
    // channel, so the drop meets a loop already at work.
    ASSERT_TRUE(tolvarine_test::wait_until(listed)) << "the loop is running";
    browser.reset();  // returns once the browser's thread is joined
    EXPECT_FALSE(responder->announce(desk)) << "the ended loop let go of its channel";
  }
}

}  // namespace
}  // namespace tolvarine_desktop::peers
