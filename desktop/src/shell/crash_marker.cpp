// "crash.json", UTF-8, mode 0600 (set when the temporary file is made; the rename keeps it),
// pretty JSON with two-space indent and no line feed after the closing brace:
//
//   {
//     "at_ms": 1734567890123,                 unsigned ms since the epoch; 0 before it
//     "message": "<text> at <where>",
//     "backtrace": "<the last 16,384 bytes>",  one frame a line
//     "version": "0.21.40"
//   }
//
// Written through ".crash.json.<pid>.<n>.tmp" in the same folder, n counting the writes of this
// process: two threads that fail at once each rename a whole file of their own into place, and
// the later one stands. A fatal signal writes the same layout by hand, with no allocation or
// lock: the paths are laid out in fixed storage at install time, the backtrace goes through a
// memory file (backtrace_symbols_fd), and bytes outside ASCII there become '?'.
#include "shell/crash_marker.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "settings/app_version.hpp"
#include "settings/dirs.hpp"
#include "shell/threads.hpp"
#include "sync_loop/shared.hpp"

namespace tolvarine_desktop::shell::crashmark {
namespace {

namespace base = tolvarine_core::base;
namespace log = tolvarine_core::base::log;
namespace fs = std::filesystem;

constexpr std::size_t kMaxMarkerBytes = 1u << 20;
constexpr std::size_t kTextCap = 4096;  // a path or a signal's message in fixed storage
constexpr int kFrames = 64;
constexpr std::string_view kTmpInfix = "/.crash.json.";

// Text in fixed storage, so the signal path builds names and lines without allocating. What
// does not fit marks it broken; a broken path is never used.
class FixedText {
 public:
  FixedText& add(std::string_view s) {
    if (s.size() >= kTextCap - n_) {
      broken_ = true;
      return *this;
    }
    std::memcpy(text_ + n_, s.data(), s.size());
    n_ += s.size();
    text_[n_] = '\0';
    return *this;
  }
  FixedText& add_u64(std::uint64_t v) {
    char digits[20];
    std::size_t k = 0;
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    char out[20];
    for (std::size_t i = 0; i < k; ++i) out[i] = digits[k - 1 - i];
    return add({out, k});
  }
  const char* c_str() const { return text_; }
  char* data() { return text_; }
  std::string_view view() const { return {text_, n_}; }
  bool usable() const { return !broken_ && n_ > 0; }

 private:
  char text_[kTextCap] = {};
  std::size_t n_ = 0;
  bool broken_ = false;
};

bool write_fully(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// JSON written to a file descriptor through a small buffer; strings are escaped by hand.
class RawJsonOut {
 public:
  explicit RawJsonOut(int fd) : fd_(fd) {}
  void put(std::string_view s) {
    for (char c : s) put_char(c);
  }
  void put_u64(std::uint64_t v) {
    char digits[20];
    std::size_t k = 0;
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (k > 0) put_char(digits[--k]);
  }
  void put_string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    put_char('"');
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        put_char('\\');
        put_char(ch);
      } else if (c == '\n') {
        put("\\n");
      } else if (c == '\t') {
        put("\\t");
      } else if (c < 0x20 || c == 0x7F) {
        put("\\u00");
        put_char(kHex[c >> 4]);
        put_char(kHex[c & 0xF]);
      } else if (c >= 0x80) {
        put_char('?');  // no UTF-8 check here: the reader must never meet a broken sequence
      } else {
        put_char(ch);
      }
    }
    put_char('"');
  }
  bool finish() { return flush() && ok_; }

 private:
  void put_char(char c) {
    if (n_ == sizeof buf_) flush();
    buf_[n_++] = c;
  }
  bool flush() {
    if (n_ > 0 && !write_fully(fd_, buf_, n_)) ok_ = false;
    n_ = 0;
    return ok_;
  }
  int fd_;
  char buf_[2048];
  std::size_t n_ = 0;
  bool ok_ = true;
};

std::uint64_t realtime_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

// The calling thread's name as the system keeps it (15 bytes).
FixedText thread_name() {
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  FixedText t;
  t.add(name[0] != '\0' ? std::string_view(name) : std::string_view("unnamed"));
  return t;
}

}  // namespace

struct CrashHook::State {
  const base::Clock* clock = nullptr;
  FixedText dir;
  FixedText marker;
  FixedText log_file;  // the signal path appends its line here itself
  std::atomic<std::uint64_t> next_tmp{0};
  std::atomic<const std::atomic<bool>*> shutting_down{nullptr};
  std::atomic<diagnostics::RecentErrors*> recent{nullptr};
  std::atomic<bool> detached{false};
  std::atomic<int> busy{0};

