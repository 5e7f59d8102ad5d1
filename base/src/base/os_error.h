// System-error texts in the system's one form: "<description> (os error N)".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nv {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// An Error holding os_error_text(err) and the errno.
Error os_error(int err);

// "<what>: <description> (os error N)".
Error os_error(std::string_view what, int err);

// The same from the current errno.
Error last_os_error();
Error last_os_error(std::string_view what);

}  // namespace nv
