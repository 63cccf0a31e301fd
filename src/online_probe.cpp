// Offline page scheme handler (stub until the online-probe module lands).
#include "lib.hpp"

namespace qv {

shell::SchemeResponse serve_offline_page(const shell::SchemeRequest&) { return {}; }

}  // namespace qv
