// Whether a program may be started as this keeper's successor. The keeper hands the new program
// everything it holds, so the path must name exactly what is run and no other user may change
// it. Pure apart from the file-system reads; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nv {

// Why the keeper will not start `exe` as its successor, or nothing. The path must hold no NUL or
// control character and name a regular file which no other user can change: neither the file nor
// any folder on the way to it, through links as well (a root-owned folder with the sticky bit,
// such as /tmp, counts as safe, since others cannot replace what they do not own in it).
std::optional<std::string> refuse_keeper_executable(const std::string& exe);

// Whether the text holds a NUL, another C0 control character, DEL or a C1 control character.
bool has_control_character(std::string_view text);

}  // namespace nv
