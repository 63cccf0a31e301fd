#pragma once
// The app's icon on the WebKitGTK backend: "3VEK" in white on a solid square,
// drawn at start and given to every window.

namespace qv::shell::gtk {

// Draws the icon in a few sizes and makes it the default icon of every window.
// GTK must be initialised.
void install_default_icons();

}  // namespace qv::shell::gtk
