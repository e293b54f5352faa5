// The browser access manager over a real server on loopback: the owner's side (start, stop,
// status, controls, notices, address refresh) checked through what a browser then meets.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/random.hpp"
#include "foundation/relstats.hpp"
#include "support/failing_random.hpp"
#include "web/audit.hpp"
#include "web/manager.hpp"
#include "web/testing/loopback_client.hpp"

namespace tolvarine_core::web::manager {
namespace {

using testing_support::Client;
using testing_support::listen_on_loopback;
using testing_support::Reply;
using testing_support::request;

// How long a test waits for a state that should come at once before it gives up.
constexpr auto kPatience = std::chrono::seconds(20);

// The condition is tested before the clock, so one that already holds succeeds at once, and one
// that never does gives false after `kPatience`. It runs again and again on the calling thread, so
// it must be cheap and free of side effects.
template <class F>
bool eventually(F&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A port nobody listens on just now.
std::uint16_t free_port() {
  std::uint16_t port = 0;
  ::close(listen_on_loopback(port));
  return port;
}

// A listener on that loopback port, as another program would hold it; -1 when it is taken.
int hold(std::uint16_t port) {
  // No address reuse option is set, so the bind fails while another socket listens on the port.
  // That failure is what callers use to learn that a port is taken.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection, read to the close.
Reply send(std::uint16_t port, std::string_view method, std::string_view target,
           const std::string& host, const std::string& headers = {}, const std::string& body = {},
           const char* from = "127.0.0.1") {
  return request(port, method, target, "Host: " + host + "\r\n" + headers, body, from);
}

// One text clip "a.tvr"; added texts are only counted. Its list can be made to hang, as a
// history database that does not answer would.
class OneClipSource final : public source::WebClipSource {
 public:
  // Nothing is notified here because no thread waits for the hold to begin. It catches calls of
  // `list` that reach their wait after this; a call that has already passed it goes on.
  void hold_lists() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void let_go() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  // `listing_` is set by the first `list` and not cleared again, so this tells only that some
  // listing has begun. A test that listed before holding would get true at once.
  bool wait_listing() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return listing_; });
  }

  std::string device_name() const override { return "Kitchen PC"; }
  source::SourceResult<source::Page> list(const std::optional<source::Position>&,
                                          std::size_t) override {
    {
      // The flag is raised and announced before the wait, so the test knows a server call is
      // inside the source. Waiting gives up `mu_`, which lets `let_go` in. There is no time limit:
      // a test that holds must also let go.
      std::unique_lock lock(mu_);
      listing_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
    }
    source::Page page;
    auto meta =
        source::ClipMeta::minimal(source::ClipKind::kText, "text/plain", "Kitchen PC", 1000, false);
    // The internal name stands where the browser expects an id. The notices test relies on this:
    // it looks for "a.tvr" in the listing's reply and must not find it.
    meta.id = "a.tvr";
    meta.preview = "first";
    page.items.push_back(meta);
    return page;
  }
  source::SourceResult<std::vector<source::ClipMeta>> search(std::string_view,
                                                             std::size_t) override {
    return std::vector<source::ClipMeta>();
  }
  // The outer result is a success and the inner optional is empty: the source answered and has no
  // such clip. That is a different answer from the error `create_file` gives.
  source::SourceResult<std::optional<source::ClipMeta>> get(std::string_view) override {
    return std::optional<source::ClipMeta>();
  }
  source::SourceResult<std::optional<source::ClipContent>> open(std::string_view) override {
    return std::optional<source::ClipContent>();
  }
  source::SourceResult<std::optional<source::ClipContent>> open_file(std::string_view,
                                                                     std::size_t) override {
    return std::optional<source::ClipContent>();
  }
  source::SourceResult<std::optional<std::string>> thumbnail(std::string_view) override {
    return std::optional<std::string>();
  }
  source::SourceResult<source::CreateOutcome> create_text(std::string) override {
    // The counter is raised before use, so the first added text is "web-1.tvr" and the second
    // "web-2.tvr". Neither shows up in `list`, which keeps answering with the one fixed clip.
    return source::CreateOutcome{"web-" + std::to_string(++created_) + ".tvr", false,
                                 source::ClipKind::kText};
  }
  source::SourceResult<source::CreateOutcome> create_file(std::string, std::string,
                                                          std::string) override {
    return source::SourceResult<source::CreateOutcome>(base::Unexpected(std::string("no files")));
  }

 private:
  std::atomic<int> created_{0};
  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool listing_ = false;
};

// What the test's advertiser was asked and what it answers; shared with the manager's copy.
struct AdvertiserScript {
  // Guards every field below. Once an advertiser has been handed to a running manager, a test must
  // hold it to change `answer` or a hold flag and to read the records, since the manager's calls
  // may come from another thread.
  std::mutex mu;
  std::condition_variable changed;
  WebResult<advertise::AdvertisedName> answer = advertise::AdvertisedName{"", ""};
  bool hold_start = false;  // `start` waits until the test lets go
  bool in_start = false;
  bool hold_refresh = false;  // `refresh` too
  bool in_refresh = false;
  std::vector<advertise::AdvertiseRequest> starts, refreshes;
  int stops = 0;

