// The six-character code a browser user types to sign in: drawn uniformly from 31 characters
// that cannot be misread for one another, read back from what people type, and shown with a
// hyphen in the middle. A plain value; its bytes are wiped when it is dropped. Any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"

namespace tolvarine_core::web::code {

// Capitals without I, L and O, digits without 0 and 1.
inline constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kCodeLen = 6;

class AccessCode {
 public:
  // Fails only with the random source's error.
  static Result<AccessCode> generate(base::RandomSource& random);
  // White space and "-" are skipped and lower case is read as upper case; anything else that
  // is not in the alphabet, and any count but six, gives nothing.
  static std::optional<AccessCode> normalize(std::string_view typed);

  AccessCode(const AccessCode&) = default;
  AccessCode& operator=(const AccessCode&) = default;
  ~AccessCode();

  // "ABC-DEF"
  std::string display() const;
  // The six characters as stored, without the hyphen.
  std::string_view text() const { return {chars_.data(), chars_.size()}; }

  // Constant time over all six bytes.
  bool operator==(const AccessCode& other) const;

 private:
  explicit AccessCode(const std::array<char, kCodeLen>& chars) : chars_(chars) {}
  std::array<char, kCodeLen> chars_;
};

}  // namespace tolvarine_core::web::code
