/*
 * Works out a clip's kind from its mime type, filename and text, prepares its inline text and
 * preview, and writes its metadata as compact JSON. The deciding functions depend only on their
 * arguments, and nothing here joins their results into a ClipMeta. Writing appends to one string
 * owned by the caller: append_json puts the keys in a fixed order and sends each string value
 * through append_json_string, which copies plain stretches whole and hands text that is not UTF-8
 * to the JSON library.
 */
#include "web/clip_meta.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tolvarine_core::web::source {

namespace {

using Ordered = nlohmann::ordered_json;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size is checked first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool holds_white_space(std::string_view text) {
  // There is no step in the loop header: next_code_point moves `i` on.
  for (std::size_t i = 0; i < text.size();) {
    if (base::is_white_space(base::next_code_point(text, i))) return true;
  }
  return false;
}

bool is_web_address(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  const auto scheme = text.substr(0, sep);
  if (!base::equal_ascii_ci(scheme, "http") && !base::equal_ascii_ci(scheme, "https")) return false;
  const auto rest = text.substr(sep + 3);
  return rest.find_first_of("/?#") != 0 && !rest.empty();
}

// What a byte of a JSON string needs: 0 nothing, 1 an escape, 2 a look at its UTF-8 sequence.
constexpr std::array<std::uint8_t, 256> kByteNeeds = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// True when none of the 8 bytes in `w` needs a look: printable ASCII other than '"' and '\\'.
bool plain_word(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  // Exact as a test for any byte below `n`: a borrow can only start at such a byte.
  const auto any_below = [](std::uint64_t x, std::uint64_t n) {
    // For n = 0x20, the byte 0x1F becomes 0xFF with its high bit set and is flagged, while 0x20
    // becomes 0 and is not. The `~x` drops bytes of 0x80 and up, which the caller tests by
    // themselves.
    return (x - kOnes * n) & ~x & kHighs;
  };
  // The XOR turns a byte equal to the wanted character into 0, the only value below 1, so the same
  // test finds quotes and backslashes.
  return ((w & kHighs) | any_below(w, 0x20) | any_below(w ^ (kOnes * '"'), 1) |
          any_below(w ^ (kOnes * '\\'), 1)) == 0;
}

// The text as a JSON string, just as the JSON library's compact dump with replacement writes
// it: '"', '\\' and control characters escaped, all else as it stands. By hand, for a page of
// 100 clips is the server's most frequent large answer; text that is not UTF-8 (rare) is left to
// the library and its replacement characters.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t begin = out.size();
  out += '"';
  // Start of the text not yet copied. Plain bytes are only stepped over and then copied in one go
  // at the next escape or at the end: for a"b the quote at 1 copies "a" and sets this to 2, and
  // "b" follows after the loop.
  std::size_t run = 0;
  std::size_t bytewise_to = 0;  // after a word that needed a look, its bytes one by one
  for (std::size_t i = 0; i < text.size();) {
    if (std::uint64_t w = 0; i >= bytewise_to && i + 8 <= text.size()) {
      std::memcpy(&w, text.data() + i, 8);
      if (plain_word(w)) {
        i += 8;
        continue;
      }
      // Without this, each byte after the one that stopped the word would load and test another
      // overlapping word.
      bytewise_to = i + 8;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    const auto needs = kByteNeeds[c];
    if (needs == 0) {
      ++i;
      continue;
    }
    if (needs == 2) {
      const auto length = base::sequence_length(text, i);
      if (length == 0) {
        // Takes back the opening quote and whatever was already written, but nothing the caller
        // had in `out`; the library then writes the whole string with its own quotes.
        out.resize(begin);
        out += Ordered(std::string(text)).dump(-1, ' ', false, Ordered::error_handler_t::replace);
        return;
      }
      i += length;
      continue;
    }
    out.append(text.substr(run, i - run));
    // Steps past the escaped byte, so that the next copy does not include it raw.
    run = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

}  // namespace

std::string_view kind_name(ClipKind kind) {
  switch (kind) {
    case ClipKind::kText:
      return "text";
    case ClipKind::kUrl:
      return "url";
    case ClipKind::kImage:
      return "image";
    case ClipKind::kPdf:
      return "pdf";
    case ClipKind::kFile:
      return "file";
    case ClipKind::kFiles:
      return "files";
    case ClipKind::kOther:
      return "other";
  }
  // Reached only by a value that is none of the enumerators.
  return "other";
}

ClipMeta ClipMeta::minimal(ClipKind kind, std::string mime, std::string device, std::uint64_t ts,
                           bool pinned) {
  // Fields not set below keep the defaults that ClipMeta gives them.
  ClipMeta meta;
  meta.kind = kind;
  meta.mime = std::move(mime);
  meta.device = std::move(device);
  meta.ts = ts;
  meta.pinned = pinned;
  return meta;
}

std::string to_json(const ClipMeta& meta) {
  std::string out;
  // A starting size to save regrowth, not a limit: escapes or a long file list may need more.
  out.reserve(200 + meta.preview.size() + (meta.text ? meta.text->size() : 0));
  append_json(out, meta);
  return out;
}

// Appends without clearing `out`, so several clips can be written into one buffer. An absent text
// leaves out its key altogether, while an absent filename, width, height or file list is written
// as null.
void append_json(std::string& out, const ClipMeta& meta) {
  const auto number_or_null = [&out](const auto& n) { out += n ? std::to_string(*n) : "null"; };
  out += "{\"id\":";
  append_json_string(out, meta.id);
  out += ",\"kind\":";
  append_json_string(out, kind_name(meta.kind));
  out += ",\"mime\":";
  append_json_string(out, meta.mime);
  out += ",\"preview\":";
  append_json_string(out, meta.preview);
  if (meta.text) {
    out += ",\"text\":";
    append_json_string(out, *meta.text);
  }
  out += ",\"device\":";
  append_json_string(out, meta.device);
  out += ",\"ts\":";
  out += std::to_string(meta.ts);
  out += ",\"size\":";
  out += std::to_string(meta.size);
  out += ",\"filename\":";
  if (meta.filename) {
    append_json_string(out, *meta.filename);
  } else {
    out += "null";
  }
  out += meta.pinned ? ",\"pinned\":true" : ",\"pinned\":false";
  out += ",\"width\":";
  number_or_null(meta.width);
  out += ",\"height\":";
  number_or_null(meta.height);
  out += ",\"files\":";
  // An empty list is written as [] and so stays distinct from an absent one.
  if (meta.files) {
    out += '[';
    for (std::size_t i = 0; i < meta.files->size(); ++i) {
      const auto& f = (*meta.files)[i];
      out += i == 0 ? "{\"name\":" : ",{\"name\":";
      append_json_string(out, f.name);
      out += ",\"mime\":";
      append_json_string(out, f.mime);
      out += ",\"size\":";
      out += std::to_string(f.size);
      out += '}';
    }
    out += ']';
  } else {
    out += "null";
  }
  out += '}';
}

// The order of the tests decides. A PDF mime type wins over everything, then any filename settles
// the matter, so image/png with the name photo.png is kFile and not kImage.
ClipKind classify(std::string_view mime, std::optional<std::string_view> filename,
                  std::optional<std::string_view> text) {
  if (base::equal_ascii_ci(mime, "application/pdf")) return ClipKind::kPdf;
  if (filename) {
    return ends_with(base::ascii_lower(*filename), ".pdf") ? ClipKind::kPdf : ClipKind::kFile;
  }
  if (mime == "application/x-tolvarine-file") return ClipKind::kFile;
  if (mime == "application/x-tolvarine-files") return ClipKind::kFiles;
  if (starts_with(mime, "image/")) return ClipKind::kImage;
  if (!starts_with(mime, "text/")) return ClipKind::kOther;
  if (!text) return ClipKind::kText;
  const auto trimmed = base::trim_white_space(*text);
  if (trimmed.empty() || holds_white_space(trimmed)) return ClipKind::kText;
  return is_web_address(trimmed) ? ClipKind::kUrl : ClipKind::kText;
}

// The limit counts bytes, and a text of exactly that size still goes in. A longer one gives
// nullopt rather than a shortened text.
std::optional<std::string> inline_text(std::string_view text) {
  if (text.size() > kMaxInlineTextBytes) return std::nullopt;
  return std::string(text);
}

std::string preview_of_text(std::string_view text) {
  const auto trimmed = base::trim_white_space(text);
  // Cuts after at most 200 code points, not bytes, so a multi-byte character is not split.
  // Trimming comes first, so leading white space does not use up the allowance.
  return std::string(trimmed.substr(0, base::code_point_prefix(trimmed, 200)));
}

}  // namespace tolvarine_core::web::source