  void let_go() {
    std::lock_guard lock(mu);
    hold_start = false;
    hold_refresh = false;
    changed.notify_all();
  }
  // Works only while `hold_refresh` is set. Without the hold, `refresh` raises and lowers
  // `in_refresh` without giving up the mutex, so a waiter would never see it true. The same goes
  // for `wait_in_start` and `hold_start`.
  bool wait_in_refresh() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kPatience, [&] { return in_refresh; });
  }
  bool wait_in_start() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kPatience, [&] { return in_start; });
  }
};

// The manager owns the advertiser through a unique_ptr and may destroy it with the run, so all
// that a test wants to read afterwards lives in the shared script rather than here.
class ScriptedAdvertiser final : public advertise::WebAdvertiser {
 public:
  explicit ScriptedAdvertiser(std::shared_ptr<AdvertiserScript> s) : s_(std::move(s)) {}
  WebResult<advertise::AdvertisedName> start(const advertise::AdvertiseRequest& r) override {
    std::unique_lock lock(s_->mu);
    // The request is recorded before the wait, so a test that has seen `in_start` can already read
    // what was asked for.
    s_->starts.push_back(r);
    s_->in_start = true;
    s_->changed.notify_all();
    s_->changed.wait(lock, [&] { return !s_->hold_start; });
    s_->in_start = false;
    // The answer is read after the hold ends, so what counts is its value at that moment, not the
    // one it had when the call came in.
    return s_->answer;
  }
  WebResult<advertise::AdvertisedName> refresh(const advertise::AdvertiseRequest& r) override {
    std::unique_lock lock(s_->mu);
    s_->refreshes.push_back(r);
    s_->in_refresh = true;
    s_->changed.notify_all();
    s_->changed.wait(lock, [&] { return !s_->hold_refresh; });
    s_->in_refresh = false;
    return s_->answer;
  }
  // Does not look at the hold flags. A held `start` or `refresh` has given up the mutex while it
  // waits, so a stop can be counted in the middle of a probe.
  void stop() override {
    std::lock_guard lock(s_->mu);
    ++s_->stops;
  }

 private:
  std::shared_ptr<AdvertiserScript> s_;
};

addrs::LocalAddr lan(std::string ip, bool preferred = false) {
  return {std::move(ip), "eth0", addrs::AddrKind::Lan, preferred};
}

class Manager : public ::testing::Test {
 protected:
  // The audit lines are kept outside any one manager, behind a free function. Taking them here
  // keeps lines left by an earlier test in the same process out of this one's exact comparisons.
  void SetUp() override { web::take_audit_lines(); }
  void TearDown() override {
    // `mgr_` is null when a test never made a manager or has reset it. Stopping one that is
    // already off does nothing harmful, so tests may stop for themselves first.
    if (mgr_) static_cast<void>(mgr_->stop());
  }

  // The fixture's counters replace any the caller put in `deps`. Assigning `mgr_` also drops the
  // manager before it, which is how the tests that loop over cases get a fresh one each time.
  void make(ManagerDeps deps = {}) {
    deps.counters = &counters_;
    mgr_ = std::make_shared<WebAccessManager>(std::move(deps));
  }

  StartOptions options(std::shared_ptr<AdvertiserScript> script = nullptr) {
    StartOptions o;
    o.device_name = "Kitchen PC";
    o.version = "1.2.3";
    // Without a script the options carry no advertiser, and the host becomes the sanitized device
    // name: "Kitchen PC" gives "kitchen-pc.local". With one, the host is whatever the script
    // answers.
    if (script) o.advertiser = std::make_unique<ScriptedAdvertiser>(std::move(script));
    o.delay_factor = 0;
    o.source = source_;
    // The list is read anew on each call, so `set_addresses` takes effect at the manager's next
    // look. The lock is needed because that look may come from another thread. The lambda keeps
    // `this`, so the fixture must outlive the manager's use of it.
    o.resolver = std::make_shared<const AddressResolver>([this] {
      std::lock_guard lock(addr_mu_);
      return addresses_;
    });
    o.max_upload_bytes = 1 << 20;
    // A range of one port lets a test know the port before the start. It also means a start fails
    // rather than moving on if that port is taken in the meantime. Tests of the range set both
    // ends themselves.
    o.port_first = o.port_last = free_port();
    o.permission = Permission::kReadAdd;
    o.bind_address = *lan::IpAddr::parse("127.0.0.1");
    return o;
  }

  // Makes a plain manager when the test has not made one with its own deps. `port_` is set here
  // alone, and `host`, `writes` and the requests are built from it, so a test that calls
  // `mgr_->start` directly must not count on them.
  WebStatus start(StartOptions o) {
    if (!mgr_) make();
    auto s = mgr_->start(std::move(o));
    EXPECT_TRUE(s.has_value()) << s.error().text;
    if (!s) return {};
    port_ = *s->port;
    return *s;
  }

  void set_addresses(std::vector<addrs::LocalAddr> a) {
    std::lock_guard lock(addr_mu_);
    addresses_ = std::move(a);
  }

