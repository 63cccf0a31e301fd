#pragma once
// Fatal errors end the process at once, without unwinding.
#include <string_view>

namespace qv {

// Writes `message` and a newline to standard error and aborts (SIGABRT).
[[noreturn]] void fatal(std::string_view message);

// Writes `message` to standard error and exits with `code` (for refusals that
// are not crashes, such as a missing display).
[[noreturn]] void fatal_exit(std::string_view message, int code);

}  // namespace qv
