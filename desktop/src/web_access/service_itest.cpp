// Browser access over a running sync loop: the server started as the desktop starts it, with
// the loop's clips as its source, and the loop's history changes reaching a signed-in
// browser's event stream as they happen, under the public ids the browser knows the clips by.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/strict_json.hpp"
#include "history/history_store.hpp"
#include "settings/app_config.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "sync_loop/loop_itest_support.hpp"
#include "sync_loop/shared.hpp"
#include "web_access/service.hpp"

namespace tolvarine_desktop::web_access {
namespace {

using tolvarine_core::base::Json;
constexpr const char* kHere = "0a0a0a0a";

// A failed connect is recorded without stopping the test, and the descriptor comes back either
// way. The caller owns it; `Http` closes it in its destructor.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// One HTTP exchange or stream on loopback, read with a deadline so a missing answer fails the
// test instead of holding it.
class Http {
 public:
  explicit Http(std::uint16_t port) : port_(port), fd_(connect_loopback(port)) {}
  ~Http() { ::close(fd_); }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Each line in `headers` must already end with CRLF, because the blank line that ends the head
  // is appended straight after it. A body brings its own Content-Length, and an empty one sends
  // none. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
  // that would end the test process.
  void send(const std::string& method, const std::string& target, const std::string& headers,
            const std::string& body = {}) {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers;
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  // Reads until `marker` has come, then up to the next line break; what followed the marker.
  std::optional<std::string> after(const std::string& marker,
                                   std::chrono::milliseconds within = std::chrono::seconds(30)) {
    // One deadline covers the whole call, so a stream that keeps sending other data cannot extend
    // the wait with each read.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      // The search starts at `used_`, so text before a found marker is passed over for good and
      // answers must be asked for in the order they arrive. A marker whose line is still
      // incomplete leaves `used_` alone and is found again after the next read.
      if (const auto at = buf_.find(marker, used_); at != std::string::npos) {
        const auto from = at + marker.size();
        if (const auto end = buf_.find('\n', from); end != std::string::npos) {
          // Stops on the line break, not after it. A carriage return before it stays in the
          // result: "HTTP/1.1 201 Created\r\n" read after "HTTP/1.1 " gives "201 Created\r", so
          // callers compare prefixes or cut the value.
          used_ = end;
          return buf_.substr(from, end - from);
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char tmp[16384];
      const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  std::uint16_t port_;
  int fd_;
  std::string buf_;
  std::size_t used_ = 0;
};

// Runs the service against a real loop device in temporary directories. Members are destroyed in
// reverse order, so `web_` goes before the `device_` and `settings_` it points into.
class WebOverALoop : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::AppConfig config;
    // The test posts a clip from the browser, which any other permission would refuse.
    config.web_permission = "read_add";
    settings_.emplace(settings::AppPaths::from_environment(), config);

    tolvarine_test::LoopDeviceOptions o;
    o.device_id = kHere;
    o.home = device_home_.path();
    o.open_medium = [this] { return sync_loop::itest::folder_at(root_.path()); };
    o.real_clipboard = false;
    o.clipboard = clipboard_.clipboard();
    device_.emplace(std::move(o));

    WebAccessWorld w;
    // An aliasing pointer with an empty owner: it points at the device's record but owns nothing
    // and never deletes it. `device_` therefore has to outlive every use the service makes of it;
    // the registry and the engine below are lent the same way.
    w.shared = std::shared_ptr<sync_loop::Shared>(std::shared_ptr<void>(), &device_->shared());
    w.history_db = device_->data_dir() / "tolvarine" / "history.db";
    w.local_only = std::shared_ptr<history::LocalOnlyRegistry>(std::shared_ptr<void>(),
                                                               &device_->local_only());
    // The engine is looked up when the hook is called, not here, where the device has not started
    // yet.
    w.engine = [this] {
      return std::shared_ptr<tolvarine_core::engine::SyncEngine>(std::shared_ptr<void>(),
                                                                 &device_->engine());
    };
    w.control = [this] { return device_->control(); };
    // The fixture puts nothing in this directory, so the keep-awake search has no program to find
    // there and the test leaves the machine's own sleep settings alone.
    w.keep_awake.search_path = empty_bin_.path().string();
    web_.emplace(*settings_, std::move(w));
    // As the application's record holds it before any loop starts.
    device_->shared().web = web_->notices();
    device_->start();
  }
  void TearDown() override {
    // The server stops first because its hooks and borrowed pointers lead into the device. The
    // checks cover a SetUp that ended before either was built.
    if (web_) web_->shut_down();
    if (device_) device_->stop();
  }

  // Signed in, the event stream open and greeted.
  std::unique_ptr<Http> open_stream(std::uint16_t port, const std::string& code) {
    Http login(port);
    login.send("POST", "/api/v1/session", writes(port), R"({"code":")" + code + R"("})");
    const auto cookie = login.after("set-cookie: ");
    EXPECT_TRUE(cookie.has_value());
    if (!cookie) return nullptr;
    // Only the name and value go back: "set-cookie: a=b; Path=/" becomes "Cookie: a=b". The cookie
    // is kept for the later post as well.
    cookie_ = "Cookie: " + cookie->substr(0, cookie->find(';')) + "\r\n";
    auto stream = std::make_unique<Http>(port);
    stream->send("GET", "/api/v1/events", cookie_);
    // Waiting for the greeting ensures the stream is up before the test changes the history, so
    // the first event is not missed.
    EXPECT_TRUE(stream->after("event: hello").has_value());
    return stream;
  }
  static std::string writes(std::uint16_t port) {
    return "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nX-TVR-Web: 1\r\n";
  }
  // The data of the next event of that name on the stream.
  static Json next(Http& stream, const std::string& event) {
    // The marker spans two lines, so the data line must directly follow the event's name. Events
    // of other names that came earlier are skipped and cannot be asked for afterwards. Unparsable
    // data gives a discarded value rather than an exception, and the caller's comparison then
    // fails.
    const auto data = stream.after("event: " + event + "\ndata: ");
    EXPECT_TRUE(data.has_value()) << "no " << event;
    return data ? Json::parse(*data, nullptr, false) : Json();
  }
  std::string newest_name() {
    return device_->shared().history.with([](const std::deque<sync_loop::HistoryEntry>& l) {
      return l.empty() ? std::string() : l.front().name;
    });
  }

  tolvarine_test::TempHome home_;
  tolvarine_test::TempDir root_;
  tolvarine_test::TempDir device_home_;
  tolvarine_test::TempDir empty_bin_;
  sync_loop::itest::ClipboardScript clipboard_;
  std::optional<settings::SettingsStore> settings_;
  std::optional<tolvarine_test::LoopDevice> device_;
  std::optional<WebAccessService> web_;
  std::string cookie_;
};

TEST_F(WebOverALoop, HistoryChangesReachTheBrowserUnderTheIdsItKnowsTheClipsBy) {
  auto started = web_->start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->status.permission, tolvarine_core::web::Permission::kReadAdd);
  const auto port = *started->status.port;
  auto stream = open_stream(port, *started->status.code);
  ASSERT_TRUE(stream);

  // A copy on this computer.
  clipboard_.copy_text("copied on the desktop");
  Json added = next(*stream, "clip_added");
  EXPECT_EQ(added["text"], "copied on the desktop") << added.dump();
  EXPECT_EQ(added["kind"], "text");
  EXPECT_NE(added["id"], newest_name()) << "a public id, never the clip's name";

  // A clip the browser adds goes through the loop and comes back as the same id.
  Http create(port);
  create.send("POST", "/api/v1/clips",
              writes(port) + cookie_ + "Content-Type: application/json\r\n",
              R"({"text":"typed in the browser"})");
  const auto created = create.after("HTTP/1.1 ");
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(created->starts_with("201")) << *created;
  added = next(*stream, "clip_added");
  EXPECT_EQ(added["text"], "typed in the browser") << added.dump();
  const std::string id = added["id"].get<std::string>();
  // Read only once "clip_added" has come, when the browser's clip is already at the front of the
  // list. The control messages below need this internal name, while the events they cause must
  // carry the public `id`.
  const std::string name = newest_name();

  device_->send(sync_loop::control::SetPin{name, true});
  Json pinned = next(*stream, "clip_pinned");
  EXPECT_EQ(pinned, Json::parse(R"({"id":")" + id + R"(","pinned":true})"));

  device_->send(sync_loop::control::DeleteClip{name});
  Json removed = next(*stream, "clip_removed");
  EXPECT_EQ(removed, Json::parse(R"({"id":")" + id + R"("})"));

  // Clearing is announced as one "resync" with an empty object, not as a removal for each clip.
  device_->send(sync_loop::control::ClearRemoteHistory{});
  EXPECT_EQ(next(*stream, "resync"), Json::object());
}

}  // namespace
}  // namespace tolvarine_desktop::web_access