  std::string host(std::string_view name = "127.0.0.1") const {
    return std::string(name) + ":" + std::to_string(port_);
  }
  // The Origin is built from the same `host()` that goes into the Host header, so the two agree,
  // and both follow `port_` after a restart. Build it afresh after each start.
  std::string writes() const { return "Origin: http://" + host() + "\r\nX-TVR-Web: 1\r\n"; }
  unsigned status_as(std::string_view name) {
    return send(port_, "GET", "/api/v1/status", host(name)).status;
  }
  Reply sign_in_reply(const std::string& code, const char* from = "127.0.0.1") {
    return send(port_, "POST", "/api/v1/session", host(), writes(), R"({"code":")" + code + R"("})",
                from);
  }
  // The cookie header of a new session.
  std::string sign_in(const char* from = "127.0.0.1") {
    // Reads the code from the status at the time of the call, so it still works after a new code
    // was drawn. The server must be on, since there is no code to dereference while it is off.
    const auto r = sign_in_reply(*mgr_->status().code, from);
    EXPECT_EQ(r.status, 200u) << r.body;
    const auto c = r.header("set-cookie");
    // Keeps only the name and value and drops the attributes: "k=v; Path=/" becomes "Cookie:
    // k=v\r\n". With no semicolon `find` gives npos, and the whole value is kept.
    return "Cookie: " + c.substr(0, c.find(';')) + "\r\n";
  }
  // An event stream of the session, read past its greeting.
  std::unique_ptr<Client> open_stream(const std::string& cookie) {
    // Returns only once the greeting has arrived, so the server has taken up the stream before the
    // test sends a notice. Without that wait, an event could be published before anyone was there
    // to receive it.
    auto c = std::make_unique<Client>(port_);
    c->send("GET /api/v1/events HTTP/1.1\r\nHost: " + host() + "\r\n" + cookie + "\r\n");
    EXPECT_NE(c->read_until("event: hello").find("event: hello"), std::string::npos);
    return c;
  }

  // Never waits: it takes what is queued and stops at the first empty answer. It therefore suits
  // only events published before the checked call returned.
  std::vector<OwnerEvent> drain(Broadcast<OwnerEvent>::Receiver& rx) {
    std::vector<OwnerEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // Members are destroyed in reverse order, so `mgr_` lets go before the addresses, their mutex,
  // the source and these counters. Keep `mgr_` below them: the manager holds a bare pointer to the
  // counters, and its resolver reads the addresses.
  relstats::Counters counters_;
  std::shared_ptr<OneClipSource> source_ = std::make_shared<OneClipSource>();
  std::mutex addr_mu_;
  std::vector<addrs::LocalAddr> addresses_ = {lan("192.168.1.20", true),
                                              {"fd00::5", "wg0", addrs::AddrKind::Vpn, false}};
  std::shared_ptr<WebAccessManager> mgr_;
  std::uint16_t port_ = 0;
};

// The JSON of the fixture's initial `addresses_`, in the same order. Change the two together.
const std::string kAddressesJson =
    R"([{"ip":"192.168.1.20","iface":"eth0","kind":"Lan","preferred":true},)"
    R"({"ip":"fd00::5","iface":"wg0","kind":"Vpn","preferred":false}])";

TEST_F(Manager, StartServesUnderItsOwnNameAndStopEndsEverythingButTheRecord) {
  make();
  EXPECT_EQ(to_json(mgr_->status()),
            R"({"enabled":false,"port":null,"host":null,"device_name":"","addresses":[],)"
            R"("preferred_url":null,"ip_url":null,"code":null,"permission":"read_only",)"
            R"("sessions":0,"started_at_ms":null,"last_error":null})");
  mgr_->note_error(WebError::bind("earlier"));
  const auto on = start(options());
  const auto p = std::to_string(port_);
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.host, "kitchen-pc.local");
  EXPECT_EQ(on.preferred_url, "http://kitchen-pc.local:" + p);
  EXPECT_EQ(on.ip_url, "http://192.168.1.20:" + p);
  ASSERT_TRUE(on.code);
  // Six characters and a dash at index 3, as in "ABC-DEF".
  EXPECT_EQ(on.code->size(), 7u);
  EXPECT_EQ((*on.code)[3], '-');
  EXPECT_TRUE(on.started_at_ms);
  EXPECT_EQ(on.last_error, std::nullopt) << "a successful start clears what was noted";
  EXPECT_EQ(counters_.value(relstats::Counter::web_starts), 1u);
  EXPECT_EQ(mgr_->urls(),
            (std::vector<std::string>{"http://kitchen-pc.local:" + p, "http://192.168.1.20:" + p,
                                      "http://[fd00::5]:" + p}));
  EXPECT_TRUE(mgr_->notifies());
  for (const char* name : {"kitchen-pc.local", "kitchen-pc", "192.168.1.20", "[fd00::5]"}) {
    EXPECT_EQ(status_as(name), 200u) << name;
  }
  EXPECT_EQ(status_as("kitchen-pc-2.local"), 421u);

