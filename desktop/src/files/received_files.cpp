#include "files/received_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "foundation/file_payload.hpp"
#include "history/history_store.hpp"
#include "materialize/safe_names.hpp"
#include "sync_loop/recent.hpp"

namespace tolvarine_desktop::files {
namespace {

namespace fs = std::filesystem;
namespace log = tolvarine_core::base::log;
using tolvarine_core::Error;
using tolvarine_core::fail;
using tolvarine_core::base::Fd;

enum class Step : int { Folder = 1, Create, Write, Flush, Close, Place, RemoveTemp };

// The errno a step ends with (0 when it worked); an injected failure skips the call.
template <class Call>
int outcome(const SaveFaults& faults, Step step, Call&& call) {
  if (faults.fail_at_step == static_cast<int>(step)) return EIO;
  return std::forward<Call>(call)() ? 0 : errno;
}

// ".tolvarine-<pid>-<ns since the epoch>.part": a dot-file, so file managers hide it meanwhile.
std::string temp_name() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ".tolvarine-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns) +
         ".part";
}

// The hidden copy; removed when dropped unless it was removed already.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  // 0, or the errno of the removal that failed (the destructor then tries once more).
  int remove(const SaveFaults& faults) {
    const int err = outcome(faults, Step::RemoveTemp, [&] { return ::unlink(path_.c_str()) == 0; });
    if (err == 0) path_.clear();
    return err;
  }
  // It was renamed into place: nothing is left under the hidden name.
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// A flushed copy of `bytes` under a fresh hidden name in `folder`, created exclusively with
// the default mode (the umask applies, as for any file the user makes).
Result<TempFile> write_hidden_copy(const fs::path& folder, Payload bytes,
                                   const SaveFaults& faults) {
  Fd fd;
  fs::path path;
  // Two saves in one nanosecond would meet on the name; the later one takes a new one.
  for (int attempt = 0;; ++attempt) {
    path = folder / temp_name();
    const int err = outcome(faults, Step::Create, [&] {
      fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      return fd.valid();
    });
    if (err == 0) break;
    if (err != EEXIST || attempt == 3) return fail(Error::io_errno(err));
  }
  TempFile temp(path);
  int err = faults.fail_at_step == static_cast<int>(Step::Write)
                ? EIO
                : tolvarine_core::base::write_all(fd.get(), bytes);
  if (err == 0) err = outcome(faults, Step::Flush, [&] { return ::fsync(fd.get()) == 0; });
  if (err == 0) err = outcome(faults, Step::Close, [&] { return fd.close() == 0; });
  if (err != 0) return fail(Error::io_errno(err));
  return temp;
}

// Makes the new entry itself durable; a folder that cannot be flushed keeps the file all the
// same, so this is best effort.
void flush_folder(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir && ::fsync(dir.get()) != 0) {
    log::log("warn: could not flush folder " + folder.string() + ": " + std::strerror(errno));
  }
}

}  // namespace

std::string display_text(const fs::path& path) {
  return tolvarine_core::base::utf8_lossy(path.native());
}

std::string final_name(const fs::path& path) {
  return tolvarine_core::base::utf8_lossy(path.filename().native());
}

Result<fs::path> save_file_to_dir(const fs::path& folder, Payload payload, SaveFaults faults) {
  auto decoded = tolvarine_core::format::decode_file_payload(payload);
  if (!decoded) return fail(std::move(decoded).error());
  const auto name = materialize::safe_basename(decoded->meta.name);
  if (!name) return fail(Error::message(std::string(kUnsafeName)));

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (faults.fail_at_step == static_cast<int>(Step::Folder)) {
    ec.assign(EIO, std::generic_category());
  }
  if (ec) return fail(Error::io_errno(ec.value()));

  TVR_TRY(TempFile temp, write_hidden_copy(folder, decoded->body, faults));

  // The link refuses a name that exists, so another writer that took the free name meanwhile
  // makes this one look again. The search answers a name it already failed on only when no
  // free name is left: that error stands.
  fs::path target;
  fs::path refused;
  for (int tries = 0;; ++tries) {
    target = materialize::non_colliding_path(folder, *name);
    const int err = outcome(faults, Step::Place,
                            [&] { return ::link(temp.path().c_str(), target.c_str()) == 0; });
    if (err == 0) break;
    if (err != EEXIST || target == refused || tries > materialize::kMaxCollisionNumber) {
      return fail(Error::io_errno(err));
    }
    refused = target;
  }
  const int removed = temp.remove(faults);
  flush_folder(folder);
  if (removed != 0) return fail(Error::io_errno(removed));
  return target;
}

