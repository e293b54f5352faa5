// The browser access server over a history home of the caller's, for the browser tests: one
// device (id 0a0a0a0a, the test vault's key) with its history below <home>/.local/share, its
// sync loop running over the folder <home>/medium with a clipboard that stays empty, and the
// server on 127.0.0.1. Prints "ready <port>" once it serves; SIGINT or SIGTERM stop it.
//
//   web_history_server --home DIR --code CODE [--port N] [--name TEXT]
//                      [--permission read_only|read_add] [--delay-scale X]
//                      [--seed [--seed-notes N] [--seed-large]]
//
// --seed puts a few clips of every kind into an empty history first, among them a sensitive
// and a local-only one that a browser must never see; --seed-notes adds N short texts
// ("Note 1" oldest) before them, --seed-large a 3 MiB file "archive.bin" whose byte i is
// large_file_byte(i) and a 1920x1080 PNG.
//
// Lines on standard input, each answered on standard output:
//   permission read_only|read_add   changes it as the owner would ("ok")
//   history                         one line per history row, newest first:
//                                   "clip <mime> <text as a JSON string, or null>", then "end"
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/file_payload.hpp"
#include "foundation/format.hpp"
#include "history/history_store.hpp"
#include "imaging/imaging.hpp"
#include "support/loop_device.hpp"
#include "sync/watched_folder.hpp"
#include "sync_loop/clipboard.hpp"
#include "web/event_bus.hpp"
#include "web/router.hpp"
#include "web/server.hpp"
#include "web/web_state.hpp"
#include "web_access/web_source.hpp"

namespace {

namespace fs = std::filesystem;
namespace fmtc = tolvarine_core::format;
namespace web = tolvarine_core::web;
namespace sl = tolvarine_desktop::sync_loop;
namespace ws = tolvarine_desktop::web_source;
using tolvarine_core::Result;

// This server's own device, and a second id that is used solely as the sender of some seeded
// clips, so that the history shows clips from two devices.
constexpr const char* kDeviceId = "0a0a0a0a";
constexpr const char* kLaptopId = "0b0b0b0b";

struct Options {
  fs::path home;
  std::string code;
  std::uint16_t port = 0;
  std::string name = "Test Desk";
  web::Permission permission = web::Permission::kReadOnly;
  double delay_scale = 1.0;
  bool seed = false;
  std::size_t seed_notes = 0;
  bool seed_large = false;
};

// Exits with 2, where a failure at run time ends in 1 through main(). As it never returns, callers
// may use the checked value right after it, as parse() does with *p.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "web_history_server: " << why
            << "\nusage: web_history_server --home DIR --code CODE [--port N] [--name TEXT]"
               " [--permission read_only|read_add] [--delay-scale X]"
               " [--seed [--seed-notes N] [--seed-large]]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Steps i onto the value, so the loop's own ++i then moves past it. An option that comes last
    // has no value and ends in usage().
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--home") {
      o.home = value();
    } else if (arg == "--code") {
      o.code = value();
    } else if (arg == "--port") {
      const std::string v = value();
      char* end = nullptr;
      const unsigned long n = std::strtoul(v.c_str(), &end, 10);
      // The empty check is needed because strtoul leaves end on the terminator for "", which would
      // pass as 0. The *end check refuses trailing text such as "80x". Port 0 is allowed and lets
      // the system pick a free one.
      if (v.empty() || *end != '\0' || n > 65535) usage("bad port " + v);
      o.port = static_cast<std::uint16_t>(n);
    } else if (arg == "--name") {
      o.name = value();
    } else if (arg == "--permission") {
      const auto p = web::parse_permission(value());
      if (!p) usage("the permission is read_only or read_add");
      o.permission = *p;
    } else if (arg == "--delay-scale") {
      const std::string v = value();
      char* end = nullptr;
      o.delay_scale = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || o.delay_scale < 0) usage("bad delay scale " + v);
    } else if (arg == "--seed") {
      o.seed = true;
    } else if (arg == "--seed-notes") {
      const std::string v = value();
      char* end = nullptr;
      const unsigned long n = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n > 10'000) usage("bad note count " + v);
      o.seed_notes = n;
    } else if (arg == "--seed-large") {
      o.seed_large = true;
    } else {
      usage("unknown argument " + arg);
    }
  }
  if (o.home.empty() || o.code.empty()) usage("--home and --code are required");
  // Checked after the loop so that the options may come in any order: --seed-large before --seed
  // is fine.
  if ((o.seed_notes > 0 || o.seed_large) && !o.seed)
    usage("--seed-notes and --seed-large need --seed");
  return o;
}

