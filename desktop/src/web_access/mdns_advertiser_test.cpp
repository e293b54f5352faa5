// The advertiser's choices where a real daemon cannot be made to take them: a responder that
// refuses, a lookup that cannot be made, a name taken only once we answer for it too. The
// network itself is in mdns_advertiser_itest.cpp.
#include "web_access/mdns_advertiser.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::web_access {
namespace {

using tolvarine_core::Case;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::Result;
using tolvarine_core::lan::IpAddr;
using tolvarine_core::web::WebError;

// Only for literals known to parse: the result is dereferenced unchecked.
IpAddr ip(const char* text) {
  return *IpAddr::parse(text);
}

const IpAddr kOwn = ip("192.168.1.20");
// `request` lists `kOwn` among its addresses and leaves this one out, so an answer with it is what
// makes a name count as taken.
const IpAddr kForeign = ip("192.168.1.99");

// Answers lookups from a table; what it publishes answers for its host too, with the addresses
// in `once_published` when the host has an entry there.
class ScriptedResponder final : public mdns::Responder {
 public:
  // Given whether or not anything is published, and keyed with the trailing dot because that is
  // the form the probe asks for.
  std::map<std::string, std::vector<mdns::ScopedAddr>> answers;  // by "<label>.local."
  // Consulted only while the label is published. The probe before registration finds the name free
  // and the one after it sees these addresses, which stand in place of the default `kOwn`.
  std::map<std::string, std::vector<IpAddr>> once_published;     // by label
  std::map<std::string, mdns::AdvertState> state_of;             // by label; else Established
  // While set, each makes its operation fail every time. The call is recorded first, so a refused
  // one still shows in `calls`.
  std::optional<Error> lookup_error, publish_error, withdraw_error;
  // Probes, publishes and withdrawals in the order they came; the tests compare the whole list, so
  // an extra or missing step fails them too.
  std::vector<std::string> calls;
  bool shut = false;

  Result<std::uint64_t> publish(const mdns::Service&) override {
    return fail(Case::Platform, "not used");
  }
  Result<void> update_txt(std::uint64_t, std::vector<mdns::TxtProperty>) override { return {}; }
  void unpublish(std::uint64_t id) override { calls.push_back("unpublish " + std::to_string(id)); }
  Result<tolvarine_core::base::Receiver<mdns::BrowseEvent>> browse(std::string_view) override {
    return fail(Case::Platform, "not used");
  }
  void shutdown() override { shut = true; }
  bool lost() const override { return false; }

  // Ids count up from 1 and are not reused, so a label published again after a withdrawal gets a
  // new one.
  Result<std::uint64_t> publish_host(const mdns::HostService& advert) override {
    calls.push_back("publish " + advert.host);
    if (publish_error) return fail(*publish_error);
    published_[++next_] = advert.host;
    return next_;
  }
  // Looked up by label, so a scripted state holds for each registration of that label. `at` throws
  // for an id already withdrawn: asking about one is an error in the caller.
  mdns::AdvertState advert_state(std::uint64_t id) override {
    const auto it = state_of.find(published_.at(id));
    return it == state_of.end() ? mdns::AdvertState::Established : it->second;
  }
  // A scripted failure leaves the registration in `published_`, so its label would go on answering
  // probes.
  Result<bool> withdraw(std::uint64_t id, std::chrono::milliseconds) override {
    calls.push_back("withdraw " + published_.at(id));
    if (withdraw_error) return fail(*withdraw_error);
    published_.erase(id);
    return true;
  }
  // Queues every answer before returning and ignores the timeout, so no test waits for the
  // network. An unknown host gets an empty channel that is already closed, which reads as nobody
  // answering.
  Result<tolvarine_core::base::Receiver<mdns::ScopedAddr>> resolve_host(
      std::string_view host, std::chrono::milliseconds) override {
    calls.push_back("probe " + std::string(host));
    if (lookup_error) return fail(*lookup_error);
    auto ch = tolvarine_core::base::channel<mdns::ScopedAddr>();
    for (const auto& a : answers[std::string(host)]) static_cast<void>(ch.sender.send(a));
    // A published label answers for itself, as a real responder does. Without this, the second
    // probe would not show that our own answer leaves the name free.
    for (const auto& [id, label] : published_) {
      if (label + ".local." != host) continue;
      const auto extra = once_published.find(label);
      const std::vector<IpAddr> ours = {kOwn};
      for (const auto& a : extra == once_published.end() ? ours : extra->second)
        static_cast<void>(ch.sender.send({a, 0}));
    }
    return std::move(ch.receiver);  // the sender goes: the lookup is over
  }

