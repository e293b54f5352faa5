// Test and benchmark only: a clip source in memory, so the server runs without a history. A
// clip's bytes are held or read from a file on disk (as the desktop reads a decrypted copy).
// Clips added later are newer; a created clip equal to a held one is that one. Any thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "web/clip_source.hpp"

namespace tolvarine_core::web::testing_support {

// Owns the descriptor it is given: the destructor closes it, so whoever makes a reader must not
// close it too. Copying is barred because two readers would close the same number.
class FileReader final : public source::ByteReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // A read may fill only part of the buffer; 0 means the end of the file. A call broken off by a
  // signal (EINTR) is tried again.
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    for (;;) {
      const auto n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return base::Unexpected(Error::io_errno(errno));
    }
  }
  // Moves on from the current offset without reading. A seek beyond the end of the file also
  // succeeds, and the next read then gives 0.
  Result<void> skip(std::uint64_t n) override {
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) {
      return base::Unexpected(Error::io_errno(errno));
    }
    return {};
  }

 private:
  int fd_;
};

class MemorySource final : public source::WebClipSource {
 public:
  explicit MemorySource(std::string device = "desk") : device_(std::move(device)) {}

  // The newest clip; its meta.id is its name.
  void add(source::ClipMeta meta, std::string bytes = {},
           std::optional<std::filesystem::path> file = {}) {
    std::lock_guard lock(mu_);
    // The position is taken before the push, while size() still equals it, and the id is read
    // before meta is moved away. With three clips held, the new one gets index 3.
    index_[meta.id] = clips_.size();
    clips_.push_back(Clip{std::move(meta), std::make_shared<const std::string>(std::move(bytes)),
                          std::move(file)});
  }
  // A clip as a browser would list it, from its type, bytes and time alone.
  void add(std::string name, std::string mime, std::string bytes, std::uint64_t ts,
           std::optional<std::string> filename = std::nullopt) {
    auto meta = source::ClipMeta::minimal(source::classify(mime, filename, std::nullopt), mime,
                                          device_, ts, false);
    meta.id = std::move(name);
    // Search looks at the preview alone, so a text clip carries its whole text there. The preview
    // and the size must be taken before bytes is moved into the other add.
    if (meta.kind == source::ClipKind::kText) meta.preview = bytes;
    meta.size = bytes.size();
    meta.filename = std::move(filename);
    add(std::move(meta), std::move(bytes));
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return clips_.size();
  }
  // The file name and type of the last upload.
  std::pair<std::string, std::string> last_upload() const {
    std::lock_guard lock(mu_);
    return last_upload_;
  }

