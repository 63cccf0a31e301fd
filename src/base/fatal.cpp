/*
 * Writes diagnostics straight to standard error with write(2), bypassing stdio buffers, and ends
 * the process either by SIGABRT or by _exit, neither of which runs destructors or atexit handlers.
 * It also turns the exception being handled into readable text.
 */
#include "base/fatal.hpp"

#include <signal.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

namespace qv {

namespace {
void write_line(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // Stops on an error or a zero-byte write; a partial write resumes where it left off.
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
}  // namespace

void fatal(std::string_view message) {
  write_line(message);
  // The embedded JavaScript engine replaces abort() with its own that faults;
  // raise SIGABRT directly so a fatal error always ends the same way.
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
  ::_exit(134);
}

void fatal_exit(std::string_view message, int code) {
  write_line(message);
  ::_exit(code);
}

std::string describe_current_exception() {
  try {
    // Rethrows the exception in flight so it can be inspected; with none in flight, this throw
    // calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    // Falls back to the mangled name when demangling fails.
    return std::string(status == 0 && name ? name.get() : mangled) + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_unexpected(std::string_view where, std::string_view description) {
  write_line(std::string(where) + ": unexpected " + std::string(description));
}

}  // namespace qv