  // These options name another free port, so the refusal comes from the run already going, not
  // from a bind. The error names the running port.
  const auto again = mgr_->start(options());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), WebError::already_running(port_));
  EXPECT_EQ(again.error().text, "web access is already running on port " + p);
  EXPECT_EQ(mgr_->status().last_error, std::nullopt) << "the refusal is not noted";

  const auto cookie = sign_in();
  EXPECT_EQ(mgr_->status().sessions, 1u);
  const auto id = mgr_->sessions().at(0).id;
  auto stream = open_stream(cookie);
  // Subscribed after the sign-in, so the session's connecting is not among the events. The test
  // can then demand exactly two from the stop, in order: the session's end, then the server's.
  auto owner = mgr_->subscribe_owner();
  mgr_->take_audit_lines();
  ASSERT_TRUE(mgr_->stop());
  EXPECT_TRUE(stream->read_to_close());
  EXPECT_NE(stream->received().find("event: bye\ndata: {\"reason\":\"web access off\"}\n\n"),
            std::string::npos);
  const auto events = drain(owner);
  ASSERT_EQ(events.size(), 2u);
  const auto* ended = std::get_if<OwnerEvent::SessionEnded>(&events[0].kind);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->id, id);
  EXPECT_EQ(ended->reason, "web access off");
  const auto* stopped = std::get_if<OwnerEvent::Stopped>(&events[1].kind);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->reason, "web access off");
  EXPECT_EQ(mgr_->take_audit_lines(),
            (std::vector<std::string>{"web: 1 session(s) ended (web access off)"}));

  mgr_->note_error(WebError::advertise("kept"));
  // After a stop the device name, addresses and permission remain in the record, while what
  // belonged to the run (port, host, URLs, code, start time) is null again. The extra member comes
  // after "last_error".
  EXPECT_EQ(to_json(mgr_->status(), R"("firewall_hint":null)"),
            R"({"enabled":false,"port":null,"host":null,"device_name":"Kitchen PC","addresses":)" +
                kAddressesJson +
                R"(,"preferred_url":null,"ip_url":null,"code":null,"permission":"read_add",)"
                R"("sessions":0,"started_at_ms":null,"last_error":"advertisement failed: kept",)"
                R"("firewall_hint":null})");
  EXPECT_TRUE(mgr_->urls().empty());
  EXPECT_FALSE(mgr_->notifies());
  auto rebound = port::bind_first_free(*lan::IpAddr::parse("127.0.0.1"), port_, port_);
  ASSERT_TRUE(rebound) << "the listener is closed once stop returns";
  ::close(rebound->fd);

  ASSERT_TRUE(mgr_->stop());
  EXPECT_TRUE(drain(owner).empty()) << "a stop while off publishes nothing";
}

TEST_F(Manager, PortsInUseAreSkippedAndARangeWithNoneFreeFailsNoted) {
  make();
  // Two neighbouring ports, the first held by another program.
  int held = -1;
  std::uint16_t first = 0;
  // Looks for a port whose upper neighbour is free too. If 40000 is listened on and 40001 can be
  // held, the probe is closed and 40000 stays held; otherwise both are given up and the search
  // goes on. The test for 65535 keeps `first + 1` within the port range.
  for (int tries = 0; tries < 50 && held < 0; ++tries) {
    const int fd = listen_on_loopback(first);
    const int probe = first < 65535 ? hold(first + 1) : -1;
    if (probe >= 0) {
      ::close(probe);
      held = fd;
    } else {
      ::close(fd);
    }
  }
  ASSERT_GE(held, 0);
  const auto last = static_cast<std::uint16_t>(first + 1);
  auto o = options();
  o.port_first = first;
  o.port_last = last;
  EXPECT_EQ(start(std::move(o)).port, last);
  ASSERT_TRUE(mgr_->stop());

  const int also_held = hold(last);
  ASSERT_GE(also_held, 0);
  // `o` was moved from by the first start, so it is filled again as a whole before the ports are
  // set.
  o = options();
  o.port_first = first;
  o.port_last = last;
  const auto r = mgr_->start(std::move(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WebError::no_free_port(first, last));
  EXPECT_EQ(r.error().text,
            "no free port between " + std::to_string(first) + " and " + std::to_string(last));
  EXPECT_FALSE(mgr_->status().enabled);
  EXPECT_EQ(mgr_->status().last_error, r.error().text);
  ::close(held);
  ::close(also_held);

  const auto loopback = *lan::IpAddr::parse("127.0.0.1");
  // A range whose first port lies above its last is empty: no port is tried, and the answer is
  // `NoFreePort` with the bounds as given.
  EXPECT_EQ(port::bind_first_free(loopback, 9000, 8999).error(),
            WebError::no_free_port(9000, 8999));
  const auto elsewhere = port::bind_first_free(*lan::IpAddr::parse("192.0.2.1"), 9000, 9005);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, WebError::Kind::Bind);
  EXPECT_EQ(elsewhere.error().text, "bind failed: Cannot assign requested address");
}

TEST_F(Manager, ARandomSourceThatFailsLeavesTheServerOffOrTheOldCodeInPlace) {
  const struct {
    // How many draws succeed before the source fails. A start draws the access code first and the
    // id key second, so 0 fails on the code and 1 on the key, each with its own text.
    std::size_t good_draws;
    std::string text;
  } starts[] = {
      {0, "runtime: access code: could not get randomness: no entropy"},
      {1, "runtime: could not get randomness: no entropy"},  // the id key
  };
  for (const auto& c : starts) {
    SCOPED_TRACE(c.text);
    tolvarine_test::FailingRandom random("no entropy", c.good_draws);
    ManagerDeps deps;
    deps.random = &random;
    make(std::move(deps));
    auto o = options();
    const auto port = o.port_first;
    const auto r = mgr_->start(std::move(o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WebError::Kind::Runtime);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(mgr_->status().last_error, c.text);
    auto again = port::bind_first_free(*lan::IpAddr::parse("127.0.0.1"), port, port);
    ASSERT_TRUE(again) << "the listener was closed";
    ::close(again->fd);
    // The manager holds a bare pointer to `random`, which dies at the end of this pass, so the
    // manager has to go first.
    mgr_.reset();
  }

  // Two good draws are just enough for the start; the third, for the new code, fails. The old code
  // must then still be the one in force.
  tolvarine_test::FailingRandom random("no entropy", 2);
  ManagerDeps deps;
  deps.random = &random;
  make(std::move(deps));
  const auto code = start(options()).code;
  const auto r = mgr_->regenerate_code();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "runtime: access code: could not get randomness: no entropy");
  EXPECT_EQ(mgr_->status().code, code);
  ASSERT_TRUE(mgr_->stop());
  // `random` is a local and is gone before `TearDown` runs, so the manager is dropped here rather
  // than left to the fixture.
  mgr_.reset();
}

