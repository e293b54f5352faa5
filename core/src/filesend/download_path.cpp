/*
 * Turns a sender's file name into a plain one and gives a finished download its final place
 * without replacing anything. Both path functions resolve the folder first and then clean the
 * name. `safe_download_path` only looks for a free name, while `commit_temp_download` lets the
 * file system itself refuse a taken one. Its loop is steered by errno values: a taken name leads
 * to the next number, an unsupported call to the next way of publishing, and any other error ends
 * it.
 */
#include "filesend/download_path.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace tolvarine_core::filesend {
namespace {

namespace fs = std::filesystem;

// Leaves room under the usual 255-byte limit for a name: a "_" in front and " (9999)" add at most
// 8 bytes.
constexpr std::size_t kMaxNameBytes = 200;
constexpr int kMaxNumber = 9'999;

// Control characters, and the invisible ones that change how a name reads (direction overrides
// among them: "txt.exe" shown as "exe.txt").
bool dropped(char32_t c) {
  // Works on decoded characters, not bytes: the second range would otherwise match bytes inside
  // ordinary multi-byte UTF-8 characters.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

// Ignores ASCII case, whatever the locale: "com7" matches, while "COM0" and "COM10" do not.
bool reserved_stem(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const char* r : {"CON", "PRN", "AUX", "NUL"}) {
    if (upper == r) return true;
  }
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")))
    return upper[3] >= '1' && upper[3] <= '9';
  return false;
}

// The name of attempt `i` (from 2): "stem (i).ext", the extension after the last ".".
std::string numbered(const std::string& name, int i) {
  // Only the last dot counts: "a.tar.gz" becomes "a.tar (2).gz". Sanitised names never start with
  // a dot, so the stem is not empty.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return fmt::format("{} ({})", name, i);
  return fmt::format("{} ({}).{}", name.substr(0, dot), i, name.substr(dot + 1));
}

std::string candidate_name(const std::string& name, int i) {
  return i == 1 ? name : numbered(name, i);
}

Unexpected<Error> refuse(std::string text) {
  return fail(Error::message(std::move(text)));
}

// The folder has to be made first, because `canonical` fails on a path that does not exist.
Result<fs::path> prepared_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return refuse(fmt::format("could not create download folder: {}", ec.message()));
  fs::path resolved = fs::canonical(folder, ec);
  if (ec) return refuse(fmt::format("could not resolve download folder: {}", ec.message()));
  return resolved;
}

// `lstat` does not follow links, so a symbolic link whose target is gone still counts as taken.
bool occupied(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

int real_link(const fs::path& from, const fs::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int real_rename_noreplace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                          : errno;
}

// The file system has no hard links (vfat, exFAT, some network mounts), or not across here.
bool no_links_here(int err) {
  // EEXIST is not in this list, as a taken name calls for another number and not another method.
  return err == EPERM || err == EXDEV || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK ||
         err == ENOSYS;
}
bool no_noreplace_here(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

// A taken name is an ordinary outcome here, not an error, so the caller can go on to the next
// number.
enum class Placed { Done, Taken };

// The last way: a new file that only this call can have made, filled from the temp file and
// flushed before the temp name goes. Its mode is the temp file's.
Result<Placed> copy_exclusive(const fs::path& temp, const fs::path& to) {
  base::Fd in(::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in)
    return refuse(fmt::format("could not publish completed download: {}", std::strerror(errno)));
  struct stat st {};
  // Checks the open descriptor and not the path, so the file examined is the one that gets read.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return refuse("could not publish completed download: not a regular file");
  // O_EXCL makes the check for an existing name and the creation one step. The mask removes the
  // file type bits: 0100644 gives 0644.
  base::Fd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
  if (!out) {
    if (errno == EEXIST) return Placed::Taken;
    return refuse(fmt::format("could not publish completed download: {}", std::strerror(errno)));
  }
  std::vector<char> buffer(1 << 20);
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if (const int w = base::write_all(out.get(),
                                      std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        w != 0) {
      err = w;
      break;
    }
  }
  if (err == 0 && ::fsync(out.get()) != 0) err = errno;
  // Some file systems report a failed write only on close. Each step runs only while `err` is 0,
  // so the first error is the one reported.
  if (err == 0 && out.close() != 0) err = errno;
  if (err != 0) {
    // Only what this call created goes.
    ::unlink(to.c_str());
    return refuse(fmt::format("could not publish completed download: {}", std::strerror(err)));
  }
  return Placed::Done;
}

}  // namespace

std::string sanitize_filename(std::string_view name) {
  std::string text = base::utf8_lossy(name);
  // Both separators count on every system: "C:\docs\a.txt" gives "a.txt", and "docs/" leaves
  // nothing, which later becomes "download".
  if (const auto cut = text.find_last_of("/\\"); cut != std::string::npos) text.erase(0, cut + 1);

  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (!dropped(base::next_code_point(text, i))) kept.append(text, start, i - start);
  }
  // Repeats because removing dots can bring white space to the front, and the reverse: ". .. a"
  // needs three passes to reach "a". A pass that removes nothing ends the loop.
  for (;;) {
    std::string_view t = base::trim_white_space(kept);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    if (t.size() == kept.size()) break;
    kept = std::string(t);
  }
  if (kept.empty()) kept = "download";
  if (kept.size() > kMaxNameBytes) {
    std::size_t end = 0;
    // Cuts between characters: after 199 ASCII bytes, a three-byte character would end at 202, so
    // `end` stays at 199.
    for (std::size_t i = 0; i < kept.size();) {
      base::next_code_point(kept, i);
      if (i > kMaxNameBytes) break;
      end = i;
    }
    kept.resize(end);
  }
  // Comes last, so it judges the name as it will be used. The stem ends at the first dot:
  // "con.tar.gz" becomes "_con.tar.gz".
  if (reserved_stem(std::string_view(kept).substr(0, kept.find('.')))) kept.insert(0, "_");
  return kept;
}

