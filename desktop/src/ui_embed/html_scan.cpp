/*
 * Walks a page once from left to right and yields the text to serve, the inline script bodies and
 * the places for a nonce. scan_page first normalises the line breaks, then at a '<' decides by tag
 * name how far to jump: read_start_tag finds the end of the start tag and find_end_tag the end of
 * the element's text. Offsets refer to the normalised copy or to the growing output, not to the
 * input. csp_hash_source and content_type_for stand apart from the scan, and nothing here keeps
 * state between calls.
 */
#include "ui_embed/html_scan.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>

#include "base/base64.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_desktop::ui_embed {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

char lower(char c) {
  // The cast matters: std::tolower is undefined for a negative value other than EOF, which a
  // non-ASCII byte can be where char is signed.
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Only the text is lowered, so `word` must already be in lower case or it never matches.
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// "<name" followed by what may end a tag name.
bool tag_at(std::string_view text, std::size_t at, std::string_view name) {
  if (!starts_with_ci(text, at, name)) return false;
  const std::size_t end = at + name.size();
  // The boundary keeps "<scriptx" from counting as "<script". The end of the text counts as a
  // boundary too, so a page cut off right after the name still has the tag.
  return end == text.size() || is_space(text[end]) || text[end] == '>' || text[end] == '/';
}

// Where "</name" (followed by a tag-name end) starts at or after `from`; npos if never.
std::size_t find_end_tag(std::string_view text, std::size_t from, std::string_view name) {
  std::string closing = "</";
  closing += name;
  for (std::size_t at = from; at < text.size(); ++at) {
    if (text[at] == '<' && tag_at(text, at, closing)) return at;
  }
  return std::string_view::npos;
}

struct StartTag {
  std::size_t end = 0;                  // just past '>' (or the text's end)
  std::vector<std::string> attributes;  // lower-cased names
};

// Reads the attributes of a start tag whose name ends at `at`.
StartTag read_start_tag(std::string_view text, std::size_t at) {
  StartTag tag;
  std::size_t i = at;
  // Each round reads one attribute, with its value if it has one. Slashes between attributes are
  // skipped like spaces, so "<script/src=x>" has the attribute "src".
  while (i < text.size()) {
    while (i < text.size() && (is_space(text[i]) || text[i] == '/')) ++i;
    if (i >= text.size()) break;
    if (text[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    std::string name;
    // A '=' in first place belongs to the name, so "<p =a>" gives the one name "=a". It also means
    // that the name is never empty and each round moves on.
    while (i < text.size() && !is_space(text[i]) && text[i] != '/' && text[i] != '>' &&
           (text[i] != '=' || name.empty())) {
      name += lower(text[i]);
      ++i;
    }
    tag.attributes.push_back(name);
    // Looks past spaces for a '=' without moving `i` yet. In "defer src" the look-ahead stops at
    // the 's', `i` stays behind "defer", and "src" is read as a name of its own.
    std::size_t j = i;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j < text.size() && text[j] == '=') {
      ++j;
      while (j < text.size() && is_space(text[j])) ++j;
      if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
        const char quote = text[j];
        const std::size_t close = text.find(quote, j + 1);
        // Only the same quote character closes the value, so a '>' or the other quote inside it is
        // passed over. A value that is never closed takes the rest of the text.
        j = close == std::string_view::npos ? text.size() : close + 1;
      } else {
        while (j < text.size() && !is_space(text[j]) && text[j] != '>') ++j;
      }
      i = j;
    }
  }
  tag.end = text.size();
  return tag;
}

std::string normalise_newlines(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out += '\n';
      // The LF of a CR LF pair is swallowed, so the pair gives one line break; "\r\r\n" gives two.
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Elements whose content the tokenizer reads as text up to their own end tag.
constexpr std::array<std::string_view, 7> kRawText = {"textarea", "title",   "noscript", "xmp",
                                                      "iframe",   "noembed", "noframes"};

}  // namespace

// `at` is the reading position and `copied` trails behind it. Text reaches page.html only when a
// style tag needs an insertion, and the remainder follows after the loop, so the skipping branches
// need no copying of their own.
ScannedPage scan_page(std::string_view input) {
  const std::string text = normalise_newlines(input);
  ScannedPage page;
  page.html.reserve(text.size() + 64);
  std::size_t copied = 0;  // text[0, copied) is already in page.html
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] != '<') {
      ++at;
      continue;
    }
    if (text.compare(at, 4, "<!--") == 0) {
      const std::size_t close = text.find("-->", at + 4);
      at = close == std::string::npos ? text.size() : close + 3;
      continue;
    }
    if (tag_at(text, at, "<script")) {
      const StartTag tag = read_start_tag(text, at + 7);
      const std::size_t body_end = find_end_tag(text, tag.end, "script");
      const std::size_t stop = body_end == std::string::npos ? text.size() : body_end;
      // The names are lower-cased, so "SRC" matches as well, and a `src` without a value is enough
      // to make the script external.
      if (std::find(tag.attributes.begin(), tag.attributes.end(), "src") == tag.attributes.end()) {
        page.inline_scripts.push_back(text.substr(tag.end, stop - tag.end));
      }
      // Stops on the end tag, not past it. Its '<' is followed by '/', so it matches no start tag
      // and the loop steps over it.
      at = stop;
      continue;
    }
    if (tag_at(text, at, "<style")) {
      // The nonce goes right after the name: a parser keeps the first of two equal attributes,
      // so one the page wrote itself cannot win over it.
      page.html.append(text, copied, at + 6 - copied);
      page.html += " nonce=\"";
      // The size at this moment is the offset of the closing quote added next. For a page starting
      // with "<style>" it is 6 + 8 = 14. Filling in a nonce moves the later sites, so a caller
      // that inserts in place has to work from the last site to the first.
      page.nonce_sites.push_back(page.html.size());
      page.html += '"';
      copied = at + 6;
      const StartTag tag = read_start_tag(text, at + 6);
      const std::size_t body_end = find_end_tag(text, tag.end, "style");
      at = body_end == std::string::npos ? text.size() : body_end;
      continue;
    }
    bool raw = false;
    for (const std::string_view name : kRawText) {
      std::string open = "<";
      open += name;
      if (tag_at(text, at, open)) {
        const StartTag tag = read_start_tag(text, at + open.size());
        const std::size_t body_end = find_end_tag(text, tag.end, name);
        // Nothing inside these elements is looked at, so a style within a noscript gets no nonce.
        at = body_end == std::string::npos ? text.size() : body_end;
        raw = true;
        break;
      }
    }
    if (raw) continue;
    // A '<' before anything but a letter, as in "a < b", "</p>" or "<!doctype", is no start tag,
    // and the scan moves on by one character.
    if (at + 1 < text.size() && std::isalpha(static_cast<unsigned char>(text[at + 1]))) {
      // Any other start tag: skip it whole so a quoted "<script" in a value is not a tag.
      std::size_t name_end = at + 1;
      while (name_end < text.size() && !is_space(text[name_end]) && text[name_end] != '>' &&
             text[name_end] != '/') {
        ++name_end;
      }
      at = read_start_tag(text, name_end).end;
      continue;
    }
    ++at;
  }
  page.html.append(text, copied, std::string::npos);
  return page;
}

std::string csp_hash_source(std::string_view script) {
  // The hash covers the exact bytes, so the script has to be a body as scan_page returns it, with
  // its line breaks already normalised.
  const auto digest = tolvarine_core::crypto::sha256(script);
  return "'sha256-" + tolvarine_core::base::base64_encode(digest) + "'";
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr std::array<Type, 10> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const Type& t : kTypes) {
    // Compares the end of the path, case included. The dot is part of each key, so "a.mjs" does
    // not match ".js" and the order of the rows makes no difference.
    if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) {
      return t.mime;
    }
  }
  return "application/octet-stream";
}

}  // namespace tolvarine_desktop::ui_embed
