// Redaction of support reports: before a report is shown or leaves the device, every text in it
// loses what would name the user or their machines (home paths, device names, URL user names,
// e-mail addresses, public IP addresses, long tokens). Purely textual, a fixed order of single
// forward passes, no regular expressions. Pure; any thread. A `Redactor` is read only once made.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/utf8.hpp"

namespace tolvarine_core::report {

struct ReportBundle;

inline constexpr std::size_t kLogTailBytes = 262'144;
inline constexpr std::size_t kNoteChars = 1'000;

class Redactor {
 public:
  // Home paths are trimmed of white space and trailing "/" and "\", and dropped below 4 bytes; a
  // path with backslashes also gets its JSON-escaped form. Device names are trimmed and dropped
  // below 3 characters. Both lists run longest first, so a longer name goes before a shorter
  // one inside it.
  Redactor(std::span<const std::string> home_paths, std::span<const std::string> device_names);

  std::string text(std::string_view text) const;
  // Every string inside, recursively; keys and other values stay.
  base::Json value(const base::Json& value) const;
  // The os line, the note (then cut to 1,000 characters), every string of the diagnostics and
  // the log (first cut to its last 256 KiB); the fixed fields pass as they are.
  ReportBundle bundle(const ReportBundle& bundle) const;

  const std::vector<std::string>& home_paths() const { return homes_; }
  // (name, alias), longest name first.
  const std::vector<std::pair<std::string, std::string>>& device_pairs() const { return devices_; }

 private:
  std::vector<std::string> homes_;
  std::vector<std::pair<std::string, std::string>> devices_;
};

// "device-" and the first 3 bytes of the SHA-256 of the name, in lower-case hex.
std::string device_alias(std::string_view name);

// The tail rule of the log and the backtrace, shared with them.
using base::tail_utf8;

// The first position of `needle`, ASCII letters compared without case, other bytes exactly.
std::optional<std::size_t> find_ascii_ci(std::string_view haystack, std::string_view needle);

// Every "<shape><user>" (the shape in any case) becomes "~", so "/home/ann/x" reads "~/x". The
// user segment ends at the separator, a delimiter or a space; on the Windows shapes (separator
// "\") a user name with spaces is kept whole when its end lies within 64 bytes.
std::string collapse_home_by_shape(std::string_view text, std::string_view shape,
                                   std::string_view separator);

// Whether the text, compared in ASCII lower case, still holds one of the home paths or the start
// of a user folder ("/users/", "/home/", "\users\").
bool holds_full_path(std::string_view text, std::span<const std::string> home_paths);
// Removes each array element and object member whose value is a string that holds a full path,
// then descends into what is left.
void drop_unredacted_paths(base::Json& value, std::span<const std::string> home_paths);

}  // namespace tolvarine_core::report