Result<fs::path> safe_download_path(const fs::path& folder, std::string_view name) {
  TVR_TRY(const fs::path resolved, prepared_folder(folder));
  const std::string safe = sanitize_filename(name);
  fs::path chosen = resolved / safe;
  if (occupied(chosen)) {
    chosen.clear();
    for (int i = 2; i <= kMaxNumber && chosen.empty(); ++i) {
      if (fs::path p = resolved / numbered(safe, i); !occupied(p)) chosen = std::move(p);
    }
    if (chosen.empty()) chosen = resolved / fmt::format("{}.{}", safe, ::getpid());
  }
  // A sanitised name holds no separator, so this already holds; it guards the rule if the cleaning
  // ever changes.
  if (chosen.parent_path() != resolved) {
    return refuse("resolved download path escapes the download folder");
  }
  return chosen;
}

Result<fs::path> commit_temp_download(const fs::path& temp, const fs::path& folder,
                                      std::string_view name, const PublishOps& ops) {
  TVR_TRY(const fs::path resolved, prepared_folder(folder));
  const fs::path temp_dir = temp.parent_path();
  if (temp_dir.empty()) return refuse("download temp file has no parent");
  std::error_code ec;
  const fs::path resolved_temp_dir = fs::canonical(temp_dir, ec);
  if (ec) return refuse(fmt::format("could not resolve download temp folder: {}", ec.message()));
  // Both sides are resolved, so a linked path to the same folder passes and a subfolder does not.
  if (resolved_temp_dir != resolved) {
    return refuse("download temp file is outside the download folder");
  }
  const fs::path from = resolved / temp.filename();
  const auto link = ops.link ? ops.link : real_link;
  const auto rename_noreplace = ops.rename_noreplace ? ops.rename_noreplace : real_rename_noreplace;

  const std::string safe = sanitize_filename(name);
  // Once cleared, these stay cleared for all later numbers, so an unsupported call is not tried
  // again.
  bool links = true;
  bool renames = true;
  for (int i = 1; i <= kMaxNumber; ++i) {
    const fs::path candidate = resolved / candidate_name(safe, i);
    if (links) {
      const int err = link(from, candidate);
      if (err == EEXIST) continue;
      if (err == 0) {
        // The file has two names after the link; this removes the temporary one and the data
        // stays.
        if (::unlink(from.c_str()) != 0) {
          return refuse(
              fmt::format("could not remove download temp file: {}", std::strerror(errno)));
        }
        return candidate;
      }
      if (!no_links_here(err)) {
        return refuse(fmt::format("could not publish completed download: {}", std::strerror(err)));
      }
      // Falls through with the same number: if linking to "a.pdf" is unsupported, the rename tries
      // "a.pdf" too.
      links = false;
    }
    if (renames) {
      const int err = rename_noreplace(from, candidate);
      // The rename has already taken the temporary name away, so nothing is left to unlink.
      if (err == 0) return candidate;
      if (err == EEXIST) continue;
      if (!no_noreplace_here(err)) {
        return refuse(fmt::format("could not publish completed download: {}", std::strerror(err)));
      }
      renames = false;
    }
    TVR_TRY(const Placed placed, copy_exclusive(from, candidate));
    if (placed == Placed::Taken) continue;
    if (::unlink(from.c_str()) != 0) {
      return refuse(fmt::format("could not remove download temp file: {}", std::strerror(errno)));
    }
    return candidate;
  }
  return refuse("could not find an available download filename");
}

}  // namespace tolvarine_core::filesend
