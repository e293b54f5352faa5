/*
 * Decides whether a password is acceptable and returns the first reason against it, or nothing.
 * `check` tests the length and the four kinds of byte, then asks `predictable`, which looks for
 * runs, repeated blocks, common words, years and keyboard or alphabet sequences. Only the word
 * search uses the normalized form; the other tests need the password's own digits and symbols. All
 * of it works on bytes and ASCII letters, so the parts of a non-ASCII character count as symbols.
 */
#include "foundation/password_policy.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace tolvarine_core::password_policy {
namespace {

// Both limits are inclusive and count bytes, so a character that takes two bytes in UTF-8 counts
// twice.
constexpr std::size_t kMinBytes = 10;
constexpr std::size_t kMaxBytes = 200;
constexpr std::size_t kRun = 4;  // equal bytes in a row, and the shortest sequence stretch
constexpr std::size_t kMaxYearLetters = 3;

// Lower-case and written forwards only; `follows_sequence` also searches them reversed. They do
// not wrap around, so `7890` matches nothing.
constexpr std::array<std::string_view, 7> kSequences = {
    "abcdefghijklmnopqrstuvwxyz",
    "0123456789",
    "qwertyuiop",
    "asdfghjkl",
    "zxcvbnm",
    "qwertzuiop",
    "azertyuiop",
};

// Common passwords and words, lower-case as `normalize` leaves them. Entries holding a digit that
// `normalize` maps to a letter could never match, so there are none.
constexpr std::array<std::string_view, 72> kDenied = {
    "password", "qwerty",    "iloveyou",   "admin",    "welcome",  "monkey",   "dragon",
    "letmein",  "football",  "baseball",   "sunshine", "princess", "master",   "shadow",
    "superman", "michael",   "trustnoone", "starwars", "whatever", "freedom",  "ninja",
    "mustang",  "batman",    "access",     "hello",    "charlie",  "donald",   "loveme",
    "jordan",   "hunter",    "ranger",     "buster",   "soccer",   "hockey",   "killer",
    "george",   "harley",    "thomas",     "tigger",   "robert",   "jennifer", "jessica",
    "pepper",   "daniel",    "computer",   "internet", "secret",   "summer",   "winter",
    "flower",   "cookie",    "cheese",     "pokemon",  "matrix",   "silver",   "orange",
    "banana",   "chocolate", "liverpool",  "arsenal",  "chelsea",  "maggie",   "ginger",
    "samsung",  "google",    "changeme",   "default",  "login",    "passwort", "motdepasse",
    "azerty",   "qazwsx",
};

// Runs at compile time through the assertion below. An entry with a capital or a symbol stops the
// build instead of sitting in the list unmatched.
constexpr bool well_formed(const std::array<std::string_view, 72>& list) {
  for (const std::string_view entry : list) {
    if (entry.size() < 5 || entry.size() > 11) return false;
    for (const char c : entry) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
  }
  return true;
}
static_assert(well_formed(kDenied), "every entry is 5 to 11 bytes of a-z and 0-9");

bool is_lower(unsigned char c) {
  return c >= 'a' && c <= 'z';
}
bool is_upper(unsigned char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

unsigned char lowered(unsigned char c) {
  return is_upper(c) ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Maps digits and symbols to the letters they resemble, so `p@$$w0rd` becomes `password`. Other
// bytes, such as 2, 6 and 9, stay as they are.
unsigned char look_alike(unsigned char c) {
  switch (c) {
    case '!':
    case '1':
      return 'i';
    case '$':
    case '5':
      return 's';
    case '0':
      return 'o';
    case '3':
      return 'e';
    case '4':
    case '@':
      return 'a';
    case '7':
      return 't';
    case '8':
      return 'b';
    case '|':
      return 'l';
    default:
      return c;
  }
}

template <class Pred>
bool any_byte(std::string_view s, Pred pred) {
  return std::any_of(s.begin(), s.end(),
                     [&](char c) { return pred(static_cast<unsigned char>(c)); });
}

// Compares exact bytes, so `aaaa` is a run but `aAaA` is not.
bool has_run(std::string_view p) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    run = (i > 0 && p[i] == p[i - 1]) ? run + 1 : 1;
    if (run >= kRun) return true;
  }
  return false;
}

// Tries each block length that divides the size, up to half of it. `Ab1!Ab1!Ab1!` has 12 bytes and
// matches at block length 4. An empty password has no block and gives false.
bool is_repeated_block(std::string_view p) {
  for (std::size_t block = 1; block <= p.size() / 2; ++block) {
    if (p.size() % block != 0) continue;
    bool same = true;
    for (std::size_t i = block; i < p.size() && same; ++i) same = p[i] == p[i % block];
    if (same) return true;
  }
  return false;
}

bool denied(std::string_view normalized) {
  std::size_t first = 0;
  while (first < normalized.size() && !is_lower(static_cast<unsigned char>(normalized[first])))
    ++first;
  std::size_t last = normalized.size();
  while (last > first && !is_lower(static_cast<unsigned char>(normalized[last - 1]))) --last;
  // With no lower-case letter at all, this is empty and the search below finds nothing.
  const std::string_view core = normalized.substr(first, last - first);
  for (const std::string_view entry : kDenied) {
    if (normalized == entry || core == entry) return true;
    if (entry.size() >= 5 && entry.size() <= core.size() &&
        core.find(entry) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The digits are joined across whatever separates them, so `Ab#1-9-8-4!` yields `1984` and has
// only two letters. With a fourth letter the year is ignored.
bool year_with_few_letters(std::string_view p) {
  std::size_t letters = 0;
  base::SecretBytes digits;
  for (const char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_lower(c) || is_upper(c)) ++letters;
    if (is_digit(c)) digits.append(std::span<const std::uint8_t>(&c, 1));
  }
  if (letters > kMaxYearLetters) return false;
  const std::string_view d = digits.view();
  // A year needs two more digits after its 19 or 20. Adding to `i` rather than subtracting from
  // the size avoids unsigned wrap-around when there are fewer than four digits.
  for (std::size_t i = 0; i + 4 <= d.size(); ++i) {
    if ((d[i] == '1' && d[i + 1] == '9') || (d[i] == '2' && d[i + 1] == '0')) return true;
  }
  return false;
}

// Ignores letter case: `Qwer` is found in a keyboard row, and `9876` in the reversed digits.
bool follows_sequence(std::string_view p) {
  base::SecretBytes low(p);
  for (std::size_t i = 0; i < low.size(); ++i) low[i] = lowered(low[i]);
  static const auto kReversed = [] {
    std::array<std::string, kSequences.size()> out;
    for (std::size_t i = 0; i < kSequences.size(); ++i) {
      out[i].assign(kSequences[i].rbegin(), kSequences[i].rend());
    }
    return out;
  }();
  const std::string_view l = low.view();
  // A stretch of four or more lies in a sequence exactly when its first four bytes do.
  for (std::size_t i = 0; i + kRun <= l.size(); ++i) {
    const std::string_view window = l.substr(i, kRun);
    for (std::size_t s = 0; s < kSequences.size(); ++s) {
      if (kSequences[s].find(window) != std::string_view::npos) return true;
      if (kReversed[s].find(window) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

base::SecretBytes normalize(std::string_view password) {
  base::SecretBytes out(password);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = look_alike(lowered(out[i]));
  return out;
}

bool predictable(std::string_view password) {
  // These compare the raw bytes, since normalizing would turn `1!1!` into the run `iiii`.
  if (has_run(password) || is_repeated_block(password)) return true;
  if (denied(normalize(password).view())) return true;
  // These need the raw password too: normalized, `1984` would read `i9ba` and `1234` would read
  // `i2ea`.
  return year_with_few_letters(password) || follows_sequence(password);
}

// The order decides which code is returned when several rules are broken. Testing the length first
// also means that the searches in `predictable` run on at most 200 bytes from here.
std::optional<Code> check(std::string_view password) {
  if (password.size() < kMinBytes) return Code::TooShort;
  if (password.size() > kMaxBytes) return Code::TooLong;
  if (!any_byte(password, is_lower)) return Code::NoLower;
  if (!any_byte(password, is_upper)) return Code::NoUpper;
  if (!any_byte(password, is_digit)) return Code::NoDigit;
  // Anything other than an ASCII letter or digit counts as a symbol, including a space.
  if (!any_byte(password,
                [](unsigned char c) { return !is_lower(c) && !is_upper(c) && !is_digit(c); })) {
    return Code::NoSymbol;
  }
  if (predictable(password)) return Code::Predictable;
  return std::nullopt;
}

}  // namespace tolvarine_core::password_policy
