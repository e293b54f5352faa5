// Log file layout: one line per message, "<unix seconds> <message>\n", UTF-8, with control
// characters of the message escaped. "tolvarine.log" grows until a write finds 5,242,880 bytes
// or more already written; it is then renamed to "tolvarine.log.1" (the only backup) and a new
// file begins. Both files are 0600 in a 0700 directory.
#include "base/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/utf8.hpp"

namespace tolvarine_core::base::log {
namespace {

struct FileState {
  std::filesystem::path file;
  std::uint64_t written = 0;
};

std::mutex g_mutex;
std::optional<FileState> g_state;  // empty: standard error only
std::atomic<bool> g_verbose{false};

std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void rotate(const std::filesystem::path& file) {
  std::filesystem::path backup = file;
  backup.replace_extension(".log.1");
  ::unlink(backup.c_str());
  ::rename(file.c_str(), backup.c_str());
  ::chmod(backup.c_str(), 0600);
}

enum class Append { Written, NotOpened, Failed };

Append append_line(const std::filesystem::path& file, std::string_view line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Append::NotOpened;
  bool ok = true;
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok ? Append::Written : Append::Failed;
}

// Opens (or makes again) the directory of the log file as init does.
bool remake_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  return ::chmod(dir.c_str(), 0700) == 0;
}

std::uint64_t file_size(const std::filesystem::path& file, bool* exists) {
  struct stat st {};
  *exists = ::stat(file.c_str(), &st) == 0;
  return *exists ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::string escape_controls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < message.size() &&
               static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
      // C1 controls, NEL (U+0085) among them, break lines in some viewers.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(message[i + 1]));
      ++i;
    } else if (c == 0xE2 && i + 2 < message.size() &&
               static_cast<unsigned char>(message[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(message[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(message[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(message[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void init(const std::optional<std::filesystem::path>& dir) {
  std::optional<FileState> next;
  if (dir) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (!ec) {
      ::chmod(dir->c_str(), 0700);
      const std::filesystem::path file = *dir / kFileName;
      bool exists = false;
      if (file_size(file, &exists) >= kRotateBytes) rotate(file);
      ::chmod(file.c_str(), 0600);
      ::chmod((*dir / kBackupName).c_str(), 0600);
      next = FileState{file, file_size(file, &exists)};
    }
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_state = std::move(next);
}

void log(std::string_view message) {
  try {
    const std::uint64_t secs = unix_seconds();
    const std::string text = escape_controls(message);
    const std::string err_line = fmt::format("[tolvarine {}] {}\n", secs, text);
    std::fwrite(err_line.data(), 1, err_line.size(), stderr);
    const std::string line = fmt::format("{} {}\n", secs, text);

    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_state) return;
    try {
      if (g_state->written >= kRotateBytes) {
        rotate(g_state->file);
        g_state->written = 0;
      }
      Append done = append_line(g_state->file, line);
      if (done == Append::NotOpened) {
        // Someone removed the folder under us (a reset wipes the data directory): make it
        // again and try the line once more; only a folder that cannot be had ends file logging.
        const auto dir = g_state->file.parent_path();
        std::error_code ec;
        if (!std::filesystem::exists(dir, ec) && !ec && remake_dir(dir)) {
          g_state->written = 0;
          done = append_line(g_state->file, line);
        }
        if (done == Append::NotOpened) {
          g_state.reset();
          return;
        }
      }
      if (done == Append::Written) {
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        g_state->written =
            max - g_state->written < line.size() ? max : g_state->written + line.size();
      }
    } catch (...) {
      // A failure half-way through a line leaves the count unknown: stop file logging.
      g_state.reset();
    }
  } catch (...) {
    // Logging never fails its caller, not even when memory runs out.
  }
}

void debug(std::string_view message) {
  if (!verbose()) return;
  try {
    log(std::string("debug: ").append(message));
  } catch (...) {
  }
}

bool verbose() {
  return g_verbose.load(std::memory_order_relaxed);
}
void set_verbose(bool on) {
  g_verbose.store(on, std::memory_order_relaxed);
}

std::string read_tail(const std::filesystem::path& dir, std::size_t max_bytes) {
  try {
    auto slurp = [](const std::filesystem::path& p) {
      std::string out;
      std::FILE* f = std::fopen(p.c_str(), "rbe");
      if (!f) return out;
      char buf[64 * 1024];
      std::size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
      return out;
    };
    std::string current = slurp(dir / kFileName);
    std::string joined;
    if (current.size() < max_bytes) {
      std::string backup = slurp(dir / kBackupName);
      const std::size_t keep = std::min(backup.size(), max_bytes - current.size());
      joined = backup.substr(backup.size() - keep);
    }
    joined += current;
    return std::string(base::tail_utf8(base::utf8_lossy(joined), max_bytes));
  } catch (...) {
    return {};
  }
}

}  // namespace tolvarine_core::base::log
