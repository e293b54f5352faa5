// A release bench for the updater's tests: a loopback update host with its own CA, a signer
// with a minisign key pair, an installation in a temporary prefix whose "bin/tolvarine" is a
// stub that prints its version, and packages of other versions built with tar and signed by
// minisign. Header-only: it needs the updater's library, which only some test binaries link.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/update_host.hpp"
#include "update/updater.hpp"

namespace tolvarine_test {

inline constexpr const char* kRunningVersion = "0.21.40";
inline constexpr const char* kTarget = "linux-x86_64";

class UpdateLab {
 public:
  struct Package {
    std::string url;
    std::string signature_text;  // the .minisig file as minisign wrote it
    std::filesystem::path file;  // the bytes served
  };
  struct PackageOptions {
    std::string comment_version{};  // the version the trusted comment names; empty: the package's
    bool legacy = false;
    bool with_program = true;
    const Minisign* signer = nullptr;  // none: the lab's own
  };

  UpdateLab() { make_tree(prefix(), kRunningVersion); }

  UpdateHost& host() { return host_; }
  const Minisign& signer() const { return signer_; }
  std::filesystem::path prefix() const { return dir_.path() / "prefix"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // What the installed stub says it is; "" when it cannot run.
  std::string installed_version() const {
    const auto r = run_program({(prefix() / "bin/tolvarine").string()});
    return r.exit_code == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
  }
  // Temporary folders an install left in the prefix.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(prefix())) {
      if (e.path().filename().string().starts_with(".update-")) out.push_back(e.path());
    }
    return out;
  }

  // A package of `version` served at "/pkg/<version>.tar.gz", signed as `o` says.
  Package package(const std::string& version, const PackageOptions& o) {
    const std::filesystem::path src = dir_.path() / ("src-" + std::to_string(++made_));
    make_tree(src, version);
    if (!o.with_program) std::filesystem::remove(src / "bin/tolvarine");
    Package p;
    p.file = dir_.path() / ("pkg-" + std::to_string(made_) + ".tar.gz");
    const auto r =
        run_program({"tar", "--format=ustar", "-czf", p.file.string(), "-C", src.string(), "."});
    if (r.exit_code != 0) throw std::runtime_error("tar failed: " + r.err);
    const Minisign& s = o.signer ? *o.signer : signer_;
    const std::string named = o.comment_version.empty() ? version : o.comment_version;
    p.signature_text =
        s.sign(p.file, "timestamp:1700000000\tfile:tolvarine.tar.gz\tversion:" + named, o.legacy);
    p.url = host_.url("/pkg/" + std::to_string(made_) + ".tar.gz");
    host_.put(p.url.substr(host_.base_url().size()), read_file(p.file));
    return p;
  }
  Package package(const std::string& version) { return package(version, PackageOptions{}); }

  // A manifest offering `version` with one entry for `target`.
  static nlohmann::ordered_json manifest(const std::string& version, const Package& p,
                                         const std::string& target = kTarget) {
    return {
        {"version", version},
        {"notes", "Better sync"},
        {"pub_date", "2024-05-01T10:00:00Z"},
        {"platforms", {{target, {{"url", p.url}, {"signature", base64_of(p.signature_text)}}}}}};
  }
  void publish(const nlohmann::ordered_json& manifest, bool fallback_only = false) {
    host_.remove("/updates/" + std::string(kTarget) + "/latest.json");
    host_.remove("/updates/latest.json");
    host_.put(fallback_only ? "/updates/latest.json"
                            : "/updates/" + std::string(kTarget) + "/latest.json",
              manifest.dump());
  }

  tolvarine_core::update::UpdaterConfig config() const {
    tolvarine_core::update::UpdaterConfig c;
    c.endpoints = tolvarine_core::update::manifest_endpoints(host_.base_url());
    c.public_key = signer_.public_key_base64();
    c.current_version = kRunningVersion;
    c.target = kTarget;
    c.install_dir = prefix();
    c.fetch.ca_file = host_.ca_file();
    return c;
  }

  static void make_tree(const std::filesystem::path& root, const std::string& version) {
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "share/tolvarine");
    write_file(root / "bin/tolvarine", "#!/bin/sh\necho " + version + "\n");
    std::filesystem::permissions(root / "bin/tolvarine", std::filesystem::perms(0755));
    write_file(root / "share/tolvarine/NOTICE", "notice " + version);
  }

 private:
  TempDir dir_;
  UpdateHost host_;
  Minisign signer_{dir_.path(), "signer"};
  int made_ = 0;
};

// Makes a folder read-only for the test's life: a read-only bind mount as root (whom modes do
// not stop), its mode otherwise.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
    if (::geteuid() == 0) {
      mounted_ = ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0;
      if (mounted_ &&
          ::mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        ::umount(dir_.c_str());
        mounted_ = false;
      }
      ok_ = mounted_;
    } else {
      std::filesystem::permissions(dir_, std::filesystem::perms(0555));
      ok_ = true;
    }
  }
  ~ReadOnlyFolder() {
    if (mounted_) {
      ::umount(dir_.c_str());
    } else if (::geteuid() != 0) {
      std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    }
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  bool ok_ = false;
};

}  // namespace tolvarine_test
