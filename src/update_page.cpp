// Update page scheme handler (stub until the update-page module lands).
#include "lib.hpp"

namespace qv {

shell::SchemeResponse serve_update_page(const shell::SchemeRequest&) { return {}; }

}  // namespace qv
