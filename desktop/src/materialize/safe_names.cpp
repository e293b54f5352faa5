/*
 * Cuts a received name down to its last component, refuses it instead of repairing it when it
 * breaks a rule, and picks an unused path for it in a folder. The two functions are to be called
 * in that order, because non_colliding_path joins the name to the folder without checking it. All
 * tests work on bytes, which is why spaces outside ASCII are kept as encoded sequences.
 */
#include "materialize/safe_names.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/utf8.hpp"

namespace tolvarine_desktop::materialize {
namespace {

// These must stay in lower case, because equals_ascii_nocase folds only its first argument.
constexpr std::array<std::string_view, 22> kReservedStems = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// UTF-8 forms of the White_Space code points outside ASCII.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF"};
constexpr std::array<std::string_view, 2> kMoreSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The whole sequence is compared, since a lead byte such as 0xE2 also begins many characters that
// are not spaces.
bool starts_with_space(std::string_view s) {
  if (s.empty()) return false;
  if (ascii_space(s.front())) return true;
  for (auto w : kWideSpaces)
    if (s.substr(0, w.size()) == w) return true;
  for (auto w : kMoreSpaces)
    if (s.substr(0, w.size()) == w) return true;
  return false;
}

bool ends_with_space(std::string_view s) {
  if (s.empty()) return false;
  if (ascii_space(s.back())) return true;
  const auto ends = [&](std::string_view w) {
    // The size test comes first: for a name shorter than `w` the subtraction would wrap round and
    // substr would throw.
    return s.size() >= w.size() && s.substr(s.size() - w.size()) == w;
  };
  for (auto w : kWideSpaces)
    if (ends(w)) return true;
  for (auto w : kMoreSpaces)
    if (ends(w)) return true;
  return false;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Any directory entry counts, a dangling symbolic link included; an entry we cannot even
// look at is not offered as free either.
bool taken(const std::filesystem::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::optional<std::string> safe_basename(std::string_view name) {
  // Both separators count on every platform, so "a\b\c.txt" gives c.txt, while "dir/" leaves an
  // empty part and is refused.
  const auto cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  if (starts_with_space(last) || ends_with_space(last)) return std::nullopt;
  if (last.back() == '.') return std::nullopt;
  for (const char ch : last) {
    // Where char is signed, the bytes of "é" would be negative and look like control characters
    // below 32.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c == ':' || c < 32 || c == 127) return std::nullopt;
  }
  // The stem ends at the first dot, so "Aux.tar.gz" is tested as aux. Without a dot, find gives
  // npos and the whole name is the stem.
  const std::string_view stem = last.substr(0, last.find('.'));
  for (auto r : kReservedStems)
    if (equals_ascii_nocase(stem, r)) return std::nullopt;
  return std::string(last);
}

std::filesystem::path non_colliding_path(const std::filesystem::path& folder,
                                         std::string_view safe_name) {
  const std::filesystem::path plain = folder / std::string(safe_name);
  if (!taken(plain)) return plain;
  const auto dot = safe_name.rfind('.');
  // Only the last dot starts an extension, and not when it leads the name: "archive.tar.gz"
  // becomes "archive.tar (1).gz", but ".bashrc" becomes ".bashrc (1)".
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  const std::string stem =
      tolvarine_core::base::utf8_lossy(has_ext ? safe_name.substr(0, dot) : safe_name);
  const std::string ext =
      has_ext ? tolvarine_core::base::utf8_lossy(safe_name.substr(dot + 1)) : std::string();
  for (int n = 1; n <= kMaxCollisionNumber; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")";
    if (has_ext) candidate += "." + ext;
    std::filesystem::path p = folder / candidate;
    // Nothing is reserved here; another process can take the name before the caller creates it, so
    // the creation must be exclusive.
    if (!taken(p)) return p;
  }
  return plain;
}

}  // namespace tolvarine_desktop::materialize
