/*
 * Compiles a list of pattern strings with RE2 and tests text against the result.
 * compile_ignore_patterns stops at the first bad entry and describes it, while compile_valid_only
 * drops bad entries and keeps the rest; both skip blank ones. Patterns are held by shared pointers
 * to const, so copies of the list share them.
 */
#include "sync_loop/ignore_patterns.hpp"

#include <re2/re2.h>

#include <utility>

#include "settings/device_name.hpp"

namespace tolvarine_desktop::sync_loop {

namespace {

bool blank(std::string_view entry) {
  return settings::trim_white_space(entry).empty();
}

std::shared_ptr<const re2::RE2> compile_one(const std::string& pattern) {
  re2::RE2::Options options;
  // RE2 would otherwise write the whole pattern to stderr on a failure.
  options.set_log_errors(false);
  return std::make_shared<const re2::RE2>(pattern, options);
}

// RE2 writes "<what went wrong>: <the offending piece>"; the piece is the pattern's own text.
std::string reason_of(const re2::RE2& re) {
  const std::string& all = re.error();
  const std::string tail = ": " + re.error_arg();
  // With the error "missing ): (ab" and the piece "(ab", the tail is ": (ab" and "missing )" is
  // left. If the piece is not at the end, a fixed sentence is used so that no pattern text slips
  // through.
  if (!re.error_arg().empty() && all.size() > tail.size() &&
      all.compare(all.size() - tail.size(), tail.size(), tail) == 0) {
    return all.substr(0, all.size() - tail.size());
  }
  return re.error_arg().empty() ? all : std::string("the pattern does not compile");
}

}  // namespace

std::string InvalidPattern::message() const {
  return "Invalid pattern \"" + pattern + "\": " + description;
}

// Names the entry by position, counted from 1 and including blank entries, where message() quotes
// the pattern itself.
std::string InvalidPattern::log_text() const {
  return "Invalid pattern (entry " + std::to_string(index + 1) + "): " + reason;
}

tolvarine_core::base::Expected<IgnorePatterns, InvalidPattern> compile_ignore_patterns(
    const std::vector<std::string>& patterns) {
  IgnorePatterns out;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (blank(patterns[i])) continue;
    auto re = compile_one(patterns[i]);
    if (!re->ok()) {
      return tolvarine_core::base::Unexpected(
          InvalidPattern{i, patterns[i], re->error(), reason_of(*re)});
    }
    out.push_back(std::move(re));
  }
  return out;
}

IgnorePatterns compile_valid_only(const std::vector<std::string>& patterns) {
  IgnorePatterns out;
  for (const std::string& p : patterns) {
    if (blank(p)) continue;
    if (auto re = compile_one(p); re->ok()) out.push_back(std::move(re));
  }
  return out;
}

// A match anywhere in the text is enough, and an empty list matches nothing.
bool text_matches_ignore(std::string_view text, const IgnorePatterns& patterns) {
  const re2::StringPiece piece(text.data(), text.size());
  for (const auto& re : patterns) {
    if (re && re2::RE2::PartialMatch(piece, *re)) return true;
  }
  return false;
}

}  // namespace tolvarine_desktop::sync_loop
