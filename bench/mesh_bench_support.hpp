// What the mesh benchmarks share: hooks of a device that owns nothing and ignores what it is
// told (an empty version vector, no clips, no usage rows), which each benchmark derives from to
// count or serve what it measures, and the pipes and /proc reads of their child processes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/hooks.hpp"

namespace tolvarine_bench {

namespace mesh = tolvarine_core::mesh;
namespace lan = tolvarine_core::lan;
namespace version_vector = tolvarine_core::version_vector;

class QuietHooks : public mesh::MeshHooks {
 public:
  void on_clip(std::string, mesh::SharedBytes) override {}
  void on_markers(std::vector<lan::MarkerEvent>) override {}
  void on_mode(std::string, std::string, lan::ModeEvent) override {}
  void on_joiner_seen(lan::JoinerSeen) override {}
  void on_pair_request(lan::TcpStream, lan::PairRequest, lan::IpAddr) override {}
  bool pair_requests_open() override { return false; }
  std::optional<lan::Bytes> own_clip_bytes(std::string_view) override { return std::nullopt; }
  std::vector<std::string> own_names_for(
      const std::vector<version_vector::MissingRange>&) override {
    return {};
  }
  std::optional<version_vector::VersionVector> own_version_vector() override {
    return version_vector::VersionVector{};
  }
  std::vector<mesh::MissingClip> resolve_missing_clip_names(
      const std::vector<version_vector::MissingRange>&) override {
    return {};
  }
  void apply_usage_rows(std::string_view, lan::Bytes) override {}
  std::optional<std::string> own_usage_rows() override { return std::nullopt; }
  std::uint64_t applied_mode_ts() override { return 0; }
  void log(std::string_view) override {}
  void record_usage(std::string_view, std::string_view, std::string_view, std::uint64_t) override {}
  void on_peer_present(std::string_view) override {}
  void on_address_reached(std::string_view, std::string_view, const lan::SocketAddr&) override {}
  void on_address_moved(std::string_view, const lan::SocketAddr&) override {}
};

// Whole writes and reads on a pipe to or from a child process.
inline bool write_full(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool read_full(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Plain reads: /proc files have no size to ask for, and GCC 12 warns inside <streambuf> at -O3.
inline std::string read_text(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

inline std::string load_average() {
  std::string text = read_text("/proc/loadavg");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace tolvarine_bench
