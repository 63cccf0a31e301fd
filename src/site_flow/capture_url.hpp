#pragma once
// The address a DOM capture carries: the relay writes the page's URL through
// its sanitiser before sending it, so the host compares it with the stored
// document URL only after sanitising that the same way.
#include <string>
#include <string_view>

namespace qv::site_flow {

// `raw` without its path parameters (";" and what follows up to the next ";",
// "/", "?" or "#") and without the query and fragment parameters whose decoded
// name holds a sensitive identifier (cookie, token, session, csrf, ...). "?"
// and "#" stay only when something is left after them.
std::string sanitize_capture_url(std::string_view raw);

// Whether `text`, compared without regard to ASCII case, holds one of the
// sensitive identifiers.
bool holds_sensitive_identifier(std::string_view text);

}  // namespace qv::site_flow