Result<void> replace_file(const fs::path& path, Payload bytes, SaveFaults faults) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  TVR_TRY(TempFile temp, write_hidden_copy(folder, bytes, faults));
  const int err = outcome(faults, Step::Place,
                          [&] { return ::rename(temp.path().c_str(), path.c_str()) == 0; });
  if (err != 0) return fail(Error::io_errno(err));
  temp.release();
  flush_folder(folder);
  return {};
}

std::optional<fs::path> auto_save_file(const settings::AppPaths& paths, sync_loop::Shared& shared,
                                       std::string_view mime, Payload payload,
                                       const tolvarine_core::base::Clock& clock) {
  if (mime != sync_loop::kMimeFile) return std::nullopt;
  const std::shared_ptr<const settings::AppConfig> config = shared.settings.snapshot();
  if (!config->auto_save_received) return std::nullopt;
  const std::optional<fs::path> folder = settings::effective_save_dir(paths, *config);
  if (!folder) return std::nullopt;
  auto saved = save_file_to_dir(*folder, payload);
  if (!saved) {
    sync_loop::record_core_error(shared, "auto-save file", saved.error(), clock);
    return std::nullopt;
  }
  sync_loop::clear_error(shared, clock);
  log::log("auto-saved received file");
  if (std::string name = final_name(*saved); !name.empty()) {
    sync_loop::push_arrival(shared.arrivals,
                            sync_loop::ArrivalEntry{std::move(name), display_text(*saved)});
  }
  return std::move(saved).value();
}

void notify_received_file(const Notifier& notifier, const sync_loop::Shared& shared,
                          Payload payload, const std::optional<std::filesystem::path>& saved) {
  if (!shared.settings.snapshot()->notifications || !notifier) return;
  // What the user will find in the folder, not what the sender called it: the name may have
  // lost its folders or gained a number on the way.
  if (saved) {
    notifier("Tolvarine - file saved", "Saved " + final_name(*saved));
    return;
  }
  std::string name = "a file";
  // The name comes from another device: the notification service takes UTF-8 only.
  if (auto decoded = tolvarine_core::format::decode_file_payload(payload)) {
    name = tolvarine_core::base::utf8_lossy(decoded->meta.name);
  }
  notifier("Tolvarine - file received", name + " is ready. Open Tolvarine to accept it.");
}

void mark_clip_saved(history::HistoryService& history, const settings::AppPaths& paths,
                     sync_loop::Shared& shared, std::uint64_t id, const fs::path& path) {
  const std::string text = display_text(path);
  const auto name = shared.history.with(
      [&](std::deque<sync_loop::HistoryEntry>& list) -> std::optional<std::string> {
        for (sync_loop::HistoryEntry& e : list) {
          if (e.id != id) continue;
          e.saved = true;
          e.saved_path = text;
          return e.name;
        }
        return std::nullopt;
      });
  if (!name || name->empty()) return;
  const auto db_path = history::history_db_path(paths);
  if (!db_path) return;
  auto db = history.store(*db_path);
  if (!db) {
    log::log("warn: history: could not note where a file was saved: " + db.error().user_message());
    return;
  }
  sync_loop::log_history_failure("note where " + *name + " was saved",
                                 (*db)->set_saved_path(*name, text));
}

sync_loop::SaveReceivedFile received_file_steps(settings::AppPaths paths,
                                                std::shared_ptr<sync_loop::Shared> shared,
                                                Notifier notifier,
                                                const tolvarine_core::base::Clock* clock) {
  return [paths = std::move(paths), shared = std::move(shared), notifier = std::move(notifier),
          clock](const tolvarine_core::engine::RemoteClip& clip) -> std::optional<std::string> {
    // File sets are neither saved nor announced on arrival.
    if (clip.header.content_type != sync_loop::kMimeFile) return std::nullopt;
    const Payload payload = clip.payload.span();
    const auto saved = auto_save_file(paths, *shared, sync_loop::kMimeFile, payload, *clock);
    notify_received_file(notifier, *shared, payload, saved);
    if (!saved) return std::nullopt;
    return display_text(*saved);
  };
}

}  // namespace tolvarine_desktop::files