TEST_F(Manager, TheAdvertisedNameIsTheHostAndAFailedAdvertisementOnlyWarns) {
  const struct {
    const char* what;
    WebResult<advertise::AdvertisedName> answer;
    bool preferred_address;
    std::optional<std::string> host, last_error;
  } cases[] = {
      {"advertised", advertise::AdvertisedName{"kitchen-pc-2.local", "kitchen-pc-2"}, true,
       "kitchen-pc-2.local", std::nullopt},
      {"name taken", base::Unexpected(WebError::name_taken("kitchen-pc")), true, std::nullopt,
       "web access is on, but the name kitchen-pc is already taken on this network"},
      {"no preferred address", base::Unexpected(WebError::advertise("register: refused")), false,
       std::nullopt, "web access is on, but advertisement failed: register: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    set_addresses({lan("192.168.1.20", c.preferred_address)});
    auto script = std::make_shared<AdvertiserScript>();
    script->answer = c.answer;
    const auto s = start(options(script));
    const auto p = std::to_string(port_);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.last_error, c.last_error);
    if (c.host) {
      EXPECT_EQ(s.preferred_url, "http://" + *c.host + ":" + p);
      EXPECT_EQ(status_as(*c.host), 200u);
    } else {
      // With no name to offer, the preferred URL falls back to the address URL. In the last case
      // no address is preferred either, so both are empty, yet the server is on and answers at its
      // address.
      EXPECT_EQ(s.preferred_url, s.ip_url);
    }
    EXPECT_EQ(s.ip_url,
              c.preferred_address ? std::optional("http://192.168.1.20:" + p) : std::nullopt);
    EXPECT_EQ(status_as("kitchen-pc.local"), 421u) << "only the advertised name is admitted";
    EXPECT_EQ(status_as("192.168.1.20"), 200u);
    {
      std::lock_guard lock(script->mu);
      ASSERT_EQ(script->starts.size(), 1u);
      EXPECT_EQ(
          script->starts[0],
          (advertise::AdvertiseRequest{
              "kitchen-pc", "Kitchen PC", "1.2.3", {*lan::IpAddr::parse("192.168.1.20")}, port_}));
    }
    ASSERT_TRUE(mgr_->stop());
    std::lock_guard lock(script->mu);
    EXPECT_EQ(script->stops, 1) << "stop withdraws the announcement, also a failed one";
  }
}

TEST_F(Manager, AStopWhileTheAdvertiserProbesWinsOverThatStart) {
  make();
  auto script = std::make_shared<AdvertiserScript>();
  script->answer = advertise::AdvertisedName{"kitchen-pc.local", "kitchen-pc"};
  script->hold_start = true;
  // The start blocks in the held probe, so it needs a thread of its own. The options own the
  // advertiser and cannot be copied: they are moved into the lambda, which is mutable so that it
  // can move them on.
  auto starting = std::async(
      std::launch::async, [&, o = options(script)]() mutable { return mgr_->start(std::move(o)); });
  ASSERT_TRUE(script->wait_in_start());
  EXPECT_TRUE(mgr_->status().enabled) << "the server is on while the name is probed";
  EXPECT_EQ(mgr_->status().host, std::nullopt);
  // Returns while the start is still held in the advertiser, which shows that a starting probe
  // does not keep a stop out. The hold is lifted only afterwards, so the order of the two is
  // certain.
  ASSERT_TRUE(mgr_->stop());
  script->let_go();
  const auto s = starting.get();
  ASSERT_TRUE(s);
  // The late start is no error; it answers with the status as it now stands, which is off.
  EXPECT_FALSE(s->enabled);
  EXPECT_FALSE(mgr_->status().enabled);
  EXPECT_FALSE(mgr_->notifies());
  std::lock_guard lock(script->mu);
  EXPECT_EQ(script->stops, 1);
}

