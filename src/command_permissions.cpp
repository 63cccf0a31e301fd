// Command permissions (stub until the permissions module lands): nothing passes.
#include "lib.hpp"

namespace qv {

bool command_permitted(const shell::CommandCall&) { return false; }

}  // namespace qv
