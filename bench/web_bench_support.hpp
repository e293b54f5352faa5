// What the browser access server benchmarks share: a clip source of their own in memory (a
// history like a user's, and file clips whose bytes are read from a real file on disk), a real
// server on 127.0.0.1 over it, sign-in from any loopback address, raw loopback sockets, the
// resident size and percentiles. Loopback only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/clip_source.hpp"
#include "web/router.hpp"
#include "web/server.hpp"
#include "web/testing/http_reply.hpp"
#include "web/testing/memory_source.hpp"
#include "web/web_state.hpp"

namespace web_bench {

namespace web = tolvarine_core::web;
namespace source = tolvarine_core::web::source;
namespace fs = std::filesystem;

inline constexpr std::string_view kAccessCode = "ABC234";

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "web bench: %s\n", what.c_str());
  std::exit(1);
}

// Clips in memory, newest last added; a clip's bytes are either held or read from a file.
using BenchSource = web::testing_support::MemorySource;

// A stored clip's name as the history writes them: time, device tag, sequence.
inline std::string clip_name(std::uint64_t ts, std::size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llu-%08zx-0001.tvr", static_cast<unsigned long long>(ts),
                i * 2654435761u % 0xffffffffu);
  return buf;
}

// A history like a user's, `clips` long, the newest last added: mostly short texts, a few long
// ones (one text in twelve past the 8 KiB sent inline), links, pictures and files, in two
// devices' names, with quotes, line breaks and text beyond ASCII that the JSON must escape.
inline void fill_history(BenchSource& src, std::size_t clips) {
  static const char* const kWords[] = {
      "the",       "meeting", "moved",   "to",       "Thursday", "at",        "10:30",    "café",
      "naïve",     "Zürich",  "résumé",  "invoice",  "#4471",    "\"final\"", "draft",    "please",
      "review",    "branch",  "fix",     "build",    "日本語",   "Москва",    "🙂",     "ok",
      "password",  "reset",   "link",    "tomorrow", "shopping", "milk",      "eggs",     "bread",
      "{\"a\":1}", "path",    "C:\\tmp", "ssh",      "deploy",   "v2.4.1",    "tab\tsep", "über"};
  constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];
  // Text lengths in bytes, most of them short.
  static const std::size_t kLengths[] = {18, 32, 45, 60, 90, 120, 160, 240, 400, 800, 2400, 9000};
  std::uint64_t rng = 0x9e3779b97f4a7c15ull;
  const auto next = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  const std::uint64_t newest = 1'767'000'000'000ull;
  for (std::size_t i = 0; i < clips; ++i) {
    const std::uint64_t ts = newest - (clips - i) * 47'000;
    const std::string device = i % 3 == 0 ? "Laptop" : "Kitchen PC";
    const bool pinned = i % 97 == 0;
    const auto kind_pick = next() % 20;
    source::ClipMeta meta;
    std::string bytes;
    if (kind_pick < 12) {  // text
      const auto want = kLengths[next() % (sizeof kLengths / sizeof kLengths[0])];
      while (bytes.size() < want) {
        bytes += kWords[next() % kWordCount];
        bytes += next() % 9 == 0 ? "\n" : " ";
      }
      meta = source::ClipMeta::minimal(source::classify("text/plain", std::nullopt, bytes),
                                       "text/plain", device, ts, pinned);
      meta.preview = source::preview_of_text(bytes);
      meta.text = source::inline_text(bytes);
      meta.size = bytes.size();
    } else if (kind_pick < 15) {  // link
      bytes = "https://docs.example.org/projects/" + std::to_string(next() % 100000) +
              "/issues?q=is%3Aopen+label%3Abug&page=" + std::to_string(next() % 40);
      meta = source::ClipMeta::minimal(source::classify("text/plain", std::nullopt, bytes),
                                       "text/plain", device, ts, pinned);
      meta.preview = bytes;
      meta.text = source::inline_text(bytes);
      meta.size = bytes.size();
    } else if (kind_pick < 18) {  // picture
      meta = source::ClipMeta::minimal(source::ClipKind::kImage, "image/png", device, ts, pinned);
      meta.width = next() % 2 == 0 ? 1920 : 2560;
      meta.height = next() % 2 == 0 ? 1080 : 1440;
      meta.preview = std::to_string(*meta.width) + "x" + std::to_string(*meta.height);
      meta.size = 200'000 + next() % 3'000'000;
    } else if (kind_pick < 19) {  // one file
      const bool pdf = next() % 2 == 0;
      const std::string name =
          pdf ? "Quarterly report " + std::to_string(next() % 30) + ".pdf" : "photos-été.zip";
      const std::string mime = pdf ? "application/pdf" : "application/zip";
      meta = source::ClipMeta::minimal(source::classify(mime, name, std::nullopt), mime, device, ts,
                                       pinned);
      meta.preview = name;
      meta.filename = name;
      meta.size = 40'000 + next() % 20'000'000;
    } else {  // several files
      meta = source::ClipMeta::minimal(source::ClipKind::kFiles, "application/x-tolvarine-files",
                                       device, ts, pinned);
      std::vector<source::FileItem> files;
      for (int f = 0; f < 3; ++f) {
        files.push_back({"scan-" + std::to_string(f + 1) + ".jpg", "image/jpeg", 900'000});
      }
      meta.preview = "3 files";
      meta.size = 2'700'000;
      meta.files = std::move(files);
    }
    meta.id = clip_name(ts, i);
    src.add(std::move(meta), std::move(bytes));
  }
}

// A listening socket on 127.0.0.1 with the product's backlog.
inline int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 128) != 0) {
    die("listen on loopback failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A connected socket to 127.0.0.1:`port` from the loopback address `from`; -1 when refused.
inline int connect_from(std::uint16_t port, const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

using tolvarine_core::web::testing_support::Reply;

// One request on a fresh connection that closes after the answer.
inline Reply request_once(std::uint16_t port, const std::string& request,
                          const std::string& from = "127.0.0.1") {
  const int fd = connect_from(port, from);
  if (fd < 0) die("connect from " + from + " refused");
  if (!send_all(fd, request)) die("send failed");
  std::string all;
  char buf[65536];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Reply::parse(all);
}

// A real server on 127.0.0.1 over `source`, on a thread of its own, signed in with the code
// kAccessCode; stopped and joined when destroyed.
class BenchServer {
 public:
  BenchServer(std::shared_ptr<source::WebClipSource> src, web::ServerLimits limits = {},
              std::shared_ptr<web::EventBus> bus = nullptr) {
    const int fd = listen_on_loopback(port_);
    web::WebStateConfig config;
    config.device_name = "Kitchen PC";
    config.version = "1.0.0";
    config.bus = std::move(bus);
    config.code = web::code::AccessCode::normalize(kAccessCode);
    config.session_epoch = 1;
    config.allowed_hosts = {"localhost", "127.0.0.1"};
    config.source = std::move(src);
    config.id_key.fill(7);
    config.max_upload_bytes = 25 << 20;
    config.port = port_;
    state_ = std::make_shared<web::WebState>(std::move(config));
    server_ = std::make_unique<web::HttpServer>(limits);
    auto router = std::make_shared<web::Router>(state_, *server_);
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, fd, router, &ready] {
      server_->run(fd, router, [&ready](std::string error) { ready.set_value(std::move(error)); });
    });
    if (auto error = started.get(); !error.empty()) die("server: " + error);
  }
  ~BenchServer() {
    server_->shutdown();
    thread_.join();
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + host() + path; }
  web::WebState& state() { return *state_; }

  // Signs in from the loopback address `from`; the value of the Cookie header.
  std::string sign_in(const std::string& from = "127.0.0.1") {
    const std::string body = "{\"code\":\"" + std::string(kAccessCode) + "\"}";
    const auto r = request_once(
        port_,
        "POST /api/v1/session HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
            "\r\nX-TVR-Web: 1\r\nUser-Agent: Mozilla/5.0 (X11; Linux) "
            "Firefox/128\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
        from);
    const auto cookie = r.header("set-cookie");
    if (r.status != 200 || cookie.empty()) die("sign-in: " + std::to_string(r.status) + r.body);
    return cookie.substr(0, cookie.find(';'));
  }

  // A GET with the session cookie, on a connection of its own.
  Reply get(const std::string& target, const std::string& cookie) {
    return request_once(port_, "GET " + target + " HTTP/1.1\r\nHost: " + host() +
                                   "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n");
  }

 private:
  std::uint16_t port_ = 0;
  std::shared_ptr<web::WebState> state_;
  std::unique_ptr<web::HttpServer> server_;
  std::thread thread_;
};

// Every "id" in a list page, in its order.
inline std::vector<std::string> all_ids(const std::string& list_body) {
  std::vector<std::string> ids;
  for (auto at = list_body.find("\"id\":\""); at != std::string::npos;
       at = list_body.find("\"id\":\"", at + 1)) {
    ids.push_back(list_body.substr(at + 6, list_body.find('"', at + 6) - at - 6));
  }
  return ids;
}

// The first "id" in a list page.
inline std::string first_id(const std::string& list_body) {
  const auto ids = all_ids(list_body);
  if (ids.empty()) die("no clip in the list: " + list_body.substr(0, 200));
  return ids.front();
}

// A small file of /proc, whole.
inline std::string proc_text(const fs::path& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// User and system CPU seconds a process has used so far.
inline double cpu_seconds(pid_t pid) {
  const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The lighttpd started with the configuration beside `doc_root`.
inline pid_t lighttpd_pid(const fs::path& doc_root) {
  const std::string conf = (doc_root.parent_path() / "lighttpd.conf").string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (proc_text(entry.path() / "cmdline").find(conf) != std::string::npos) return std::stoi(name);
  }
  die("cannot find lighttpd's process");
}

// This process's resident size in bytes, after handing freed heap back.
inline std::uint64_t resident_bytes() {
  ::malloc_trim(0);
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long long pages = 0, resident = 0;
  if (f == nullptr || std::fscanf(f, "%llu %llu", &pages, &resident) != 2) die("/proc/self/statm");
  std::fclose(f);
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Bytes this process's heap holds for live allocations, in every arena.
inline std::uint64_t heap_in_use() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The `q`-quantile (0..1) by nearest rank; 0 when empty.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(rank, v.size() - 1)];
}

}  // namespace web_bench
