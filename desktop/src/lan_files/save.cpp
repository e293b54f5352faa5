/*
 * Streams an offer's plaintext through a counting descriptor writer into a temporary file, then
 * gives that file its final name with a hard link. A guard object removes the temporary name on
 * each return, which after a successful link leaves the final name in place. The byte count has to
 * match the offer before that name appears.
 */
#include "lan_files/save.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "base/files.hpp"
#include "materialize/safe_names.hpp"

namespace tolvarine_desktop::lan_files {
namespace {

namespace fs = std::filesystem;
namespace filesend = tolvarine_core::filesend;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::base::Fd;

// Names taken by another writer between the look and the link; beyond this, something keeps
// taking them (or all 9999 numbered names are used) and the save gives up.
constexpr int kPublishAttempts = 16;
constexpr int kTempAttempts = 4;

class FdWriter final : public filesend::PlaintextWriter {
 public:
  // Borrows the descriptor; TempFile owns it and has to outlive the writer.
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<void> write(std::span<const std::uint8_t> bytes) override {
    if (const int err = tolvarine_core::base::write_all(fd_, bytes); err != 0) {
      return fail(Error::io_errno(err, "write the received file"));
    }
    // Counted only once the whole span is written.
    written_ += bytes.size();
    return {};
  }
  Result<void> flush() override {
    if (::fsync(fd_) != 0) return fail(Error::io_errno(errno, "flush the received file"));
    return {};
  }
  std::uint64_t written() const { return written_; }

 private:
  int fd_;
  std::uint64_t written_ = 0;
};

struct TempFile {
  fs::path path;
  Fd fd;
  ~TempFile() {
    fd.close();
    // The path is empty when no temporary file was opened, so there is nothing to remove.
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Result<void> open_temp(const fs::path& folder, TempFile& temp) {
  // Starting at EEXIST lets the loop begin; any other error ends it at once.
  int err = EEXIST;
  for (int i = 0; i < kTempAttempts && err == EEXIST; ++i) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const fs::path path = folder / fmt::format(".tolvarine-{}-{}.part", ::getpid(), ns);
    // O_EXCL refuses a name that exists, even as a dangling link, so no other file is written
    // into.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) {
      temp.path = path;
      temp.fd = std::move(fd);
      return {};
    }
    err = errno;
  }
  return fail(Error::io_errno(err, "create a temporary file in the save folder"));
}

Result<fs::path> publish(const fs::path& temp, const fs::path& folder, const std::string& name) {
  for (int i = 0; i < kPublishAttempts; ++i) {
    fs::path dest = materialize::non_colliding_path(folder, name);
    // link() fails on a taken name where rename() would replace it. If "a (1).txt" is taken after
    // the look, the next turn looks again.
    if (::link(temp.c_str(), dest.c_str()) == 0) return dest;
    if (errno != EEXIST) return fail(Error::io_errno(errno, "publish the received file"));
  }
  return fail(Error::io_errno(EEXIST, "publish the received file"));
}

}  // namespace

Result<SavedFile> stream_incoming_lan_file(const fs::path& folder, std::string_view name,
                                           const filesend::LanFileOffer& offer) {
  // Checked before the folder is made, so a bad name creates nothing.
  const auto safe = materialize::safe_basename(name);
  if (!safe) return fail(Error::message(std::string(kUnsafeFilename)));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::io_errno(ec.value(), "create the save folder"));

  // Made in the save folder itself, as a hard link cannot cross file systems.
  TempFile temp;
  TVR_TRY_VOID(open_temp(folder, temp));
  FdWriter writer(temp.fd.get());
  TVR_TRY_VOID(offer.write_plaintext_to(writer));
  if (writer.written() != offer.size) {
    return fail(Error::truncated(offer.size, writer.written()));
  }
  // Closed before publishing, so a late write error still stops the save.
  if (temp.fd.close() != 0) return fail(Error::io_errno(errno, "close the received file"));
  TVR_TRY(fs::path dest, publish(temp.path, folder, *safe));
  // The new name is on disk once the folder is; the file is whole already.
  static_cast<void>(tolvarine_core::base::sync_dir(folder));
  return SavedFile{std::move(dest), writer.written()};
}

}  // namespace tolvarine_desktop::lan_files