  bool during_shutdown() const {
    if (detached.load()) return true;
    const auto* flag = shutting_down.load();
    return flag != nullptr && flag->load();
  }

  // Creates the folder and its parents, writes through a temporary file of its own, renames it
  // into place; false on any failure, with the temporary file gone. Allocates nothing.
  template <class Body>
  bool write_marker(Body&& body) {
    if (!marker.usable() || !dir.usable()) return false;
    FixedText parents;
    parents.add(dir.view());
    char* p = parents.data();
    for (char* slash = std::strchr(p + 1, '/'); slash != nullptr;
         slash = std::strchr(slash + 1, '/')) {
      *slash = '\0';
      ::mkdir(p, 0755);
      *slash = '/';
    }
    ::mkdir(dir.c_str(), 0700);

    FixedText tmp;
    tmp.add(dir.view())
        .add(kTmpInfix)
        .add_u64(static_cast<std::uint64_t>(::getpid()))
        .add(".")
        .add_u64(next_tmp.fetch_add(1))
        .add(".tmp");
    if (!tmp.usable()) return false;
    ::unlink(tmp.c_str());  // left by an earlier process of the same id
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = body(fd);
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), marker.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
  }
};

std::optional<fs::path> path(const settings::AppPaths& paths) {
  auto dir = settings::data_dir(paths);
  if (!dir) return std::nullopt;
  return *dir / kMarkerName;
}

std::string render(const diagnostics::CrashInfo& info) {
  base::Json j = base::Json::object();
  j["at_ms"] = info.at_ms;
  j["message"] = info.message;
  j["backtrace"] = info.backtrace;
  j["version"] = info.version;
  return j.dump(2, ' ', false, base::Json::error_handler_t::replace);
}

std::optional<diagnostics::CrashInfo> parse(std::string_view text) {
  static constexpr std::string_view kMembers[] = {"at_ms", "message", "backtrace", "version"};
  base::StrictJsonOptions options;
  options.kept_keys = kMembers;
  options.defer_number_faults = true;  // a number the record does not read judges nothing
  options.max_bytes = kMaxMarkerBytes;
  const auto json = base::parse_strict(text, options);
  if (!json) return std::nullopt;
  const auto reader = base::ObjectReader::of(*json);
  if (!reader) return std::nullopt;
  auto at_ms = reader->u64("at_ms");
  auto message = reader->string("message");
  auto backtrace = reader->string("backtrace");
  auto version = reader->string("version");
  if (!at_ms || !message || !backtrace || !version) return std::nullopt;
  return diagnostics::CrashInfo{*at_ms, std::move(*message), std::move(*backtrace),
                                std::move(*version)};
}

std::optional<diagnostics::CrashInfo> take(const std::optional<fs::path>& marker) {
  if (!marker) return std::nullopt;
  auto bytes = base::read_file_bounded(*marker, kMaxMarkerBytes);
  if (!bytes) return std::nullopt;
  // Before parsing: a marker that makes the start fail is not met again.
  std::error_code ignored;
  fs::remove(*marker, ignored);
  return parse(*bytes);
}

std::string render_backtrace() {
  void* frames[kFrames];
  const int n = ::backtrace(frames, kFrames);
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols[i];
    out += '\n';
  }
  std::free(symbols);  // NOLINT: backtrace_symbols hands back one malloc'd block
  return out;
}

CrashHook::CrashHook(std::optional<fs::path> marker, const base::Clock& clock)
    : state_(std::make_unique<State>()) {
  state_->clock = &clock;
  if (marker) {
    state_->marker.add(marker->string());
    state_->dir.add(marker->parent_path().string());
  }
}

CrashHook::~CrashHook() = default;

void CrashHook::attach(const std::atomic<bool>& shutting_down, diagnostics::RecentErrors& recent) {
  state_->recent.store(&recent);
  state_->shutting_down.store(&shutting_down);
  state_->detached.store(false);
}

void CrashHook::detach() {
  state_->detached.store(true);
  state_->shutting_down.store(nullptr);
  state_->recent.store(nullptr);
  while (state_->busy.load() > 0) std::this_thread::yield();
}

