/*
 * Holds what the storage back ends share: the rules for entry names, the bound a thread puts on
 * its medium calls, and the defaults for a medium that knows no versions, tags or file identities.
 * Bounds form a stack through a thread-local pointer, so they must go in the reverse order of
 * their making, on the thread that made them.
 */
#include "sync/backend.hpp"

#include <utility>

#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"

namespace tolvarine_core::backend {
namespace {

thread_local const CallBound* t_bound = nullptr;

// Reads through the back end's own `get`, with nothing checked ahead or kept between reads. It
// borrows the back end, which must outlive it.
class EachGet final : public ClipReader {
 public:
  explicit EachGet(SyncBackend& backend) : backend_(backend) {}
  Result<FileBytes> get(std::string_view name) override { return backend_.get(name); }

 private:
  SyncBackend& backend_;
};

}  // namespace

// `outer_` takes the old pointer before the body replaces it, so the destructor can put it back.
CallBound::CallBound(const base::Clock& clock, base::MonoTime deadline,
                     const std::atomic<bool>& stop)
    : clock_(clock), deadline_(deadline), stop_(stop), outer_(t_bound) {
  t_bound = this;
}

CallBound::~CallBound() {
  t_bound = outer_;
}

// Asks only this bound's own flag and deadline, not those of the outer one. Reaching the deadline
// exactly counts as over.
bool CallBound::over() const {
  return stop_.load(std::memory_order_relaxed) || clock_.monotonic() >= deadline_;
}

const CallBound* CallBound::current() {
  return t_bound;
}

Result<void> check_call_bound() {
  if (const CallBound* bound = CallBound::current(); bound && bound->over()) {
    return fail(Case::Cancelled);
  }
  return {};
}

bool is_clip_or_marker_name(std::string_view name) {
  if (format::parse_filename(name)) return true;
  // Without this, `size() - 4` would wrap round for a shorter name and `substr` would throw.
  if (name.size() < 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  if (tail != ".del" && tail != ".pin") return false;
  // Strips one suffix and judges the rest: "notes.txt.del" leaves "notes.txt", which is no clip
  // name, so it is refused.
  return format::parse_filename(name.substr(0, name.size() - 4)).has_value();
}

bool is_watermark_file_name(std::string_view name) {
  return name.size() == device::kDeviceIdLen + 3 && name.ends_with(".vv") &&
         device::is_valid_device_id(name.substr(0, device::kDeviceIdLen));
}

Result<void> check_entry_name(std::string_view name) {
  if (is_clip_or_marker_name(name)) return {};
  return fail(Case::MalformedClip, "not a clip or marker name");
}

// Cleared first, so that a version left from an earlier entry is not taken for this one's.
Result<FileBytes> ClipReader::get_versioned(std::string_view name, EntryVersion& read) {
  read = {};
  return get(name);
}

Result<std::optional<EntryVersion>> ClipReader::version_of(std::string_view) {
  return std::optional<EntryVersion>();
}

Result<void> SyncBackend::list_entries(ClipListing& listing) {
  TVR_TRY(listing.names, list());
  // Identities of an earlier listing would otherwise be paired by position with the new names.
  listing.inodes.clear();
  return {};
}

std::unique_ptr<ClipReader> SyncBackend::clip_reader() {
  return std::make_unique<EachGet>(*this);
}

Result<std::optional<TaggedFile>> SyncBackend::read_root_file_tagged(std::string_view rel_path,
                                                                     std::uint64_t cap) const {
  TVR_TRY(std::optional<FileBytes> bytes, read_root_file(rel_path, cap));
  // A missing file is a success without a value, not an error.
  if (!bytes) return std::optional<TaggedFile>();
  return std::optional<TaggedFile>(TaggedFile{std::move(*bytes), {}});
}

Result<void> SyncBackend::replace_root_file(std::string_view rel_path, const FileBytes& bytes,
                                            std::string_view tag) const {
  // A medium without tags never hands one out; one it was given anyway cannot be checked.
  if (!tag.empty()) return fail(Case::VaultWriteLost, std::string(rel_path));
  return write_root_file(rel_path, bytes, RootWrite::Overwrite);
}

}  // namespace tolvarine_core::backend
