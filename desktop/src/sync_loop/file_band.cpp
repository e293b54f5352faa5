/*
 * Sorts a copied file selection into bands from its listed names and sizes, then reads the bytes
 * only when the automatic band applies. The classification takes the clip limit, less a reserve
 * for the manifest, as the hard bound; both the decision and the window's band info start from it,
 * so they agree on the same input. The decision then reads with a byte budget, because files may
 * have grown since they were listed, and can still turn to approval. Sums saturate, so huge sizes
 * land in a refusing band instead of wrapping to a small total.
 */
#include "sync_loop/file_band.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/files.hpp"
#include "materialize/safe_names.hpp"

namespace tolvarine_desktop::sync_loop {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMiB = 1'048'576;

// Compares with the room left before adding, since an unsigned sum would already have wrapped by
// the time it could be checked.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}
// The zero test comes first because the overflow check divides by a.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kMax / a ? kMax : a * b;
}

// For one file "x.png" (image/png): 16 + 64 + 6 x 5 + 6 x 9 = 164 bytes.
std::uint64_t headroom_of(const std::vector<std::string_view>& names) {
  std::uint64_t room = 16;
  for (const auto name : names) {
    room = sat_add(room, 64);
    room = sat_add(room, sat_mul(6, name.size()));
    room = sat_add(room, sat_mul(6, guess_mime(name).size()));
  }
  return room;
}

// A reserve as large as the cap leaves 0, not a wrapped huge limit. With a maximum of 1,048,576
// and a reserve of 164, 1,048,412 bytes remain for the files.
std::uint64_t hard_bytes_for(std::uint64_t max_clip_bytes, std::uint64_t headroom) {
  const std::uint64_t cap = std::min(max_clip_bytes, kFileClipCap);
  return cap > headroom ? cap - headroom : 0;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < kMiB) return std::to_string(bytes) + " bytes";
  // Rounds up, so 26,214,401 bytes read as "26 MB". Testing the remainder avoids adding to a total
  // that may already be saturated.
  return std::to_string(bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0)) + " MB";
}

}  // namespace