TEST_F(Manager, AStartThatOutlivesAStopAndAFreshStartLeavesTheFreshRunAlone) {
  make();
  auto script = std::make_shared<AdvertiserScript>();
  script->answer = advertise::AdvertisedName{"elsewhere.local", "elsewhere"};
  script->hold_start = true;
  auto starting = std::async(
      std::launch::async, [&, o = options(script)]() mutable { return mgr_->start(std::move(o)); });
  ASSERT_TRUE(script->wait_in_start());
  ASSERT_TRUE(mgr_->stop());
  // This run has no advertiser, so its host is the plain "kitchen-pc.local". Had the late start
  // written its result into the wrong run, "elsewhere.local" would show up in the status and be
  // admitted.
  const auto fresh = start(options());
  script->let_go();
  const auto late = starting.get();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->port, fresh.port) << "it answers with the fresh run's status";
  {
    std::lock_guard lock(script->mu);
    EXPECT_EQ(script->stops, 1) << "the late start withdrew its own announcement";
  }
  EXPECT_EQ(mgr_->status().host, "kitchen-pc.local");
  EXPECT_EQ(status_as("elsewhere.local"), 421u);
  ASSERT_TRUE(mgr_->stop());
  std::lock_guard lock(script->mu);
  EXPECT_EQ(script->stops, 1) << "and the fresh run has none to withdraw";
}

TEST_F(Manager, ANewCodeKeepsSessionsRefusesTheOldOneAndForgivesBlockedSources) {
  make();
  EXPECT_EQ(mgr_->regenerate_code().error().text, "web access is not running");
  const auto old_code = *start(options()).code;
  const auto cookie = sign_in();
  for (int i = 0; i < 10; ++i) sign_in_reply("ZZZ-ZZZ", "127.0.0.9");
  EXPECT_EQ(sign_in_reply(old_code, "127.0.0.9").status, 429u);

  auto owner = mgr_->subscribe_owner();
  const auto fresh = mgr_->regenerate_code();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, old_code);
  EXPECT_EQ(mgr_->status().code, *fresh);
  EXPECT_EQ(send(port_, "GET", "/api/v1/session", host(), cookie).status, 200u);
  // 401 rather than 429: the old code is refused as wrong, not because its sender is blocked. The
  // next line shows that the blocked address may sign in again with the new code.
  EXPECT_EQ(sign_in_reply(old_code).status, 401u);
  EXPECT_EQ(sign_in_reply(*fresh, "127.0.0.9").status, 200u);
  EXPECT_EQ(mgr_->status().sessions, 2u);
  // Only the sign-in is heard of; the new code itself publishes nothing.
  const auto events = drain(owner);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<OwnerEvent::SessionConnected>(events[0].kind));
}

TEST_F(Manager, DisconnectEndsOneSessionAndItsStreamsAndDisconnectAllTheRest) {
  start(options());
  const auto first = sign_in();
  const auto second = sign_in("127.0.0.2");
  const auto listed = mgr_->sessions();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ip, *lan::IpAddr::parse("127.0.0.1")) << "oldest first";
  auto stream = open_stream(first);
  auto owner = mgr_->subscribe_owner();
  mgr_->take_audit_lines();

  EXPECT_FALSE(mgr_->disconnect("nobody"));
  EXPECT_TRUE(drain(owner).empty());
  EXPECT_TRUE(mgr_->take_audit_lines().empty());

  ASSERT_TRUE(mgr_->disconnect(listed[0].id));
  EXPECT_TRUE(stream->read_to_close());
  EXPECT_NE(stream->received().find("event: bye\ndata: {\"reason\":\"disconnected\"}\n\n"),
            std::string::npos);
  EXPECT_EQ(send(port_, "GET", "/api/v1/session", host(), first).status, 401u);
  EXPECT_EQ(send(port_, "GET", "/api/v1/session", host(), second).status, 200u);
  EXPECT_EQ(mgr_->take_audit_lines(),
            (std::vector<std::string>{"web: session " + listed[0].id + " ended (disconnected)"}));
  auto events = drain(owner);
  ASSERT_EQ(events.size(), 1u);
  const auto* ended = std::get_if<OwnerEvent::SessionEnded>(&events[0].kind);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->id, listed[0].id);
  EXPECT_EQ(ended->reason, "disconnected");

  auto other_stream = open_stream(second);
  EXPECT_EQ(mgr_->disconnect_all(), 1u);
  EXPECT_TRUE(other_stream->read_to_close());
  EXPECT_NE(other_stream->received().find("event: bye\ndata: {\"reason\":\"disconnected\"}"),
            std::string::npos);
  EXPECT_EQ(mgr_->take_audit_lines(),
            (std::vector<std::string>{"web: 1 session(s) ended (disconnect all)"}));
  // This replaces the vector that `ended` points into, so `ended` must not be used from here on.
  events = drain(owner);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<OwnerEvent::SessionEnded>(events[0].kind).id, listed[1].id);

  EXPECT_EQ(mgr_->disconnect_all(), 0u);
  EXPECT_TRUE(mgr_->take_audit_lines().empty());
  EXPECT_TRUE(drain(owner).empty());
  EXPECT_EQ(mgr_->status().sessions, 0u);
}

TEST_F(Manager, APermissionChangeReachesOpenBrowsersAndTheNextAddIsRefused) {
  start(options());
  const auto cookie = sign_in();
  const std::string add = R"({"text":"hello"})";
  EXPECT_EQ(send(port_, "POST", "/api/v1/clips", host(), cookie + writes(), add).status, 201u);
  auto stream = open_stream(cookie);
  mgr_->set_permission(Permission::kReadOnly);
  EXPECT_NE(stream->read_until("event: permission")
                .find("event: permission\ndata: {\"permission\":\"read_only\"}\n\n"),
            std::string::npos);
  // The same request that gave 201 before. The session is still valid, so the refusal is 403 for
  // the permission and not 401 for the cookie.
  const auto refused = send(port_, "POST", "/api/v1/clips", host(), cookie + writes(), add);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":"read_only"})");
  EXPECT_EQ(mgr_->status().permission, Permission::kReadOnly);

  ASSERT_TRUE(mgr_->stop());
  mgr_->set_permission(Permission::kReadAdd);
  EXPECT_EQ(mgr_->status().permission, Permission::kReadAdd) << "kept while off";
  auto o = options();
  o.permission = Permission::kReadOnly;
  // The permission set while off is read_add, and the options say read_only. The options win.
  EXPECT_EQ(start(std::move(o)).permission, Permission::kReadOnly) << "the next start decides";
}

