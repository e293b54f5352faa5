/*
 * Finds a newer release and installs it over the running installation. Updater::make validates the
 * configuration once, check asks the endpoints in turn for a manifest, and download_and_install
 * takes the resulting Update through download, signature check, unpacking and install_tree. These
 * steps work in a Staging folder inside the installation, which is removed on every return, and
 * the installed files are not touched before the package has passed its checks. failure_detail
 * reduces an error to one of four words.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "update/package.hpp"

namespace tolvarine_core::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTargetMark = "{{target}}";

Unexpected<Error> failure(ErrorKind cls, std::string text) {
  return fail(Error::update(cls, std::move(text)));
}

std::string with_target(std::string url, const std::string& target) {
  for (auto at = url.find(kTargetMark); at != std::string::npos; at = url.find(kTargetMark)) {
    url.replace(at, kTargetMark.size(), target);
  }
  return url;
}

// The temporary folder of one install, removed with whatever it still holds.
class Staging {
 public:
  static Result<Staging> make(const fs::path& install_dir) {
    // The folder is made inside the installation so that files can normally be moved out of it by
    // rename, which does not work across file systems. mkdtemp writes the final name into `tmpl`
    // itself.
    std::string tmpl = (install_dir / ".update-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return failure(ErrorKind::Storage, "could not make a temporary folder in " +
                                             install_dir.string() + ": " +
                                             std::generic_category().message(errno));
    }
    return Staging(fs::path(tmpl));
  }
  // Emptying the source path matters: the destructor of a moved-from Staging would otherwise
  // delete the folder the new object owns.
  Staging(Staging&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    // With an error_code remove_all reports failure instead of throwing, which a destructor must
    // not do. A folder that cannot be removed is left behind.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  explicit Staging(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

Result<dev_t> device_of(const fs::path& path) {
  // stat follows symbolic links, so a linked folder answers with the device its files are really
  // on.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return failure(ErrorKind::Storage, "could not look at " + path.string() + ": " +
                                           std::generic_category().message(errno));
  }
  return st.st_dev;
}

}  // namespace

std::vector<std::string> manifest_endpoints(std::string_view host) {
  // An empty list is what Updater::make reports as a build without an update server.
  if (host.empty()) return {};
  std::string base(host);
  while (base.ends_with('/')) base.pop_back();
  return {base + std::string(kTargetManifestPath), base + std::string(kFallbackManifestPath)};
}

std::string platform_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return {};
#endif
}

std::optional<fs::path> running_install_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // The program must sit in a folder named "bin", and the installation is the folder above it:
  // /opt/x/bin/program gives /opt/x. Any other layout gives no answer rather than a wrong folder
  // to write into.
  if (ec || exe.empty() || exe.parent_path().filename() != "bin") return std::nullopt;
  return exe.parent_path().parent_path();
}

Result<Updater> Updater::make(UpdaterConfig config) {
  if (config.endpoints.empty()) {
    return failure(ErrorKind::Internal,
                   "This build of Tolvarine has no update server set, so it cannot look for "
                   "updates.");
  }
  // Every endpoint is checked here, including ones that check() may never reach, so a bad fallback
  // address shows up at once.
  for (const auto& url : config.endpoints) TVR_TRY_VOID(require_https(url));
  if (config.target.empty()) config.target = platform_target();
  if (config.target.empty()) {
    return failure(ErrorKind::Internal, "Updates are not made for this processor.");
  }
  // Parsing the key and the current version here means a bad value fails before any request is
  // made.
  TVR_TRY(PublicKey key, parse_public_key(config.public_key));
  TVR_TRY(Version current, parse_version(config.current_version));
  return Updater(std::move(config), key, std::move(current));
}

Result<std::optional<Update>> Updater::check() const {
  // Keeps the last endpoint's failure only; each failing endpoint overwrites the one before.
  std::string why;
  for (const auto& endpoint : config_.endpoints) {
    const std::string url = with_target(endpoint, config_.target);
    auto text = fetch_text(url, kMaxManifestBytes, config_.fetch);
    if (!text) {
      why = text.error().user_message();
      continue;
    }
    auto manifest = parse_manifest(*text);
    if (!manifest) {
      why = url + ": " + manifest.error().user_message();
      continue;
    }
    auto offered = parse_version(manifest->version);
    if (!offered) {
      why = url + ": " + offered.error().user_message();
      continue;
    }
    // The first endpoint with a valid manifest decides: if its version is not newer, the answer is
    // "no update" and later endpoints are not asked. Versions that differ only in build metadata
    // count as equal.
    if (*offered <= current_) return std::optional<Update>();
    // Braces evaluate left to right, so the version is read before the manifest is moved from.
    return std::optional<Update>(Update{manifest->version, std::move(*manifest)});
  }
  return failure(ErrorKind::Server, "No valid release manifest could be fetched (" + why + ").");
}

Result<fs::path> Updater::download_and_install(const Update& update) const {
  const auto entry = update.manifest.platforms.find(config_.target);
  if (entry == update.manifest.platforms.end()) {
    return failure(ErrorKind::Server, "The update server offers version " + update.version +
                                          " for other systems, not for " + config_.target + ".");
  }
  // This address comes from the manifest, so the check in make() has not covered it.
  TVR_TRY_VOID(require_https(entry->second.url));
  // A malformed signature is refused here, before the package is downloaded.
  TVR_TRY(const Signature sig, parse_signature_base64(entry->second.signature));

  fs::path install_dir = config_.install_dir;
  if (install_dir.empty()) {
    const auto running = running_install_dir();
    if (!running) {
      return failure(ErrorKind::Storage,
                     "could not tell where Tolvarine is installed, so the update has no place "
                     "to go");
    }
    install_dir = *running;
  }
  // Must outlive install_tree: the downloaded package, the unpacked tree and the links to replaced
  // files all live in this folder and go when it is destroyed.
  TVR_TRY(const Staging staging, Staging::make(install_dir));
  TVR_TRY(const dev_t staged_on, device_of(staging.dir()));
  // The program's folder may be a mount or a link of its own, even though staging lies inside
  // install_dir. link and rename would fail there with EXDEV, so this is settled before the
  // download.
  TVR_TRY(const dev_t program_on, device_of((install_dir / kProgram).parent_path()));
  if (staged_on != program_on) {
    return failure(ErrorKind::Storage, "the temporary folder " + staging.dir().string() +
                                           " is not on the file system Tolvarine is installed on");
  }

  const fs::path package = staging.dir() / "package";
  TVR_TRY_VOID(fetch_to_file(entry->second.url, package, config_.max_package_bytes, config_.fetch));
  // Nothing of the package is read as an archive before this.
  TVR_TRY(const std::string comment, verify_file(key_, sig, package, config_.max_package_bytes));
  const std::string signed_version = trusted_version(comment);
  // Ties the signed package to the offered version: a correctly signed 1.0.0 package is refused
  // when the manifest announces 2.0.0. The two are compared as text, so a difference in build
  // metadata is refused too.
  if (signed_version != update.version) {
    return failure(ErrorKind::Server,
                   signed_version.empty()
                       ? "the update's signature names no version, so it cannot vouch for "
                         "version " +
                             update.version
                       : "the update's signature is for version " + signed_version.substr(0, 64) +
                             ", not the version " + update.version + " the server offers");
  }

  const fs::path tree = staging.dir() / "tree";
  const fs::path backup = staging.dir() / "replaced";
  // If the first mkdir fails the second is not tried, so errno belongs to the call that failed.
  // Both folders start empty, as unpack_package and install_tree expect.
  if (::mkdir(tree.c_str(), 0755) != 0 || ::mkdir(backup.c_str(), 0700) != 0) {
    return failure(ErrorKind::Storage, "could not make a temporary folder in " +
                                           staging.dir().string() + ": " +
                                           std::generic_category().message(errno));
  }
  TVR_TRY(const auto files, unpack_package(package, tree));
  struct stat st {};
  // Last check before the installation changes. lstat does not follow links, so the program itself
  // must be a regular file that its owner may run.
  if (::lstat((tree / kProgram).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IXUSR) == 0) {
    return failure(ErrorKind::Internal, "the update package lacks the program " +
                                            std::string(kProgram) + " for " + config_.target);
  }
  TVR_TRY_VOID(install_tree(tree, files, install_dir, backup));
  return install_dir / kProgram;
}

std::string_view failure_detail(const Error& error) {
  // Io errors carry no hint of whether a socket or a file failed, so their kind decides:
  // connection faults, timeouts and interrupted calls count as network, a denied permission as
  // internal, and the rest as storage.
  if (error.code() == Case::Io) {
    switch (error.io_error().kind) {
      case error::IoKind::ConnectionRefused:
      case error::IoKind::ConnectionReset:
      case error::IoKind::ConnectionAborted:
      case error::IoKind::NotConnected:
      case error::IoKind::AddrInUse:
      case error::IoKind::AddrNotAvailable:
      case error::IoKind::BrokenPipe:
      case error::IoKind::WouldBlock:
      case error::IoKind::TimedOut:
      case error::IoKind::Interrupted:
        return "network";
      case error::IoKind::PermissionDenied:
        return "internal";
      default:
        return "storage";
    }
  }
  if (error.code() != Case::Update) return "internal";
  switch (error.kind()) {
    case ErrorKind::Server:
      return "server";
    case ErrorKind::Network:
      return "network";
    case ErrorKind::Storage:
      return "storage";
    default:
      return "internal";
  }
}

}  // namespace tolvarine_core::update
