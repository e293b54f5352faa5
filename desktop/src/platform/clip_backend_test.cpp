#include "platform/clip_backend.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/wayland_source.hpp"
#include "support/temp_dir.hpp"

namespace tolvarine_desktop::platform {
namespace {

// A compositor stand-in on a unix socket: answers get_registry + sync with the given globals.
class FakeCompositor {
 public:
  FakeCompositor(const std::filesystem::path& path, std::vector<std::string> globals, bool reply)
      : globals_(std::move(globals)), reply_(reply) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCompositor() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  static void put(std::vector<std::uint32_t>& out, std::uint32_t w) { out.push_back(w); }
  void serve() {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::uint32_t req[6];
    std::size_t got = 0;
    while (got < sizeof req) {
      const ssize_t n = read(c, reinterpret_cast<char*>(req) + got, sizeof req - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (reply_) {
      std::vector<std::uint32_t> out;
      std::uint32_t name = 1;
      for (const auto& g : globals_) {
        const std::size_t len = g.size() + 1, padded = (len + 3) / 4 * 4;
        put(out, 2);
        put(out, static_cast<std::uint32_t>((8 + 4 + 4 + padded + 4) << 16));
        put(out, name++);
        put(out, static_cast<std::uint32_t>(len));
        std::vector<std::uint32_t> s(padded / 4, 0);
        std::memcpy(s.data(), g.c_str(), len);
        out.insert(out.end(), s.begin(), s.end());
        put(out, 2);
      }
      put(out, 3);
      put(out, 12u << 16);
      put(out, 0);
      [[maybe_unused]] auto n = write(c, out.data(), out.size() * 4);
    }
    char buf[16];
    [[maybe_unused]] auto n = read(c, buf, sizeof buf);  // until the probe hangs up
    close(c);
  }
  int fd_ = -1;
  std::vector<std::string> globals_;
  bool reply_;
  std::thread thread_;
};

TEST(ClipBackend, ProbeNeedsSeatAndDataControl) {
  struct Case {
    std::vector<std::string> globals;
    bool reply;
    bool offered;
  };
  const Case cases[] = {
      {{"wl_compositor", "wl_seat", "zwlr_data_control_manager_v1"}, true, true},
      {{"wl_seat", "ext_data_control_manager_v1"}, true, true},
      {{"wl_compositor", "wl_seat"}, true, false},
      {{"zwlr_data_control_manager_v1"}, true, false},
      {{"wl_seat", "zwlr_data_control_manager_v1"}, false, false},  // never answers
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    tolvarine_test::TempDir dir;
    const auto sock = dir / ("wl-" + std::to_string(i++));
    FakeCompositor fake(sock, c.globals, c.reply);
    EXPECT_EQ(wayland_offers_data_control(sock.string()), c.offered);
  }
}

// Our own source opens with the same two requests as the probe, so the same stand-in tells
// each reason it gives up apart.
TEST(ClipBackend, OwnSourceSaysWhyItCannotOpen) {
  using tolvarine_core::Case;
  using tolvarine_core::Error;
  using tolvarine_core::error::IoKind;
  struct Refusal {
    std::vector<std::string> globals;
    bool reply;
    std::optional<Error> error;  // nothing: an Io error of `io` instead
    IoKind io = IoKind::Other;
  };
  const Refusal cases[] = {
      {{"wl_seat"}, true, Error(Case::Platform, "the compositor offers no data-control protocol")},
      {{"zwlr_data_control_manager_v1"},
       true,
       Error(Case::Platform, "the compositor offers no seat")},
      {{"wl_seat", "zwlr_data_control_manager_v1"}, false, std::nullopt, IoKind::TimedOut},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    tolvarine_test::TempDir dir;
    const auto sock = dir / ("wl-" + std::to_string(i++));
    FakeCompositor fake(sock, c.globals, c.reply);
    const auto r = WaylandSource::open(sock.string());
    ASSERT_FALSE(r);
    if (c.error)
      EXPECT_EQ(r.error(), *c.error);
    else
      EXPECT_TRUE(r.error().is_io(c.io)) << r.error();
  }
  tolvarine_test::TempDir dir;
  const auto missing = WaylandSource::open((dir / "nothing-here").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_io(IoKind::NotFound)) << missing.error();
}

TEST(ClipBackend, ChoiceFollowsTheEnvironment) {
  tolvarine_test::TempDir dir;
  const auto sock = dir / "wl";
  FakeCompositor fake(sock, {"wl_seat", "zwlr_data_control_manager_v1"}, true);
  EXPECT_EQ(choose_backend(sock.string(), ":0"), ClipboardBackend::WaylandDataControl);
  EXPECT_EQ(choose_backend(std::string(), ":0"), ClipboardBackend::X11);
  EXPECT_EQ(choose_backend((dir / "nothing-here").string(), ":0"), ClipboardBackend::X11);
  EXPECT_EQ(choose_backend((dir / "nothing-here").string(), std::nullopt), ClipboardBackend::None);
  EXPECT_EQ(choose_backend(std::nullopt, std::string()), ClipboardBackend::None);
  EXPECT_EQ(backend_label(ClipboardBackend::WaylandDataControl), "wayland-data-control");
}

}  // namespace
}  // namespace tolvarine_desktop::platform
