// Command router (stub until the router module lands): refuses everything.
#include "lib.hpp"

namespace qv {

void route_command(shell::Shell&, shell::CommandCall call) { call.responder->reject("null"); }

}  // namespace qv
