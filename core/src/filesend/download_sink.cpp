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

Result<base::Fd> open_own_regular_file(const fs::path& path, int flags) {
  base::Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ELOOP) {
      return refuse(fmt::format("the partial download {} is a link, not a file", shown(path)));
    }
    return fail(Error::io_errno(errno, "open " + shown(path)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::io_errno(errno, "stat " + shown(path)));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return refuse(fmt::format("the partial download {} is no longer the file this transfer wrote",
                              shown(path)));
  }
  return fd;
}

Result<void> DownloadSink::on_manifest(const Manifest& manifest) {
  name_ = manifest.filename;
  if (temp_) {
    TVR_TRY(fd_, open_own_regular_file(*temp_, O_WRONLY | O_APPEND));
    folder_ = temp_->parent_path();
    return {};
  }
  // The folder as it resolves: the temporary file and the published one must share it.
  TVR_TRY(const fs::path proposed, safe_download_path(folder_, manifest.filename));
  folder_ = proposed.parent_path();
  for (int attempt = 0;; ++attempt) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const fs::path temp =
        folder_ / fmt::format(".tolvarine-{}-{}{}.part", ::getpid(),
                              std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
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

Result<fs::path> DownloadSink::on_complete() {
  if (!fd_) return fail(Case::Api, "on_complete before on_manifest");
  if (::fsync(fd_.get()) != 0) return fail(Error::io_errno(errno, "sync " + shown(*temp_)));
  if (fd_.close() != 0) return fail(Error::io_errno(errno, "close " + shown(*temp_)));
  TVR_TRY(fs::path published, commit_temp_download(*temp_, folder_, name_, ops_));
  temp_.reset();
  return published;
}

void DownloadSink::discard() {
  fd_.reset();
  if (temp_) ::unlink(temp_->c_str());
  temp_.reset();
}

}  // namespace tolvarine_core::filesend