TEST_F(Manager, NoticesReachBrowsersWithThePublicIdsOfThisRun) {
  make();
  EXPECT_FALSE(mgr_->notifies());
  mgr_->notify(WebNotice::Resync{});  // nobody to tell, nothing to fail
  start(options());
  const auto cookie = sign_in();
  auto stream = open_stream(cookie);

  // A clip no browser has listed yet is named by the id every listing of this run gives it.
  mgr_->notify(WebNotice::ClipRemoved{"a.tvr"});
  mgr_->notify(WebNotice::Resync{});  // events arrive in order: the removal is whole by then
  const auto removed = stream->read_until("event: resync\ndata: {}\n\n");
  const std::string prefix = "event: clip_removed\ndata: {\"id\":\"";
  const auto at = removed.find(prefix);
  ASSERT_NE(at, std::string::npos) << removed;
  // The id is taken as 22 characters, and the next check confirms the length by expecting the
  // closing quote and brace right after it.
  const auto id = removed.substr(at + prefix.size(), 22);
  EXPECT_EQ(removed.substr(at + prefix.size() + 22, 4), "\"}\n\n");
  const auto list = send(port_, "GET", "/api/v1/clips", host(), cookie);
  EXPECT_NE(list.body.find("\"id\":\"" + id + "\""), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("a.tvr"), std::string::npos);

  auto meta =
      source::ClipMeta::minimal(source::ClipKind::kText, "text/plain", "Kitchen PC", 7, false);
  meta.id = "b.tvr";
  mgr_->notify(WebNotice::ClipAdded{meta, "b.tvr"});
  mgr_->notify(WebNotice::ClipPinned{"b.tvr", true});
  // Serves as an end mark with a text of its own: once it has been read, the two clip events sent
  // before it are whole in `all`.
  mgr_->notify(WebNotice::AddressesChanged{{"http://end"}});
  const auto all = stream->read_until("event: addresses\ndata: {\"urls\":[\"http://end\"]}\n\n");
  const std::string added = "event: clip_added\ndata: {\"id\":\"";
  const auto a = all.find(added);
  ASSERT_NE(a, std::string::npos) << all;
  const auto b_id = all.substr(a + added.size(), 22);
  EXPECT_NE(b_id, id);
  EXPECT_EQ(all.find("b.tvr"), std::string::npos) << "internal names never reach a browser";
  EXPECT_NE(all.find("event: clip_pinned\ndata: {\"id\":\"" + b_id + "\",\"pinned\":true}"),
            std::string::npos)
      << all;
}

// A notice comes from the sync loop's thread, which must not wait while an address change
// has the advertiser probe the network.
TEST_F(Manager, NoticesDoNotWaitForAnAdvertiserThatProbes) {
  auto script = std::make_shared<AdvertiserScript>();
  script->answer = advertise::AdvertisedName{"kitchen-pc.local", "kitchen-pc"};
  start(options(script));
  auto stream = open_stream(sign_in());
  {
    // The hold is set only after the start, so that the name is already advertised and just the
    // refresh gets stuck.
    std::lock_guard lock(script->mu);
    script->hold_refresh = true;
  }
  set_addresses({lan("10.0.0.7", true)});
  auto refreshed = std::async(std::launch::async, [this] { return mgr_->refresh_addresses(); });
  ASSERT_TRUE(script->wait_in_refresh());

  auto told = std::async(std::launch::async, [this] { mgr_->notify(WebNotice::Resync{}); });
  // The wait is bounded and its outcome kept, and the advertiser is let go before either future is
  // collected. A notice that did wait for the probe thus fails the check below instead of hanging
  // the test.
  const bool prompt = told.wait_for(kPatience) == std::future_status::ready;
  script->let_go();
  told.get();
  EXPECT_TRUE(prompt) << "the notice waited for the probe";
  EXPECT_NE(stream->read_until("event: resync\ndata: {}\n\n").find("event: resync"),
            std::string::npos);
  EXPECT_TRUE(refreshed.get());
}

