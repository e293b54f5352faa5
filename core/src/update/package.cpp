// The tar headers read here (POSIX ustar, which GNU tar's own format shares for short names),
// one 512-byte block per entry, the file's bytes after it padded to 512:
//   0 name[100]  100 mode[8] (octal)  124 size[12] (octal)  148 chksum[8] (octal, the sum of
//   the header's bytes with this field read as spaces)  156 typeflag ('0' or NUL file,
//   '5' folder)  257 magic "ustar"  345 prefix[155] (put before the name with a "/")
// The archive ends at a block of zeros. Links, devices, long-name and extended headers are
// refused: a package has no use for them, and each is a way out of the folder.
#include "update/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "base/files.hpp"
#include "base/log.hpp"

namespace tolvarine_core::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 512;

Unexpected<Error> not_a_package(std::string_view why) {
  return fail(Error::update(ErrorKind::Internal,
                            "the update package cannot be installed: " + std::string(why)));
}

// The archive's bytes as the inflater hands them out.
class GzipReader {
 public:
  explicit GzipReader(int fd) : fd_(fd) {
    // 16 + window bits: a gzip wrapper, nothing else (raw or zlib data is no package).
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipReader() {
    if (ok_) inflateEnd(&z_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Exactly `out.size()` bytes.
  Result<void> read(std::span<std::uint8_t> out) {
    if (!ok_) return not_a_package("the decompressor could not start");
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    while (z_.avail_out > 0) {
      if (ended_) return not_a_package("the archive ends early");
      if (z_.avail_in == 0) {
        const ssize_t n = ::read(fd_, in_.data(), in_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::io_errno(errno, "read the update package"));
        if (n == 0) return not_a_package("the archive ends early");
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(n);
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK) {
        return not_a_package("it is not a gzip-compressed archive");
      }
    }
    return {};
  }

 private:
  int fd_;
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  std::array<std::uint8_t, 1u << 16> in_{};
};

std::optional<std::uint64_t> octal(const std::uint8_t* field, std::size_t len) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < len && field[i] == ' ') ++i;
  bool any = false;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < len; ++i) {
    if (field[i] != ' ' && field[i] != 0) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return v;
}

std::string_view text_field(const std::uint8_t* field, std::size_t len) {
  const auto* s = reinterpret_cast<const char*>(field);
  return std::string_view(s, ::strnlen(s, len));
}

// A name that stays below the folder: relative, no "." or ".." step, no empty step (a folder's
// trailing "/" aside). Empty when refused; a leading "./" is dropped.
std::string safe_name(std::string name, bool folder) {
  while (name.starts_with("./")) name.erase(0, 2);
  if (folder && name.ends_with('/')) name.pop_back();
  if (name.empty() || name.front() == '/') return {};
  std::string_view rest = name;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view step = rest.substr(0, slash);
    if (step.empty() || step == "." || step == "..") return {};
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return name;
}

Result<void> make_dirs(const fs::path& root, const fs::path& rel) {
  fs::path at = root;
  for (const auto& step : rel) {
    at /= step;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(Error::io_errno(errno, "create folder " + rel.string()));
    }
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(Error::io_errno(ENOTDIR, "create folder " + rel.string()));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> unpack_package(const fs::path& archive, const fs::path& dest,
                                                const UnpackLimits& limits) {
  const base::Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::io_errno(errno, "open the update package"));
  GzipReader in(fd.get());
  std::vector<std::string> files;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  std::array<std::uint8_t, kBlock> h{};
  std::vector<std::uint8_t> buf(1u << 16);
  for (std::size_t entries = 0;; ++entries) {
    if (entries > limits.max_entries) return not_a_package("it holds too many files");
    TVR_TRY_VOID(in.read(h));
    if (std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; })) break;

    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    const auto want_sum = octal(h.data() + 148, 8);
    if (!want_sum || *want_sum != sum || std::memcmp(h.data() + 257, "ustar", 5) != 0) {
      return not_a_package("it is not a tar archive");
    }
    const char type = static_cast<char>(h[156]);
    const bool folder = type == '5';
    if (!folder && type != '0' && type != '\0') {
      return not_a_package("it holds a link or a special file");
    }
    const auto size = octal(h.data() + 124, 12);
    const auto mode = octal(h.data() + 100, 8);
    if (!size || !mode) return not_a_package("an entry's header is damaged");
    std::string name(text_field(h.data(), 100));
    if (const auto prefix = text_field(h.data() + 345, 155); !prefix.empty()) {
      name = std::string(prefix) + "/" + name;
    }
    // "tar -C dir ." starts with the folder itself.
    if (folder && (name == "." || name == "./")) continue;
    const std::string rel = safe_name(name, folder);
    if (rel.empty()) return not_a_package("an entry is named outside its folder");
    if (!seen.insert(rel).second) return not_a_package("an entry is there twice");

