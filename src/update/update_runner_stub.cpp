// Placeholder body of the update runner until the runner module lands: the
// state stays as start_update left it (phase checking, or ready for a
// navigation retry).
#include "update/update_runner.hpp"

namespace qv {

void run_update_job(shell::Shell&, std::optional<std::string>, std::uint64_t) {}

}  // namespace qv