// A clipboard nobody copies to; what the loop writes is accepted and forgotten.
class QuietClipboard final : public sl::Clipboard {
 public:
  // A successful result around an empty optional: the read worked and there was nothing to read,
  // which is different from an error.
  Result<std::optional<std::string>> read_text() override { return std::optional<std::string>(); }
  Result<std::optional<std::string>> read_png() override { return std::optional<std::string>(); }
  Result<std::optional<std::vector<tolvarine_desktop::platform::ClipboardFile>>> read_files()
      override {
    return std::optional<std::vector<tolvarine_desktop::platform::ClipboardFile>>();
  }
  Result<void> write_text(std::string) override { return {}; }
  Result<void> write_png(std::string) override { return {}; }
  Result<void> write_files(std::string, std::optional<std::string>) override { return {}; }
  // Stays constant, so the count never reports a new copy.
  std::uint64_t change_count() const override { return 0; }
};

// The loop's news, told to the browsers as the desktop tells them.
class BusNotifier final : public sl::WebNotifier {
 public:
  BusNotifier(std::shared_ptr<web::EventBus> bus, ws::DeviceNames names)
      : bus_(std::move(bus)), names_(std::move(names)) {}
  // Set before the loop starts; not owned, as the state holds the source, which must go
  // before the device's history registry.
  std::weak_ptr<web::WebState> state;

  // Both conditions are needed: the events carry ids issued by the state, and a bus that is off
  // has nobody to tell.
  bool wants_events() const override { return !state.expired() && bus_->is_on(); }
  // Turns the loop's entry and its decrypted payload into the metadata a browser gets. A device
  // that names_ doesn't know is shown by its raw id. The lock keeps the state alive for the whole
  // call; if it is gone, the event is dropped.
  void clip_added(const sl::HistoryEntry& e, std::span<const std::uint8_t> payload) override {
    const auto s = state.lock();
    if (!s) return;
    const auto named = names_.find(e.device);
    auto meta = ws::meta_from_plaintext(
        ws::minimal_meta(e.name, e.mime, named == names_.end() ? e.device : named->second, e.ts,
                         e.pinned),
        e.mime, payload);
    // Browsers get an issued id in place of the history name. Removals and pin changes pass the
    // same name through issue_id(), so all three events refer to a clip in the same way.
    meta.id = s->issue_id(e.name);
    bus_->publish(web::SseEvent::ClipAdded{std::move(meta)});
  }
  void clip_removed(const std::string& name) override {
    if (const auto s = state.lock()) bus_->publish(web::SseEvent::ClipRemoved{s->issue_id(name)});
  }
  void pin_changed(const std::string& name, bool pinned) override {
    if (const auto s = state.lock()) {
      bus_->publish(web::SseEvent::ClipPinned{s->issue_id(name), pinned});
    }
  }
  // One event tells browsers to load the list again, in place of a removal for each clip.
  void cleared() override { bus_->publish(web::SseEvent::Resync{}); }

 private:
  std::shared_ptr<web::EventBus> bus_;
  ws::DeviceNames names_;
};

// A view without ownership: the text behind it must outlive the span.
std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class T>
T must(Result<T> r, const char* what) {
  // Turns an error result into an exception that names the step. In run() it ends the program
  // through main(), while answer() catches it for the history command and replies with an error
  // line.
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().user_message());
  return std::move(*r);
}

// The payload is what gets sealed, so for the file kinds it is already the encoded file payload
// and not the bare file bytes. The flags come last with defaults, so ordinary clips list three
// values.
struct SeedClip {
  std::string device;
  std::string mime;
  std::string payload;
  bool sensitive = false;
  bool local_only = false;
};

// What a test recomputes to compare a download with.
char large_file_byte(std::size_t i) {
  // The first term repeats every 256 bytes; the second adds 1 per 4 KiB block, so neighbouring
  // blocks differ and a swapped one shows up. Byte 1 is 7, byte 37 is 259 & 0xff = 3, byte 4096 is
  // 1. The whole pattern repeats after 1 MiB.
  return static_cast<char>((i * 7 + (i >> 12)) & 0xff);
}

