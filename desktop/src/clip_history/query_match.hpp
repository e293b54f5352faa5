// How a history search decides that a text matches: the query, trimmed of Unicode white space
// and lower-cased with the full Unicode mapping (root locale, so "İ" and final sigma follow the
// standard, not a language), must occur in the text lower-cased the same way. No tokens, no
// accent folding, no ranking. A matcher belongs to one thread; the lower-cased copies of the
// texts it looks at live in its own buffer, which it wipes when it goes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/secret.hpp"

struct UCaseMap;

namespace tolvarine_desktop::clip_history {

// `text` without leading and trailing White_Space characters (U+0085, U+00A0, U+3000...).
std::string_view trim_unicode_space(std::string_view text);
// The full Unicode lower-case mapping of UTF-8 `text` (ill-formed bytes pass through).
std::string lower_full(std::string_view text);

class QueryMatcher {
 public:
  explicit QueryMatcher(std::string_view query);
  ~QueryMatcher();
  QueryMatcher(const QueryMatcher&) = delete;
  QueryMatcher& operator=(const QueryMatcher&) = delete;

  // Nothing to look for: the query was empty or only white space.
  bool blank() const { return needle_.empty(); }
  const std::string& needle() const { return needle_; }
  bool matches(std::string_view text);

 private:
  struct CaseMapFree {
    void operator()(UCaseMap* map) const;
  };
  std::string_view lowered(std::string_view text);
  std::string_view ascii_view(std::string_view text);

  std::string needle_;
  bool needle_ascii_ = true;
  tolvarine_core::base::SecretBytes scratch_;
  std::unique_ptr<UCaseMap, CaseMapFree> map_;
  std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;  // of `needle_`
};

}  // namespace tolvarine_desktop::clip_history
