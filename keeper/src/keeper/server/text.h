// Small text helpers of the keeper service: UTF-8 checks, the lossy form of a path, trimming and
// the quoted debug form used in refusals. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace nv::text {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Without leading and trailing ASCII white space (space, tab, line feed, carriage return, form
// feed, vertical tab).
std::string_view trim_space(std::string_view text);

// The text between double quotes; '"' and '\' escaped, \n \r \t \0 as such, other control
// characters as \u{hex}.
std::string debug_quote(std::string_view text);

}  // namespace nv::text