void CrashHook::panic(std::string_view text, std::string_view where, Capture capture) {
  State& s = *state_;
  s.busy.fetch_add(1);
  struct Leave {
    State& s;
    ~Leave() { s.busy.fetch_sub(1); }
  } leave{s};

  const std::string message =
      std::string(text.empty() ? std::string_view("panic") : text) + " at " + std::string(where);
  auto* recent = s.recent.load();
  if (s.during_shutdown()) {
    log::log("panic during shutdown: " + message);
    if (recent != nullptr) recent->record_error("panic-at-exit", message);
    return;
  }
  const std::string trace = capture != nullptr ? capture() : std::string();
  log::log("panic: " + message);
  if (recent != nullptr) recent->record_error("panic", message);
  if (!s.marker.usable()) return;

  const diagnostics::CrashInfo info{s.clock->now_ms(), message,
                                    std::string(base::tail_utf8(trace, kBacktraceBytes)),
                                    std::string(settings::kAppVersion)};
  const std::string bytes = render(info);
  s.write_marker([&](int fd) { return write_fully(fd, bytes.data(), bytes.size()); });
}

// --- The process's hook -------------------------------------------------------------------

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAltStackBytes = 64 * 1024;

std::once_flag g_once;
std::atomic<CrashHook*> g_hook{nullptr};
base::ProcessPanicHook g_previous_guard = nullptr;
std::terminate_handler g_previous_terminate = nullptr;
// The thread that is writing a fatal signal's marker; the process ends once it is done.
std::atomic<pid_t> g_signal_owner{0};
alignas(16) char g_alt_stack[kAltStackBytes];
// The signal path's backtrace, one byte more than the tail so the cut sees what precedes it.
char g_trace_tail[kBacktraceBytes + 1];

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// "desktop/src/app/x.cpp" of the compiler's absolute path: the tree, not the build machine.
std::string site_text(base::PanicSite site) {
  std::string_view file = site.file != nullptr ? site.file : "";
  if (const auto at = file.rfind("/src/"); at != std::string_view::npos && at > 0) {
    const auto start = file.rfind('/', at - 1);
    file.remove_prefix(start == std::string_view::npos ? 0 : start + 1);
  }
  return std::string(file) + ":" + std::to_string(site.line);
}

void on_guarded_panic(std::string_view name, std::string_view what,
                      base::PanicSite where) noexcept {
  if (auto* hook = g_hook.load()) {
    try {
      hook->panic(what, site_text(where));
    } catch (...) {  // out of memory for the message: the guard's own line still comes
    }
  }
  if (g_previous_guard != nullptr) g_previous_guard(name, what, where);
}

