// Mesh hooks of a device that owns nothing and ignores what it is told: an empty version
// vector, no clips, no usage rows. The mesh benchmarks derive from it and override what they
// count or serve.
#pragma once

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
  void apply_usage_rows(lan::Bytes) override {}
  std::optional<std::string> own_usage_rows() override { return std::nullopt; }
  std::uint64_t applied_mode_ts() override { return 0; }
  void log(std::string_view) override {}
  void record_usage(std::string_view, std::string_view, std::string_view, std::uint64_t) override {}
  void on_peer_present(std::string_view) override {}
  void on_address_reached(std::string_view, std::string_view, const lan::SocketAddr&) override {}
  void on_address_moved(std::string_view, const lan::SocketAddr&) override {}
};

}  // namespace tolvarine_bench