 private:
  std::map<std::uint64_t, std::string> published_;
  std::uint64_t next_ = 0;
};

// Both addresses count as ours. The default answer of a published label, `kOwn`, is therefore no
// clash, and a plain `start` keeps "desk".
advertise::AdvertiseRequest request(std::string label = "desk") {
  return {std::move(label), "Desk", "1.0.0", {kOwn, ip("fe80::1")}, 7777};
}

// One foreign address is enough, even after one of ours: {kOwn, kForeign} against own {kOwn} is
// taken. With an empty `own` even `kOwn` counts as foreign, since there is nothing to match it
// with.
TEST(HostTakenBySomeoneElse, OnlyAnAddressOfAnotherMachineTakesTheName) {
  const struct {
    const char* what;
    std::vector<mdns::ScopedAddr> answers;
    std::vector<IpAddr> own;
    bool taken;
  } cases[] = {
      {"nobody answers", {}, {kOwn}, false},
      {"only our own address", {{kOwn, 0}}, {kOwn}, false},
      {"our link-local address, seen on an interface",
       {{ip("fe80::1"), 3}},
       {ip("fe80::1")},
       false},
      {"another machine's address after ours", {{kOwn, 0}, {kForeign, 0}}, {kOwn}, true},
      {"any address when we know none of ours", {{kOwn, 0}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedResponder r;
    r.answers["desk.local."] = c.answers;
    // Called directly, with nothing published, so the answers come from the table alone.
    EXPECT_EQ(host_taken_by_someone_else(r, "desk.local.", c.own), c.taken);
  }
}

TEST(MdnsAdvertiser, AProbeThatCannotBeMadeCountsAsAFreeNameAndIsLogged) {
  tolvarine_test::LogCapture log;
  auto r = std::make_shared<ScriptedResponder>();
  r->lookup_error = Error(Case::Platform, "mDNS: the responder has shut down");
  MdnsAdvertiser adv(r);
  auto name = adv.start(request());
  ASSERT_TRUE(name) << name.error().text;
  EXPECT_EQ(*name, (advertise::AdvertisedName{"desk.local", "desk"}));
  // Twice, because `start` probes once before it registers the name and once after. Both lookups
  // fail, and neither costs the name.
  EXPECT_EQ(log.count("web: hostname probe for desk.local. failed: mDNS: the responder has shut "
                      "down"),
            2u)
      << log.text();
}

// Only a taken name moves on to the next label. A refusal would meet "desk-2" just the same, so it
// ends the start as an `Advertise` error. The two cases differ in where it falls: a label with a
// dot in it is turned down before `publish_host` is reached, the daemon's refusal comes from that
// call.
TEST(MdnsAdvertiser, ResponderRefusalsEndTheStartWithoutTryingAnotherName) {
  const struct {
    const char* what;
    std::string label;
    std::optional<Error> publish_error;
    std::string text;
    std::vector<std::string> calls;
  } cases[] = {
      {"a record the responder cannot build",
       "desk.kitchen",
       std::nullopt,
       "advertisement failed: service info: mDNS: not a host label: desk.kitchen",
       {"probe desk.kitchen.local."}},
      {"a registration the daemon refuses",
       "desk",
       Error(Case::Platform, "mDNS: advertising: Not permitted"),
       "advertisement failed: register: mDNS: advertising: Not permitted",
       {"probe desk.local.", "publish desk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = std::make_shared<ScriptedResponder>();
    r->publish_error = c.publish_error;
    MdnsAdvertiser adv(r);
    auto name = adv.start(request(c.label));
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error(), (WebError{WebError::Kind::Advertise, c.text}));
    // No "probe desk-2.local." may follow, and the first case has no "publish" at all.
    EXPECT_EQ(r->calls, c.calls);
  }
}

// Each way a name turns out taken only after we registered it: it is withdrawn, and the next
// label is tried.
TEST(MdnsAdvertiser, ANameTakenOnceRegisteredIsWithdrawnAndTheNextTried) {
  const struct {
    const char* what;
    std::function<void(ScriptedResponder&)> arrange;
    std::vector<std::string> calls;
  } cases[] = {
      {"another machine answers the second probe",
       [](ScriptedResponder& r) {
         // Our address stays in the list, so it is the foreign one beside it that decides.
         r.once_published["desk"] = {kOwn, kForeign};
       },
       {"probe desk.local.", "publish desk", "probe desk.local.", "withdraw desk",
        "probe desk-2.local.", "publish desk-2", "probe desk-2.local."}},
      {"the responder reports a collision",
       [](ScriptedResponder& r) { r.state_of["desk"] = mdns::AdvertState::Collision; },
       {"probe desk.local.", "publish desk", "withdraw desk", "probe desk-2.local.",
        "publish desk-2", "probe desk-2.local."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tolvarine_test::LogCapture log;
    auto r = std::make_shared<ScriptedResponder>();
    c.arrange(*r);
    MdnsAdvertiser adv(r);
    auto name = adv.start(request());
    ASSERT_TRUE(name) << name.error().text;
    EXPECT_EQ(*name, (advertise::AdvertisedName{"desk-2.local", "desk-2"}));
    // The lists also show when each clash is noticed. A collision is read from the advert's state
    // before the second probe, so that case has no second "probe desk.local."; the other reaches
    // the probe and withdraws after it.
    EXPECT_EQ(r->calls, c.calls);
    // Logged for the label that held, once, and not for the one given up.
    EXPECT_EQ(log.count("web: advertising desk-2 as desk-2.local on port 7777 (txt: service, "
                        "deviceName, version, port)"),
              1u)
        << log.text();
  }
}

TEST(MdnsAdvertiser, WithdrawsOnceAndLogsAFailedUnregister) {
  tolvarine_test::LogCapture log;
  auto r = std::make_shared<ScriptedResponder>();
  {
    MdnsAdvertiser adv(r);
    ASSERT_TRUE(adv.start(request()));
    ASSERT_TRUE(adv.refresh(request()));  // the first registration goes first
    // Set only now, so that the withdrawal inside `refresh` succeeds and the one from `stop` is
    // the first to fail.
    r->withdraw_error = Error(Case::Platform, "mDNS is not available: Disconnected");
    adv.stop();
    // The registration is forgotten even though its withdrawal failed, so this call has nothing to
    // withdraw and logs nothing.
    adv.stop();
    // `stop` leaves the responder running, so the advertiser can start again; only its destructor
    // shuts it down.
    EXPECT_FALSE(r->shut);
  }
  // Two rounds of probe, publish, probe, withdraw. The first "withdraw desk" comes before the
  // refresh's own probe, and the last is the failed one. Neither the second `stop` nor the
  // destructor adds another.
  const std::vector<std::string> calls = {
      "probe desk.local.", "publish desk", "probe desk.local.", "withdraw desk",
      "probe desk.local.", "publish desk", "probe desk.local.", "withdraw desk"};
  EXPECT_EQ(r->calls, calls);
  EXPECT_EQ(log.count("web: unregister failed: mDNS is not available: Disconnected"), 1u)
      << log.text();
  EXPECT_TRUE(r->shut) << "the advertiser's responder goes with it";
}

// The path lies in a fresh temporary directory where nothing listens, so the connection fails
// without touching the system's bus.
TEST(MdnsAdvertiser, CreateSaysWhenNoDaemonAnswers) {
  tolvarine_test::TempDir tmp;
  auto adv = MdnsAdvertiser::create("unix:path=" + (tmp / "no-bus").string());
  ASSERT_FALSE(adv);
  EXPECT_EQ(adv.error(),
            (WebError{WebError::Kind::Advertise,
                      "advertisement failed: mdns daemon: mDNS is not available: Daemon not "
                      "running"}));
}

}  // namespace
}  // namespace tolvarine_desktop::web_access
