// Single file:  {"name":"...","mime":"..."} 0x0A <file bytes to the end>
// Several:      {"files":[{"name":"...","mime":"...","size":N},...]} 0x0A <bytes of each file,
//               in manifest order, back to back; the sizes add up to the body length exactly>
// The first 0x0A ends the JSON line (JSON escapes every line feed inside names).
#include "foundation/file_payload.hpp"

#include <algorithm>
#include <cstring>

#include "base/strict_json.hpp"

namespace tolvarine_core::format {
namespace {

using base::Json;

// The result shares the bytes and copies nothing, so it is valid only while they are.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Both decoders pass their first line through here, without its line feed, so the one-file and
// several-file forms follow the same JSON rules.
Result<Json> parse_line(std::span<const std::uint8_t> line) {
  base::StrictJsonOptions options;
  // Unknown keys are ignored whatever they hold; only the fields read judge their numbers.
  options.defer_number_faults = true;
  return base::parse_strict(as_text(line), options);
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The JSON line takes this overload, since a string of char does not convert to a span of bytes.
// Both overloads add at the end, so the order of the calls is the order of the parts in the
// payload.
void append(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_file_payload(std::string_view name, std::string_view mime,
                                                      std::span<const std::uint8_t> bytes) {
  Json meta = Json::object();
  meta["name"] = name;
  meta["mime"] = mime;
  // Dumping comes before the buffer is built, so a name or mime that is not valid UTF-8 returns
  // its error with no partial payload.
  TVR_TRY(const std::string line, base::dump_json(meta));
  std::vector<std::uint8_t> out;
  out.reserve(line.size() + 1 + bytes.size());
  append(out, line);
  out.push_back('\n');
  append(out, bytes);
  return out;
}

Result<FilePayloadView> decode_file_payload(std::span<const std::uint8_t> payload) {
  const auto lf = std::find(payload.begin(), payload.end(), std::uint8_t{'\n'});
  // An empty payload ends here too, as does a complete JSON object with no line feed after it.
  if (lf == payload.end()) return fail(Case::MalformedClip, "file payload has no meta line");
  const auto line_len = static_cast<std::size_t>(lf - payload.begin());
  TVR_TRY(Json json, parse_line(payload.first(line_len)));
  TVR_TRY(auto reader, base::ObjectReader::of(json));
  FilePayloadView out;
  TVR_TRY(out.meta.name, reader.string("name"));
  TVR_TRY(out.meta.mime, reader.string("mime"));
  // A line feed was found, so line_len + 1 is at most the payload's size; when it is the last
  // byte, the body is an empty view.
  out.body = payload.subspan(line_len + 1);
  return out;
}

Result<std::vector<std::uint8_t>> encode_files_payload(
    const std::vector<std::pair<FileEntry, std::span<const std::uint8_t>>>& files) {
  Json entries = Json::array();
  std::size_t body_len = 0;
  for (const auto& [entry, bytes] : files) {
    Json e = Json::object();
    e["name"] = entry.name;
    e["mime"] = entry.mime;
    e["size"] = entry.size;
    entries.push_back(std::move(e));
    // Counts the spans' own lengths, only to reserve the buffer; the manifest line takes
    // entry.size.
    body_len += bytes.size();
  }
  Json manifest = Json::object();
  manifest["files"] = std::move(entries);
  TVR_TRY(const std::string line, base::dump_json(manifest));
  std::vector<std::uint8_t> out;
  out.reserve(line.size() + 1 + body_len);
  append(out, line);
  out.push_back('\n');
  // The order must be that of the manifest loop above, since a reader finds where a file starts
  // only by adding up the sizes before it.
  for (const auto& file : files) append(out, file.second);
  return out;
}

// Reads the whole manifest, checks its sizes against the body and only then cuts the body up. The
// files are copied out, so unlike the one-file view the result does not need the payload to stay
// alive.
Result<std::vector<std::pair<FileEntry, std::vector<std::uint8_t>>>> decode_files_payload(
    std::span<const std::uint8_t> payload) {
  const auto lf = std::find(payload.begin(), payload.end(), std::uint8_t{'\n'});
  if (lf == payload.end()) return fail(Case::MalformedClip, "files payload has no manifest line");
  const auto line_len = static_cast<std::size_t>(lf - payload.begin());
  TVR_TRY(Json json, parse_line(payload.first(line_len)));
  TVR_TRY(auto reader, base::ObjectReader::of(json));
  TVR_TRY(const Json* files, reader.array("files"));

  std::vector<FileEntry> entries;
  entries.reserve(files->size());
  std::uint64_t total = 0;
  bool overflow = false;
  for (std::size_t i = 0; i < files->size(); ++i) {
    TVR_TRY(auto e, base::ObjectReader::of((*files)[i],
                                           base::json_path_index(reader.field_path("files"), i)));
    FileEntry entry;
    TVR_TRY(entry.name, e.string("name"));
    TVR_TRY(entry.mime, e.string("mime"));
    TVR_TRY(entry.size, e.u64("size"));
    // Keep reading after an overflow: a malformed later entry is still a JSON error.
    if (entry.size > UINT64_MAX - total) overflow = true;
    total += entry.size;
    entries.push_back(std::move(entry));
  }
  // Must come before the comparison below, because the total has wrapped: sizes of
  // 18446744073709551615 and 3 leave 2, which a two-byte body would match.
  if (overflow) return fail(Case::MalformedClip, "files manifest sizes overflow");
  const std::span<const std::uint8_t> body = payload.subspan(line_len + 1);
  // Missing and surplus bytes both fail. Once the sums agree, at + n in the split below cannot
  // pass the end of the body.
  if (total != body.size()) {
    return fail(Case::MalformedClip, "files manifest size does not match body");
  }

  std::vector<std::pair<FileEntry, std::vector<std::uint8_t>>> out;
  out.reserve(entries.size());
  std::size_t at = 0;
  for (auto& entry : entries) {
    // Loses nothing even where size_t is narrower than 64 bits, as the size is at most the total,
    // which equals body.size().
    const auto n = static_cast<std::size_t>(entry.size);
    auto piece = body.subspan(at, n);
    out.emplace_back(std::move(entry), std::vector<std::uint8_t>(piece.begin(), piece.end()));
    at += n;
  }
  return out;
}

}  // namespace tolvarine_core::format
