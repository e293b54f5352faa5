// Percent-encoding for "mailto:" links (the support e-mail draft, the contact invitation). Pure;
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvarine_core::report {

// ASCII letters, digits, "-", ".", "_", "~" and the ASCII characters of `keep` stay; every other
// byte (each byte of a multi-byte character too) becomes "%" and two upper-case hex digits.
std::string mailto_encode(std::string_view text, std::string_view keep = {});

}  // namespace tolvarine_core::report
