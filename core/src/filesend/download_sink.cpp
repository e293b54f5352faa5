/*
 * Writes a received file into a temporary file in the download folder and publishes it once it is
 * complete. The manifest fixes the folder and opens the descriptor, chunks are written to that
 * descriptor, and completion syncs, closes and commits it. The open descriptor marks the state:
 * chunks and completion are refused without one. The temporary path outlives a failed step, so the
 * caller can still resume from it or discard it.
 */
#include "filesend/download_sink.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"

namespace tolvarine_core::filesend {
namespace {

namespace fs = std::filesystem;

Unexpected<Error> refuse(std::string text) {
  return fail(Error::message(std::move(text)));
}

std::string shown(const fs::path& path) {
  return base::utf8_lossy(path.native());
}

}  // namespace

// The checks use fstat on the descriptor already open, not the path, so the file examined is the
// one later written even if the name changes meanwhile.
Result<base::Fd> open_own_regular_file(const fs::path& path, int flags) {
  // Non-blocking, so that a planted pipe cannot hold the open until a reader comes.
  base::Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) {
      return refuse(fmt::format("the partial download {} is a link, not a file", shown(path)));
    }
    // A write-only, non-blocking open of a pipe without a reader gives ENXIO. It falls through
    // with an empty fd to the same refusal as any other non-file.
    if (errno != ENXIO) return fail(Error::io_errno(errno, "open " + shown(path)));
  }
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) != 0) return fail(Error::io_errno(errno, "stat " + shown(path)));
  if (!fd || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return refuse(fmt::format("the partial download {} is no longer the file this transfer wrote",
                              shown(path)));
  }
  // O_NONBLOCK was wanted for the open alone, so it is taken off before the descriptor is handed
  // on.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return fail(Error::io_errno(errno, "open " + shown(path)));
  }
  return fd;
}

Result<void> DownloadSink::on_manifest(const Manifest& manifest) {
  name_ = manifest.filename;
  // The folder as it resolves: the temporary file and the published one must share it.
  TVR_TRY(const fs::path proposed, safe_download_path(folder_, manifest.filename));
  folder_ = proposed.parent_path();
  if (temp_) {
    // The path comes from a record on disk: continue only in the download folder itself.
    std::error_code ec;
    const fs::path parent = fs::canonical(temp_->parent_path(), ec);
    const std::string name = temp_->filename().string();
    if (ec || parent != folder_ || !name.starts_with(".tolvarine-") || !name.ends_with(".part")) {
      return refuse(
          fmt::format("{} is not a partial download in {}", shown(*temp_), shown(folder_)));
    }
    TVR_TRY(fd_, open_own_regular_file(*temp_, O_WRONLY | O_APPEND));
    return {};
  }
  // The first try has no suffix, later ones add -1, -2 and so on up to -100. Only EEXIST leads to
  // another try, and O_EXCL makes a taken name fail, a link included.
  for (int attempt = 0;; ++attempt) {
    const fs::path temp =
        folder_ / fmt::format(".tolvarine-{}-{}{}.part", ::getpid(), clock_->now_ms(),
                              attempt == 0 ? std::string() : fmt::format("-{}", attempt));
    base::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      fd_ = std::move(fd);
      temp_ = temp;
      return {};
    }
    if (errno != EEXIST || attempt >= 100) {
      return fail(Error::io_errno(errno, "create " + shown(temp)));
    }
  }
}

Result<void> DownloadSink::on_chunk(std::span<const std::uint8_t> plain) {
  if (!fd_) return fail(Case::Api, "on_chunk before on_manifest");
  if (const int err = base::write_all(fd_.get(), plain); err != 0) {
    return fail(Error::io_errno(err, "write " + shown(*temp_)));
  }
  return {};
}

// The data is synced before it gets its final name. The temporary path is forgotten only after the
// commit succeeds, so a failure leaves it known to the caller.
Result<fs::path> DownloadSink::on_complete() {
  if (!fd_) return fail(Case::Api, "on_complete before on_manifest");
  if (::fsync(fd_.get()) != 0) return fail(Error::io_errno(errno, "sync " + shown(*temp_)));
  if (fd_.close() != 0) return fail(Error::io_errno(errno, "close " + shown(*temp_)));
  TVR_TRY(fs::path published, commit_temp_download(*temp_, folder_, name_, ops_));
  temp_.reset();
  return published;
}

// Dropping the descriptor and the path makes a second call do nothing and a later chunk fail. The
// result of unlink is ignored, so a file already gone is no error.
void DownloadSink::discard() {
  fd_.reset();
  if (temp_) ::unlink(temp_->c_str());
  temp_.reset();
}

}  // namespace tolvarine_core::filesend
