#pragma once
// The URL forms of the update page and the offline page, and the comparisons
// the update gate makes with them. The page, the release check, the update
// navigation and the app's navigation policy all speak of these pages.
#include <string>
#include <string_view>

namespace qv {

// The update page's URL forms. Both are recognised; this shell serves the page
// under its own scheme only, so windows are sent to the scheme form.
inline constexpr std::string_view kUpdatePageUrl = "http://quolvat-update.localhost/";
inline constexpr std::string_view kUpdatePageSchemeUrl = "quolvat-update://localhost/";
inline constexpr std::string_view kUpdateScheme = "quolvat-update";
// The offline page's URL forms.
inline constexpr std::string_view kOfflinePageUrl = "quolvat-offline://localhost/";
inline constexpr std::string_view kOfflinePageHttpUrl = "http://quolvat-offline.localhost/";
inline constexpr std::string_view kOfflineScheme = "quolvat-offline";

// The update page URL that window "main" is sent to: the scheme form, parsed
// and serialised.
const std::string& update_page_url();
// Exactly the two update page texts; no other path, query, fragment or case.
bool is_update_page_url(std::string_view url);
// Exactly the two offline page texts.
bool is_offline_page_url(std::string_view url);

// Same URL once the fragments of both are removed, or both offline pages.
bool same_url_without_fragment(std::string_view a, std::string_view b);
// `first` is an offline page and `second` too; otherwise equal tuple origins
// (an opaque origin matches nothing).
bool same_origin_or_offline(std::string_view first, std::string_view second);

}  // namespace qv