// Sealed with the test vault's key and written as the sync loop writes them, newest last.
void seed(tolvarine_test::LoopDevice& device, const Options& o) {
  auto store = must(device.open_history(), "history");
  // A single row is enough to leave the history alone, so a restart with --seed on the same home
  // doesn't add the clips twice.
  if (!must(store.page_before(std::nullopt, 1), "history").empty()) return;
  std::string pixels(640 * 360 * 4, '\0');
  // i / 4 is the pixel's index, so its four channels, alpha included, share one value. As 640 is
  // no multiple of 251, the pattern shifts from row to row: row 1 starts at 640 % 251 = 138.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>((i / 4) % 251);
  const std::string photo = must(tolvarine_core::imaging::rgba_to_png(640, 360, pixels), "png");
  auto one = must(fmtc::encode_file_payload("report.pdf", "application/pdf",
                                            span_of("%PDF-1.4\n% a small report\n")),
                  "file");
  const std::string notes = "buy milk\n", todo = "call the plumber\n";
  // Each entry pairs a file's name, type and size with its bytes; the sizes are taken from the
  // same strings as the spans so that they agree.
  auto set =
      must(fmtc::encode_files_payload({{{"notes.txt", "text/plain", notes.size()}, span_of(notes)},
                                       {{"todo.txt", "text/plain", todo.size()}, span_of(todo)}}),
           "files");
  // Grows by whole sentences of 39 bytes until it reaches 10,000: 257 of them, 10,023 bytes.
  std::string long_text;
  while (long_text.size() < 10'000) long_text += "A long paragraph of text that goes on. ";

  // Collected oldest first, since the position in this list decides both the timestamp and the
  // sequence number below.
  std::vector<SeedClip> clips;
  for (std::size_t i = 1; i <= o.seed_notes; ++i) {
    clips.push_back({kLaptopId, "text/plain", fmt::format("Note {}", i)});
  }
  if (o.seed_large) {
    std::string bytes(3u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = large_file_byte(i);
    auto file =
        must(fmtc::encode_file_payload("archive.bin", "application/octet-stream", span_of(bytes)),
             "file");
    clips.push_back(
        {kDeviceId, "application/x-tolvarine-file", std::string(file.begin(), file.end())});
    std::string screen(1920 * 1080 * 4, '\0');
    for (std::size_t i = 0; i < screen.size(); i += 4) {
      const std::size_t x = (i / 4) % 1920, y = (i / 4) / 1920;
      // Red runs from 0 at the left edge to 255 at x = 1919, green likewise from top to bottom; at
      // x = 960 red is 960 * 255 / 1919 = 127. Blue is constant and alpha is opaque.
      screen[i] = static_cast<char>(x * 255 / 1919);
      screen[i + 1] = static_cast<char>(y * 255 / 1079);
      screen[i + 2] = static_cast<char>(160);
      screen[i + 3] = static_cast<char>(255);
    }
    clips.push_back({kDeviceId, "image/png",
                     must(tolvarine_core::imaging::rgba_to_png(1920, 1080, screen), "png")});
  }
  // The trailing values are sensitive, then local_only: the password clip has the first, the last
  // clip both. Being at the end, these stay the newest entries however many notes are added.
  const std::vector<SeedClip> kinds = {
      {kDeviceId, "text/plain", "Welcome to the browser view"},
      {kLaptopId, "text/plain", "https://example.com/docs"},
      {kDeviceId, "image/png", photo},
      {kLaptopId, "application/x-tolvarine-file", std::string(one.begin(), one.end())},
      {kDeviceId, "application/x-tolvarine-files", std::string(set.begin(), set.end())},
      {kDeviceId, "text/plain", long_text},
      {kDeviceId, "text/plain", "secret password hunter2", true},
      {kDeviceId, "text/plain", "kept on this device only", true, true},
  };
  clips.insert(clips.end(), kinds.begin(), kinds.end());
  // The same fixture keys that history_lines() opens the clips with; sealing with others would
  // make its decoding fail.
  const auto keys = tolvarine_test::loop_fixture::vault_keys();
  auto& random = tolvarine_core::base::system_random();
  // Clips lie one minute apart and all in the past. With the eight kinds alone, the first is
  // stamped 8 minutes ago and the last, at start + 7 minutes, 1 minute ago.
  const std::uint64_t start = web::unix_now_ms() - clips.size() * 60'000;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const SeedClip& c = clips[i];
    const std::uint64_t ts = start + i * 60'000;
    // Sequence numbers start at 1. The sensitive flag is sealed into the clip itself.
    auto raw = must(
        fmtc::encode_clip_with_seq_at_epoch(keys.current, c.device, ts, i + 1, c.mime,
                                            span_of(c.payload), c.sensitive, keys.epoch, random),
        "seal");
    // Made from the same timestamp and device as the sealed clip, so that name and content agree.
    const auto name = must(fmtc::make_clip_name(ts, c.device, random), "name").to_filename();
    const std::string bytes(raw.begin(), raw.end());
    // The row repeats the sensitive flag beside the sealed bytes. local_only is given to the row
    // alone and isn't passed to the sealing above.
    auto put = store.insert_flagged(
        {name, static_cast<std::int64_t>(ts), bytes, c.sensitive, c.local_only});
    if (!put) throw std::runtime_error("history: " + put.error().user_message());
  }
}

// Opens the history afresh on each call and decrypts what is stored there, so the answer shows the
// database itself and not what the web server would tell a browser.
std::string history_lines(tolvarine_test::LoopDevice& device) {
  auto store = must(device.open_history(), "history");
  const auto keys = tolvarine_test::loop_fixture::vault_keys();
  std::string out;
  for (const auto& row : must(store.page_before(std::nullopt, 1'000'000), "history")) {
    const auto raw = must(store.raw_by_name(row.name), "history");
    // A row whose stored bytes aren't found gets no line, so there can be fewer lines than rows.
    if (!raw) continue;
    const auto opened = must(fmtc::decode_clip_with_keys(keys, span_of(*raw)), "open");
    const std::string& mime = opened.header.content_type;
    const nlohmann::json text = mime.starts_with("text/")
                                    ? nlohmann::json(std::string(opened.plaintext.view()))
                                    : nlohmann::json(nullptr);
    // The JSON form escapes line breaks, so a text of several lines still takes one output line.
    // The replace handler puts a substitute character for invalid UTF-8, where the default would
    // throw.
    out += fmt::format("clip {} {}\n", mime,
                       text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return out + "end\n";
}

// Each reply ends in a newline, and failures come back as an "error ..." line instead of ending
// the program. The history text is built completely before it is returned, so a failure halfway
// gives just the error line and no partial list.
std::string answer(const std::string& line, tolvarine_test::LoopDevice& device,
                   web::WebState& state, web::EventBus& bus) {
  constexpr std::string_view kPermission = "permission ";
  if (line.starts_with(kPermission)) {
    const auto p = web::parse_permission(line.substr(kPermission.size()));
    if (!p) return "error the permission is read_only or read_add\n";
    // As the desktop does when its owner changes it: the sessions follow at once.
    state.set_permission(*p);
    // Published after the state has changed, so a browser that reacts to the event at once meets
    // the new permission.
    bus.publish(web::SseEvent::PermissionChanged{*p});
    return "ok\n";
  }
  if (line == "history") {
    try {
      return history_lines(device);
    } catch (const std::exception& e) {
      return std::string("error ") + e.what() + "\n";
    }
  }
  return "error unknown command " + line + "\n";
}

// Answers the lines of standard input until it ends or `stop_fd` turns readable.
void serve_commands(int stop_fd, tolvarine_test::LoopDevice& device, web::WebState& state,
                    web::EventBus& bus) {
  // Keeps an unfinished line between reads, since a read may end in the middle of one.
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      // A signal handler can interrupt the wait; that is no failure, so poll again.
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before standard input, so that a stop wins over commands still waiting to be read.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The end of input, or a read error, ends just this command loop; the server keeps serving
    // until a signal. A last line without a newline goes unanswered.
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    // One read can bring several lines. After "history\nperm" the first is answered and "perm"
    // stays in pending for the next read.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Flushed per reply, as output to a pipe is buffered and the caller would wait for an answer
      // that had not left yet.
      std::cout << answer(line, device, state, bus) << std::flush;
    }
  }
}

// The port goes in as the wish and comes out as the one really bound. The caller gets the
// listening socket; on failure it is closed here and an exception thrown.
int listen_on(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    // Copied before close(), which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error(fmt::format("127.0.0.1:{}: {}", port, why));
  }
  // With port 0 the system chooses during bind, so the real number has to be read back from the
  // socket.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int run(const Options& o) {
  // Before any thread starts, so that only the waiting thread below takes them.
  sigset_t stops;
  // Threads inherit the mask of the one that creates them, and sigwait() needs its signals
  // blocked. Blocked later, a signal could reach another thread and kill the process without the
  // orderly stop below.
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  const auto code = web::code::AccessCode::normalize(o.code);
  if (!code) usage("the access code is six letters and digits");
  // Creates the home as well if it is missing.
  fs::create_directories(o.home / "medium");

  const ws::DeviceNames names = ws::device_names_of({{kDeviceId, o.name}, {kLaptopId, "Laptop"}});
  auto bus = std::make_shared<web::EventBus>();
  auto notifier = std::make_shared<BusNotifier>(bus, names);

  tolvarine_test::LoopDeviceOptions lo;
  lo.device_id = kDeviceId;
  lo.home = o.home;
  // Holds its own copy of the path, so it doesn't depend on the options when the device calls it.
  lo.open_medium = [root = o.home /
                           "medium"]() -> std::unique_ptr<tolvarine_core::backend::SyncBackend> {
    return std::make_unique<tolvarine_core::backend::WatchedFolder>(
        must(tolvarine_core::backend::WatchedFolder::open(root), "medium"));
  };
  lo.real_clipboard = false;
  lo.clipboard = std::make_unique<QuietClipboard>();
  lo.web = notifier;
  tolvarine_test::LoopDevice device(std::move(lo));
  // Done before device.start(), so the loop isn't running yet while the clips go in.
  if (o.seed) seed(device, o);

  // Pointers without ownership: they share an empty owner, so releasing them deletes nothing. The
  // device must therefore outlive the source and the state, which its earlier declaration ensures,
  // as locals are destroyed in reverse order.
  auto shared = std::shared_ptr<sl::Shared>(std::shared_ptr<void>(), &device.shared());
  auto registry = std::shared_ptr<tolvarine_desktop::history::LocalOnlyRegistry>(
      std::shared_ptr<void>(), &device.local_only());
  device.start();
  auto source = std::make_shared<ws::DesktopClipSource>(
      shared, device.engine().keys(), device.data_dir() / "tolvarine" / "history.db", registry,
      o.name, names, device.control());

  std::uint16_t port = o.port;
  // Comes before the state is configured, because config.port needs the real number when the
  // caller asked for 0.
  const int fd = listen_on(port);
  web::WebStateConfig config;
  config.device_name = o.name;
  config.version = "test";
  config.bus = bus;
  config.code = *code;
  config.session_epoch = 1;
  config.allowed_hosts = {"localhost", "127.0.0.1"};
  config.delay_scale = o.delay_scale;
  config.source = source;
  // A fresh random key on each start, so it is not shared between runs.
  if (auto r = tolvarine_core::base::fill_random(config.id_key); !r) {
    throw std::runtime_error("random: " + r.error().user_message());
  }
  // 25 MiB, which is 26,214,400 bytes.
  config.max_upload_bytes = 25ull << 20;
  config.permission = o.permission;
  config.port = port;
  auto state = std::make_shared<web::WebState>(std::move(config));
  notifier->state = state;
  bus->set_on(true);

  web::HttpServer server;
  auto router = std::make_shared<web::Router>(state, server);
  // Waits for one of the blocked signals in ordinary thread context, where calling shutdown() is
  // allowed; a signal handler could not do that freely.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stops, &sig);
    server.shutdown();
  });
  // Lets this thread wake serve_commands(), which otherwise sleeps in poll() without a time limit.
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::thread commands([&] { serve_commands(stop_pipe[0], device, *state, *bus); });
  std::string failure;
  // Blocks until the server ends. The callback gets an empty string once it serves, and only then
  // is "ready" printed, with the bound port and a flush so that a waiting test sees it. An error
  // is kept for the exit code, so that the cleanup below still runs.
  server.run(fd, router, [&](std::string error) {
    if (!error.empty()) {
      failure = error;
      return;
    }
    std::cout << "ready " << port << std::endl;
  });
  const char stop = 's';
  (void)!::write(stop_pipe[1], &stop, 1);
  // Joined before the pipe is closed, as the thread still polls its read end.
  commands.join();
  ::close(stop_pipe[0]);
  ::close(stop_pipe[1]);
  // Sent to that thread alone. The signal is blocked there, so it wakes sigwait() and doesn't kill
  // the process.
  pthread_kill(stopper.native_handle(), SIGTERM);  // ends the wait if no signal came
  stopper.join();
  // Last, because both the server and the command thread work on the device's history.
  device.stop();
  if (!failure.empty()) {
    std::cerr << "web_history_server: " << failure << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Outside the try block, as bad arguments leave through usage() with 2 and don't throw.
  const Options o = parse(argc, argv);
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::cerr << "web_history_server: " << e.what() << "\n";
    return 1;
  }
}