    if (folder) {
      if (*size != 0) return not_a_package("an entry's header is damaged");
      TVR_TRY_VOID(make_dirs(dest, rel));
      continue;
    }
    total += *size;
    if (total > limits.max_bytes) return not_a_package("it unpacks to more than it may");
    const fs::path rel_path(rel);
    if (rel_path.has_parent_path()) TVR_TRY_VOID(make_dirs(dest, rel_path.parent_path()));
    const fs::path out_path = dest / rel_path;
    const mode_t out_mode = (*mode & 0111) != 0 ? 0755 : 0644;
    base::Fd out(
        ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, out_mode));
    if (!out) return fail(Error::io_errno(errno, "unpack " + rel));
    std::uint64_t left = *size;
    while (left > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      const auto chunk = std::span(buf).first(n);
      TVR_TRY_VOID(in.read(chunk));
      if (const int err = base::write_all(out.get(), chunk); err != 0) {
        return fail(Error::io_errno(err, "unpack " + rel));
      }
      left -= n;
    }
    // The mode asked for at creation is cut by the umask; a program must stay runnable.
    if (::fchmod(out.get(), out_mode) != 0 || ::fsync(out.get()) != 0 || out.close() != 0) {
      return fail(Error::io_errno(errno, "unpack " + rel));
    }
    files.push_back(rel);
    if (const std::size_t pad = (kBlock - *size % kBlock) % kBlock; pad > 0) {
      TVR_TRY_VOID(in.read(std::span(buf).first(pad)));
    }
  }
  return files;
}

Result<void> install_tree(const fs::path& tree, const std::vector<std::string>& files,
                          const fs::path& install_dir, const fs::path& backup_dir) {
  struct Done {
    fs::path target;
    std::optional<fs::path> backup;  // none: the file is new
  };
  std::vector<Done> done;
  // Puts back what was replaced; the install's own error is what the caller reports, with a
  // word on top when the old version could not be restored whole.
  const auto roll_back = [&](Error error) -> Result<void> {
    std::size_t stuck = 0;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      const bool ok = it->backup ? ::rename(it->backup->c_str(), it->target.c_str()) == 0
                                 : ::unlink(it->target.c_str()) == 0 || errno == ENOENT;
      if (!ok) {
        ++stuck;
        base::log::log("warn: update: could not put back " + it->target.string() + ": " +
                       std::strerror(errno));
      }
    }
    if (stuck == 0) return fail(std::move(error));
    return fail(std::move(error).with_context("the previous version could not be put back whole (" +
                                              std::to_string(stuck) +
                                              (stuck == 1 ? " file)" : " files)")));
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path rel(files[i]);
    const fs::path target = install_dir / rel;
    if (rel.has_parent_path()) {
      if (auto made = make_dirs(install_dir, rel.parent_path()); !made) {
        return roll_back(std::move(made).error());
      }
    }
    Done step{target, std::nullopt};
    const fs::path backup = backup_dir / std::to_string(i);
    if (::link(target.c_str(), backup.c_str()) == 0) {
      step.backup = backup;
    } else if (errno != ENOENT) {
      return roll_back(Error::io_errno(errno, "keep " + files[i]));
    }
    if (::rename((tree / rel).c_str(), target.c_str()) != 0) {
      const int err = errno;
      // The target was never replaced: its spare link in the staging folder is not needed,
      // and the folder goes with the staging area if this unlink fails.
      if (step.backup && ::unlink(step.backup->c_str()) != 0) {
        base::log::log("warn: update: could not remove " + step.backup->string() + ": " +
                       std::strerror(errno));
      }
      return roll_back(Error::io_errno(err, "install " + files[i]));
    }
    done.push_back(std::move(step));
  }
  std::set<fs::path> dirs;
  for (const auto& f : files) dirs.insert((install_dir / f).parent_path());
  for (const auto& d : dirs) {
    // The files are in place; a folder that will not sync only risks them on a power cut.
    if (auto synced = base::sync_dir(d); !synced) {
      base::log::log("warn: update: could not sync " + d.string() + ": " +
                     synced.error().user_message());
    }
  }
  return {};
}

}  // namespace tolvarine_core::update