std::string_view band_name(FileClipBand band) {
  switch (band) {
    case FileClipBand::Auto:
      return "auto";
    case FileClipBand::Approval:
      return "approval";
    case FileClipBand::TooLarge:
      return "too_large";
    case FileClipBand::UnsafeNames:
      return "unsafe_names";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new band is not handled.
  return "auto";
}

std::string guess_mime(std::string_view name) {
  const auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  // Lowers ASCII letters by hand, so the result does not depend on the locale and other bytes stay
  // as they are.
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<const char*, const char*> kTypes[] = {
      {"txt", "text/plain"},       {"pdf", "application/pdf"}, {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
      {"zip", "application/zip"},  {"mp4", "video/mp4"},       {"mp3", "audio/mpeg"},
      {"json", "application/json"}};
  for (const auto& [e, mime] : kTypes)
    if (ext == e) return mime;
  return "application/octet-stream";
}

// The views point into the names in `files`, which outlive this call; nothing keeps them
// afterwards.
std::uint64_t manifest_headroom(const std::vector<platform::ClipboardFile>& files) {
  std::vector<std::string_view> names;
  names.reserve(files.size());
  for (const auto& f : files) names.push_back(f.name);
  return headroom_of(names);
}

FileClipClass classify_file_clip(const std::vector<platform::ClipboardFile>& files,
                                 std::uint64_t max_clip_bytes) {
  FileClipClass c;
  for (const auto& f : files) c.total = sat_add(c.total, f.size);
  c.hard_bytes = hard_bytes_for(max_clip_bytes, manifest_headroom(files));
  // Falls below the 25 MiB limit when the clip limit itself is smaller.
  c.auto_bytes = std::min(c.hard_bytes, kAutoFileBytes);
  // Goes through all files instead of stopping at the first bad name, because the message tells
  // the user how many there are.
  for (const auto& f : files)
    if (!materialize::safe_basename(f.name)) ++c.unsafe_count;
  // Names come before count and size: a smaller selection would not help a name that cannot be
  // saved. An empty selection falls through to Auto with a total of 0.
  if (!files.empty() && c.unsafe_count > 0) {
    c.band = FileClipBand::UnsafeNames;
  } else if (files.size() <= kMaxClipFiles && c.total <= c.hard_bytes) {
    // Comparing with the constant agrees with auto_bytes: the total is already within hard_bytes,
    // so a lower auto_bytes cannot be exceeded here.
    c.band = c.total > kAutoFileBytes ? FileClipBand::Approval : FileClipBand::Auto;
  } else {
    c.band = FileClipBand::TooLarge;
  }
  return c;
}

FileClipDecision decide_file_clip(const std::vector<platform::ClipboardFile>& files,
                                  std::uint64_t max_clip_bytes) {
  const FileClipClass c = classify_file_clip(files, max_clip_bytes);
  switch (c.band) {
    case FileClipBand::Approval:
      return decision::NeedsApproval{c.total};
    case FileClipBand::TooLarge:
      return decision::Refused{c.total, c.hard_bytes};
    case FileClipBand::UnsafeNames:
      return decision::UnsafeNames{c.unsafe_count};
    case FileClipBand::Auto:
      break;
  }
  // The band came from listed sizes, which may be stale; the budget holds the real bytes to the
  // automatic limit.
  SelectionRead read = read_selection(files, c.auto_bytes);
  if (read.over_total) return decision::NeedsApproval{*read.over_total};
  if (read.total > c.auto_bytes) return decision::NeedsApproval{read.total};
  return decision::Automatic{std::move(read.files)};
}

SelectionRead read_selection(const std::vector<platform::ClipboardFile>& files,
                             std::uint64_t budget) {
  SelectionRead out;
  for (const auto& f : files) {
    // Taking the minimum first keeps the subtraction from going below zero. With a budget of 100
    // and 70 bytes read, the next file may have 30.
    const std::uint64_t room = budget - std::min(out.total, budget);
    auto bytes = tolvarine_core::base::read_file_bounded(f.path, static_cast<std::size_t>(room),
                                                         tolvarine_core::base::Links::Follow);
    if (!bytes) {
      // EFBIG is how a file larger than the room is told apart from one that cannot be read; the
      // first ends the reading, the second only skips the file.
      if (bytes.error().code() == tolvarine_core::Case::Io &&
          bytes.error().io_error().raw_os_error == EFBIG) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(f.path, ec);
        // With 70 of 100 bytes used, a 50-byte file gives 120. If its size cannot be had, room + 1
        // stands in, the least that would not fit: 70 + 31 = 101.
        out.over_total = sat_add(out.total, ec ? sat_add(room, 1) : size);
        // Counts the files read plus this one; skipped files and those after it are not included.
        out.over_count = out.files.size() + 1;
        return out;
      }
      continue;  // gone or unreadable: left out
    }
    out.total = sat_add(out.total, bytes->size());
    tolvarine_core::format::FileEntry entry;
    entry.name = f.name;
    entry.mime = guess_mime(f.name);
    // The size of the bytes in hand, not the listed one, so entry and data always match. The copy
    // in `listed` keeps the size from the listing.
    entry.size = bytes->size();
    out.listed.push_back(f);
    out.files.emplace_back(std::move(entry), FileBytes(bytes->begin(), bytes->end()));
  }
  return out;
}

std::string file_clip_unsafe_name_message(std::uint64_t count) {
  const std::string subject = count == 1 ? std::string("1 copied file has a name")
                                         : std::to_string(count) + " copied files have names";
  return subject +
         " other devices cannot save (a ':' or '\\', a control character, a leading or trailing "
         "space, a trailing dot, or a reserved Windows name like \"con\"). Rename and copy again "
         "to sync this selection.";
}

std::string file_clip_reject_message(std::uint64_t count, std::uint64_t total,
                                     std::uint64_t hard_bytes) {
  // The count is looked at first, so a selection over both limits is told about the number of
  // files.
  if (count > kMaxClipFiles)
    return std::to_string(count) + " files is more than the " + std::to_string(kMaxClipFiles) +
           " files one clip can carry. Use File Send instead.";
  return "This selection is " + size_text(total) + ", over the " + size_text(hard_bytes) +
         " a clip can carry at your current max clip size. Raise \"Max clip size\" in Settings, "
         "or use File Send.";
}

FileClipBandInfo file_clip_band_info(const std::vector<platform::ClipboardFile>& files,
                                     std::uint64_t max_clip_bytes) {
  const FileClipClass c = classify_file_clip(files, max_clip_bytes);
  // Filled by position, so the order of the struct's fields matters. The count covers the whole
  // selection, not just the unsafe names.
  FileClipBandInfo info{c.band, files.size(), c.total, c.auto_bytes, c.hard_bytes, {}};
  if (c.band == FileClipBand::UnsafeNames)
    info.message = file_clip_unsafe_name_message(c.unsafe_count);
  return info;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json to_json(const FileClipBandInfo& info) {
  nlohmann::ordered_json j;
  j["band"] = band_name(info.band);
  j["count"] = info.count;
  j["total"] = info.total;
  j["auto_bytes"] = info.auto_bytes;
  j["hard_bytes"] = info.hard_bytes;
  j["message"] = info.message;
  return j;
}

}  // namespace tolvarine_desktop::sync_loop
