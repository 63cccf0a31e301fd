#pragma once
// Fatal errors end the process at once, without unwinding.
#include <string>
#include <string_view>

namespace qv {

// Writes `message` and a newline to standard error and aborts (SIGABRT).
[[noreturn]] void fatal(std::string_view message);

// Writes `message` to standard error and exits with `code` (for refusals that
// are not crashes, such as a missing display).
[[noreturn]] void fatal_exit(std::string_view message, int code);

// The exception being handled, as "<type>: <what>" (the type demangled;
// "unknown exception" for one that is not a std::exception). Call only inside
// a catch block.
std::string describe_current_exception();

// Writes "<where>: unexpected <description>" to standard error.
void report_unexpected(std::string_view where, std::string_view description);

}  // namespace qv
