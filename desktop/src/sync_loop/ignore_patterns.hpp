// The user's ignore patterns, compiled: a copied text that any of them finds is never captured.
// RE2 syntax, searched anywhere in the text, case-sensitive unless a pattern says otherwise;
// linear time, so a 200 MiB text is safe. A compiled list is immutable and shared between the
// commands and the sync thread. Any thread; compiling never throws and never logs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace re2 {
class RE2;
}

namespace tolvarine_desktop::sync_loop {

using IgnorePatterns = std::vector<std::shared_ptr<const re2::RE2>>;

// A list refused at its first entry that does not compile. A pattern is often the very secret
// the user wants kept off the clipboard, so only `message` names it, for the user who typed it;
// everything that reaches a log uses `log_text`.
struct InvalidPattern {
  std::size_t index = 0;    // of the entry in the list as given, from 0
  std::string pattern;      // the entry
  std::string description;  // RE2's own, which may quote a piece of the pattern
  std::string reason;       // the description without any quoted piece

  // "Invalid pattern "<pattern>": <description>"
  std::string message() const;
  // "Invalid pattern (entry <n>): <reason>", n from 1
  std::string log_text() const;
  bool operator==(const InvalidPattern&) const = default;
};

// Entries that are empty or only white space are left out; the others are compiled as they
// stand, in order.
tolvarine_core::base::Expected<IgnorePatterns, InvalidPattern> compile_ignore_patterns(
    const std::vector<std::string>& patterns);
// The same, with each entry compiled alone and the ones that fail dropped: a bad saved pattern
// never disables the good ones.
IgnorePatterns compile_valid_only(const std::vector<std::string>& patterns);

// True when some pattern finds a match anywhere in `text`.
bool text_matches_ignore(std::string_view text, const IgnorePatterns& patterns);

}  // namespace tolvarine_desktop::sync_loop
