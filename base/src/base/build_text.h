// Unsigned decimal numbers from the environment, as the programs read their settings.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nv::build_text {

// An unsigned 64-bit decimal number after trimming white space, with one optional leading "+".
std::optional<uint64_t> parse_u64(std::string_view text);

// parse_u64 of a value that is present and valid UTF-8.
std::optional<uint64_t> parse_u64_value(const char* value);

}  // namespace nv::build_text
