// The updater: asks the update host whether a newer release exists, and installs one. The
// manifest comes from the first of the configured addresses that serves a valid one ("{{target}}"
// in an address becomes this platform's target, "linux-x86_64"). Installing downloads the
// package into a temporary folder inside the installation (same file system, so the last step
// is a rename), refuses it unless its minisign signature verifies under the build's key and the
// signed trusted comment names the version the manifest offers (an old signed package cannot be
// passed off as new), and only then unpacks it and moves its files into place. Blocking; any
// thread; an `Updater` may be used by several threads at once. Failures are `Update` or `Io`
// errors; `failure_detail` gives the word the "update_failed" event carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "update/fetch.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"

namespace tolvarine_core::update {

// The paths an update host serves its manifests at, tried in this order.
inline constexpr std::string_view kTargetManifestPath = "/updates/{{target}}/latest.json";
inline constexpr std::string_view kFallbackManifestPath = "/updates/latest.json";
inline constexpr std::string_view kProgram = "bin/tolvarine";

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // full addresses; empty: this build checks nowhere
  std::string public_key;              // base64 of the signer's minisign key block
  std::string current_version;
  std::string target;  // empty: this build's own (`platform_target`)
  // The folder holding "bin/tolvarine"; empty: the one the running program was started from.
  std::filesystem::path install_dir;
  FetchOptions fetch;
  std::uint64_t max_package_bytes = 512ull << 20;
};

// The two manifest addresses on `host` ("https://updates.example.org"), or none for an empty host.
std::vector<std::string> manifest_endpoints(std::string_view host);

// "linux-<cpu>" for the processors this program is built for; empty for another.
std::string platform_target();
// The folder two levels above the running program when it runs from a "bin" folder.
std::optional<std::filesystem::path> running_install_dir();

// A newer release, as the manifest offered it.
struct Update {
  std::string version;  // as written in the manifest
  Manifest manifest;
};

class Updater {
 public:
  // Fails (internal) when no address is configured, an address is not HTTPS, the key or the
  // running version does not parse, or the processor is not one releases are made for.
  static Result<Updater> make(UpdaterConfig config);

  // The newer release, or none when the host offers this version or an older one.
  Result<std::optional<Update>> check() const;

  // Downloads, verifies and installs `update`; the program to start in place of this one.
  Result<std::filesystem::path> download_and_install(const Update& update) const;

 private:
  Updater(UpdaterConfig config, PublicKey key, Version current)
      : config_(std::move(config)), key_(key), current_(std::move(current)) {}
  UpdaterConfig config_;
  PublicKey key_;
  Version current_;
};

// "server", "network", "storage" or "internal": the class of an updater failure, an I/O error
// by its kind (connection and timing kinds network, denied permission internal, others storage).
std::string_view failure_detail(const Error& error);

}  // namespace tolvarine_core::update
