#pragma once
// The update runner: the worker that start_update starts on its own thread.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace qv {

// Thread body. With a navigation target it repeats the update navigation of
// window "main"; otherwise it checks the release again and installs it.
void run_update_job(shell::Shell& shell, std::optional<std::string> target, std::uint64_t generation);

}  // namespace qv