void default_action(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

[[noreturn]] void on_terminate() {
  static thread_local bool inside = false;
  if (!inside) {
    inside = true;
    try {
      std::string text = "terminate called without an active exception";
      if (const auto current = std::current_exception()) {
        try {
          std::rethrow_exception(current);
        } catch (const std::exception& e) {
          text = e.what();
        } catch (...) {
          text.clear();
        }
      }
      if (auto* hook = g_hook.load()) {
        hook->panic(text, "thread " + std::string(thread_name().view()));
      }
    } catch (...) {
    }
  }
  // The abort that follows is this panic, not another one.
  default_action(SIGABRT);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// The log's line, as the log writes it, by hand.
void raw_log(const CrashHook::State& s, std::string_view prefix, std::string_view message) {
  const std::uint64_t secs = realtime_ms() / 1000;
  FixedText line;
  line.add_u64(secs).add(" ").add(prefix).add(message).add("\n");
  if (s.log_file.usable()) {
    const int fd = ::open(s.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_fully(fd, line.view().data(), line.view().size());
      ::close(fd);
    }
  }
  FixedText err;
  err.add("[tolvarine ").add_u64(secs).add("] ").add(prefix).add(message).add("\n");
  write_fully(2, err.view().data(), err.view().size());
}

// Only async-signal-safe calls from here on, and no allocation.
void signal_panic(CrashHook::State& s, int sig) {
  FixedText message;
  message.add("fatal signal ").add(signal_name(sig)).add(" at thread ").add(thread_name().view());
  if (s.during_shutdown()) {
    raw_log(s, "panic during shutdown: ", message.view());
    return;
  }
  void* frames[kFrames];
  const int n = ::backtrace(frames, kFrames);
  raw_log(s, "panic: ", message.view());
  if (!s.marker.usable()) return;

  std::size_t len = 0;
  const int trace = ::memfd_create("crash-backtrace", MFD_CLOEXEC);
  if (trace >= 0) {
    ::backtrace_symbols_fd(frames, n, trace);
    const off_t size = ::lseek(trace, 0, SEEK_END);
    if (size > 0) {
      const std::size_t want = static_cast<std::size_t>(size) < sizeof g_trace_tail
                                   ? static_cast<std::size_t>(size)
                                   : sizeof g_trace_tail;
      off_t from = size - static_cast<off_t>(want);
      while (len < want) {
        const ssize_t r = ::pread(trace, g_trace_tail + len, want - len, from);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        len += static_cast<std::size_t>(r);
        from += r;
      }
    }
    ::close(trace);
  }
  const std::string_view whole(g_trace_tail, len);
  const std::string_view tail = base::tail_utf8(whole, kBacktraceBytes);
  const std::uint64_t at_ms = realtime_ms();
  s.write_marker([&](int fd) {
    RawJsonOut out(fd);
    out.put("{\n  \"at_ms\": ");
    out.put_u64(at_ms);
    out.put(",\n  \"message\": ");
    out.put_string(message.view());
    out.put(",\n  \"backtrace\": ");
    out.put_string(tail);
    out.put(",\n  \"version\": ");
    out.put_string(settings::kAppVersion);
    out.put("\n}");
    return out.finish();
  });
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t owner = 0;
  if (g_signal_owner.compare_exchange_strong(owner, tid)) {
    if (auto* hook = g_hook.load()) signal_panic(hook->state(), sig);
  } else if (owner != tid) {
    // Another thread is writing its marker and then ends the process; give it five seconds.
    for (int i = 0; i < 500; ++i) {
      timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  // Blocked while this handler runs, so it arrives on return, with the default action.
  default_action(sig);
  ::raise(sig);
}

}  // namespace

void install_panic_hook(const settings::AppPaths& paths) {
  std::call_once(g_once, [&] { install_panic_hook_now(paths); });
}

void install_panic_hook_now(const settings::AppPaths& paths) {
  auto* hook = new CrashHook(path(paths), base::system_clock());  // lives as long as the process
  if (const auto logs = settings::log_dir(paths)) {
    hook->state().log_file.add((*logs / log::kFileName).string());
  }
  g_hook.store(hook);

  // The first backtrace loads the unwinder, which allocates: done here, not in a handler.
  void* warm[2];
  ::backtrace(warm, 2);

  // Installed again, the hook keeps what it first replaced rather than calling itself.
  if (const auto previous = base::set_process_panic_hook(&on_guarded_panic);
      previous != &on_guarded_panic) {
    g_previous_guard = previous;
  }
  if (const auto previous = std::set_terminate(&on_terminate); previous != &on_terminate) {
    g_previous_terminate = previous;
  }

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);
  struct sigaction action {};
  action.sa_sigaction = &on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (const int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
}

void attach_panic_hook(const std::atomic<bool>& shutting_down, diagnostics::RecentErrors& recent) {
  if (auto* hook = g_hook.load()) hook->attach(shutting_down, recent);
}

void detach_panic_hook() {
  if (auto* hook = g_hook.load()) hook->detach();
}

std::optional<std::string> crash_notice(sync_loop::Shared& shared) {
  if (shared.crash_notice_dismissed.load()) return std::nullopt;
  auto version = shared.last_crash.with(
      [](const auto& crash) { return crash ? std::optional(crash->version) : std::nullopt; });
  if (!version) return std::nullopt;
  return "Just so you know: Tolvarine closed unexpectedly last time (version " + *version +
         ").\nEverything is working now. Sending a crash report helps us find out why; nothing "
         "else to do.";
}

void dismiss_crash_notice(sync_loop::Shared& shared) {
  shared.crash_notice_dismissed.store(true);
}

void start_test_crash(ShellThreads& threads) {
#if TVR_AUTOMATION
  const char* asked = std::getenv(kTestCrashVariable);
  if (asked == nullptr) return;
  const std::string kind = asked;
  if (kind != "thread" && kind != "signal") return;
  log::log("test: a crash of the kind \"" + kind + "\" was asked for");
  auto started = threads.start(kTestCrashThread, [kind](const StopSignal&) {
    tolvarine_core::base::set_current_thread_name(kTestCrashThread);
    if (kind == "signal") ::raise(SIGSEGV);
    throw std::logic_error("the crash a test asked for");
  });
  if (!started) log::log("error: test crash: " + started.error().user_message());
#else
  static_cast<void>(threads);
#endif
}

}  // namespace tolvarine_desktop::shell::crashmark