TEST_F(Manager, AnAddressRefreshFollowsChangesIntoTheAllowedHostsAndTheAdvertisement) {
  start(options());
  auto owner = mgr_->subscribe_owner();
  // The start has already resolved the same list, so there is nothing new to record.
  EXPECT_FALSE(mgr_->refresh_addresses()) << "unchanged";
  // The same entries in another order count as a change.
  set_addresses({{"fd00::5", "wg0", addrs::AddrKind::Vpn, false}, lan("192.168.1.20", true)});
  EXPECT_TRUE(mgr_->refresh_addresses());
  set_addresses({lan("10.0.0.7", true)});
  EXPECT_TRUE(mgr_->refresh_addresses());
  EXPECT_EQ(status_as("10.0.0.7"), 200u);
  EXPECT_EQ(status_as("192.168.1.20"), 421u);
  EXPECT_EQ(status_as("kitchen-pc.local"), 200u) << "the name the status reports stays admitted";
  EXPECT_EQ(mgr_->status().ip_url, "http://10.0.0.7:" + std::to_string(port_));
  EXPECT_TRUE(drain(owner).empty()) << "telling the owner is the ticker's part";
  ASSERT_TRUE(mgr_->stop());

  set_addresses({lan("10.0.0.8", true)});
  EXPECT_TRUE(mgr_->refresh_addresses()) << "while off only the record changes";
  EXPECT_EQ(mgr_->status().addresses, (std::vector<addrs::LocalAddr>{lan("10.0.0.8", true)}));

  auto script = std::make_shared<AdvertiserScript>();
  script->answer = advertise::AdvertisedName{"kitchen-pc.local", "kitchen-pc"};
  start(options(script));
  {
    std::lock_guard lock(script->mu);
    script->answer = base::Unexpected(WebError::advertise("register: gone"));
  }
  set_addresses({lan("10.0.0.9", true)});
  EXPECT_TRUE(mgr_->refresh_addresses());
  auto s = mgr_->status();
  // A refresh that fails takes the host away along with the name's admission, but the new address
  // is still admitted. The server stays reachable by address while the warning stands.
  EXPECT_EQ(s.host, std::nullopt);
  EXPECT_EQ(s.last_error, "web access is on, but advertisement failed: register: gone");
  EXPECT_EQ(status_as("kitchen-pc.local"), 421u);
  EXPECT_EQ(status_as("10.0.0.9"), 200u);
  {
    std::lock_guard lock(script->mu);
    script->answer = advertise::AdvertisedName{"kitchen-pc-3.local", "kitchen-pc-3"};
    ASSERT_EQ(script->refreshes.size(), 1u);
    EXPECT_EQ(script->refreshes[0].addresses,
              (std::vector<lan::IpAddr>{*lan::IpAddr::parse("10.0.0.9")}));
    EXPECT_EQ(script->refreshes[0].port, port_);
  }
  // The preferred address stays the same and only a second one is added. That is change enough to
  // ask the advertiser again, and its new answer brings the host back.
  set_addresses({lan("10.0.0.9", true), lan("10.0.0.10")});
  EXPECT_TRUE(mgr_->refresh_addresses());
  s = mgr_->status();
  EXPECT_EQ(s.host, "kitchen-pc-3.local");
  EXPECT_EQ(s.last_error, std::nullopt) << "a later refresh that succeeds clears the warning";
  EXPECT_EQ(status_as("kitchen-pc-3.local"), 200u);
  EXPECT_EQ(status_as("10.0.0.10"), 200u);
}

TEST_F(Manager, AServerThreadHeldUpByItsClipSourceDoesNotHoldUpTheStopForLong) {
  std::vector<std::pair<std::string, std::string>> recorded;
  ManagerDeps deps;
  deps.record_error = [&](const std::string& context, const std::string& message) {
    recorded.emplace_back(context, message);
  };
  make(std::move(deps));
  start(options());
  const auto cookie = sign_in();
  source_->hold_lists();
  auto listing = std::async(std::launch::async,
                            [&] { return send(port_, "GET", "/api/v1/clips", host(), cookie); });
  // The stop must come only once the server thread is stuck inside the source. Without this wait
  // it might end the thread before the listing began, and nothing would be recorded.
  ASSERT_TRUE(source_->wait_listing());
  ASSERT_TRUE(mgr_->stop());
  EXPECT_EQ(recorded,
            (std::vector<std::pair<std::string, std::string>>{
                {"web", "the web server thread did not finish within the stop timeout"}}));
  EXPECT_FALSE(mgr_->status().enabled);
  EXPECT_EQ(mgr_->status().last_error, std::nullopt) << "not the owner's error to read";
  // The hold must end before `listing.get()`, because the request reads until its connection
  // closes and the server thread is still waiting in the source.
  source_->let_go();
  listing.get();
  start(options());  // the manager is whole again
}

// The names the kernel shows for this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  // Linux keeps one directory per thread here, with the thread's name in "comm". A thread that
  // ends during the walk can leave its file unreadable; its name is then empty and matches
  // nothing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.push_back(name);
  }
  return out;
}

bool has_thread(const std::string& name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(Manager, TheAddressTickerRunsUnderACutNameAndDoesNotKeepTheManagerAlive) {
  make();
  start(options());
  EXPECT_TRUE(has_thread("tolvarine-web"));
  std::weak_ptr<WebAccessManager> weak = mgr_;
  mgr_->spawn_address_ticker();
  // Linux keeps at most 15 characters of a thread name, and "tolvarine-web-a" is exactly that
  // long. Waiting for it also makes sure the ticker is running before the manager is dropped;
  // otherwise the last check could pass without a ticker.
  EXPECT_TRUE(eventually([] { return has_thread("tolvarine-web-a"); }));
  // Drops the fixture's reference without a stop, so the manager goes away while its server is on.
  // If the ticker kept a strong reference between ticks, `weak` would not expire.
  mgr_.reset();
  // The ticker holds it only for the length of a tick.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace tolvarine_core::web::manager