  std::string device_name() const override { return device_; }
  // Only the cursor's name is used: the page starts just below that clip, and an unknown name
  // gives an empty page. With five clips and a limit of 2, the pages hold indexes 4 and 3, then 2
  // and 1, then 0, and the last has no next.
  source::SourceResult<source::Page> list(const std::optional<source::Position>& cursor,
                                          std::size_t limit) override {
    std::lock_guard lock(mu_);
    // Oldest first: a page walks from the back.
    std::size_t end = clips_.size();
    if (cursor) {
      const auto it = index_.find(cursor->name);
      end = it == index_.end() ? 0 : it->second;
    }
    source::Page page;
    while (end > 0 && page.items.size() < limit) page.items.push_back(clips_[--end].meta);
    if (page.items.size() == limit && limit > 0 && end > 0) {
      page.next = source::Position{page.items.back().ts, page.items.back().id};
    }
    return page;
  }
  source::SourceResult<std::vector<source::ClipMeta>> search(std::string_view q,
                                                             std::size_t limit) override {
    std::lock_guard lock(mu_);
    std::vector<source::ClipMeta> out;
    // Newest first, as in list. The match is case-sensitive, and an empty query matches each clip.
    for (auto it = clips_.rbegin(); it != clips_.rend() && out.size() < limit; ++it) {
      if (it->meta.preview.find(q) != std::string::npos) out.push_back(it->meta);
    }
    return out;
  }
  source::SourceResult<std::optional<source::ClipMeta>> get(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (const auto* c = find(name)) return std::optional(c->meta);
    return std::optional<source::ClipMeta>();
  }
  source::SourceResult<std::optional<source::ClipContent>> open(std::string_view name) override {
    std::lock_guard lock(mu_);
    const auto* c = find(name);
    if (!c) return std::optional<source::ClipContent>();
    source::ClipContent content;
    content.mime = c->meta.mime;
    content.filename = c->meta.filename;
    if (c->file) {
      // The leading :: picks the system call over this class's own open. Each call opens the file
      // afresh, so two readers never share an offset.
      const int fd = ::open(c->file->c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        return base::Unexpected(std::string("cannot open ") + c->file->string());
      }
      content.size = static_cast<std::uint64_t>(st.st_size);
      // From here the reader owns fd; before this point a failure has to close it by hand.
      content.reader = std::make_unique<FileReader>(fd);
    } else {
      content.size = c->bytes->size();
      content.reader = source::memory_reader(c->bytes);
    }
    return std::optional(std::move(content));
  }
  source::SourceResult<std::optional<source::ClipContent>> open_file(std::string_view name,
                                                                     std::size_t) override {
    // The lock is left to open, since one thread can't lock mu_ twice. The second argument goes
    // unused.
    return open(name);
  }
  // Gives a predictable text instead of image data: an image clip named "a" yields "thumb-of-a".
  // Unknown names and other kinds yield an empty optional.
  source::SourceResult<std::optional<std::string>> thumbnail(std::string_view name) override {
    std::lock_guard lock(mu_);
    const auto* c = find(name);
    if (!c || c->meta.kind != source::ClipKind::kImage) return std::optional<std::string>();
    return std::optional<std::string>("thumb-of-" + std::string(name));
  }
  source::SourceResult<source::CreateOutcome> create_text(std::string text) override {
    return create("text/plain", std::move(text), std::nullopt);
  }
  source::SourceResult<source::CreateOutcome> create_file(std::string filename, std::string mime,
                                                          std::string bytes) override {
    {
      // An upload is recorded even when create then finds its bytes already held. The block ends
      // the lock before create takes it again.
      std::lock_guard lock(mu_);
      last_upload_ = {filename, mime};
    }
    return create(std::move(mime), std::move(bytes), std::move(filename));
  }

 private:
  struct Clip {
    source::ClipMeta meta;
    std::shared_ptr<const std::string>
        bytes;  // shared with readers: a large clip opens without a copy
    std::optional<std::filesystem::path> file;
  };

  // Bytes alone decide whether a clip is already held; type and file name don't count, and clips
  // backed by a file are passed over. The first new clip is web-1.tvr with time 9000001, the next
  // web-2.tvr with 9000002.
  source::SourceResult<source::CreateOutcome> create(std::string mime, std::string bytes,
                                                     std::optional<std::string> filename) {
    std::string name;
    std::uint64_t ts = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& c : clips_) {
        if (!c.file && *c.bytes == bytes)
          return source::CreateOutcome{c.meta.id, true, c.meta.kind};
      }
      name = "web-" + std::to_string(++created_) + ".tvr";
      ts = 9'000'000 + created_;
    }
    add(name, mime, bytes, ts, filename);
    return source::CreateOutcome{name, false, source::classify(mime, std::nullopt, std::nullopt)};
  }
  // The caller must hold mu_. The pointer leads into clips_, whose storage a later add may move,
  // so what is needed must be copied before unlocking.
  const Clip* find(std::string_view name) const {
    const auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &clips_[it->second];
  }

  const std::string device_;
  mutable std::mutex mu_;
  std::vector<Clip> clips_;  // oldest first
  // Clip id to position in clips_. Positions stay right because clips are only appended, never
  // removed or reordered.
  std::unordered_map<std::string, std::size_t> index_;
  int created_ = 0;
  std::pair<std::string, std::string> last_upload_;
};

}  // namespace tolvarine_core::web::testing_support
