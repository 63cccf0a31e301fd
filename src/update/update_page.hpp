#pragma once
// The update page (the scheme handler that serves it and its content security
// policy) and the page-load hook of window "main", which starts the release
// check once the update page has loaded.
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "update/page_urls.hpp"
#include "update/update_state.hpp"

namespace qv {

// The content security policy the update page is served with.
inline constexpr std::string_view kUpdatePageCsp =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src ipc: "
    "http://ipc.localhost; frame-ancestors 'none'";

// The page-load hook of window "main": tracks the loads of the update flow's
// pending navigation and starts the release check once the update page has
// loaded in phase checking. Runs on the UI thread.
void on_main_page_load(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update, const std::string& url,
                       shell::PageLoadEvent event);

// Starts the update-check thread with the state's generation: the hooks'
// starter, else a detached thread running check_for_update that holds the
// shell and the context (nothing starts once the shell is gone).
void start_update_check(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update, std::uint64_t generation);

// Handler of the "quolvat-update" scheme.
shell::SchemeResponse serve_update_page(const shell::SchemeRequest& request);

}  // namespace qv
