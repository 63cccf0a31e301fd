// Window operations on the WebKitGTK shell (show, hide, focus, title,
// position, size) and the geometry it reports (outer frame, inner size,
// scale, monitor). A render_hidden window that is not shown stays mapped far
// out of sight, so its pages keep rendering; its position is kept aside until
// it is shown.
#include "platform/gtk/gtk_shell_impl.hpp"

namespace qv::shell::gtk {

bool GtkShell::show(const std::string& label) {
  View* v = find(label, __func__);
  if (!v) return false;
  if (v->offscreen) bring_on_screen(v);
  gtk_widget_show(v->window);
  return true;
}

// A render_hidden window is never really hidden. It stays mapped and is moved off-screen instead,
// so its pages keep rendering. Calling hide again on a window that is already off-screen changes
// nothing and still returns true.
bool GtkShell::hide(const std::string& label) {
  View* v = find(label, __func__);
  if (!v) return false;
  if (v->options.render_hidden) {
    if (!v->offscreen) map_offscreen(v);
    return true;
  }
  gtk_widget_hide(v->window);
  return true;
}

// gtk_window_present raises the window and asks for focus for it. Keyboard focus is then moved to
// the web view inside it, so key input reaches the page.
bool GtkShell::focus(const std::string& label) {
  View* v = find(label, __func__);
  if (!v) return false;
  gtk_window_present(GTK_WINDOW(v->window));
  gtk_widget_grab_focus(GTK_WIDGET(v->web));
  return true;
}

bool GtkShell::set_title(const std::string& label, const std::string& title) {
  View* v = find(label, __func__);
  if (!v) return false;
  gtk_window_set_title(GTK_WINDOW(v->window), title.c_str());
  return true;
}

// Positions arrive in the caller's units and are converted with the window's scale. While the
// window is off-screen, the converted position is only kept in wanted_position. Moving the window
// would pull it out of hiding; bring_on_screen applies the kept position later.
bool GtkShell::set_position(const std::string& label, Position p) {
  View* v = find(label, __func__);
  if (!v) return false;
  double k = scale(v);
  if (v->offscreen) {
    v->wanted_position = Position{unscaled(p.x, k), unscaled(p.y, k)};
    return true;
  }
  gtk_window_move(GTK_WINDOW(v->window), unscaled(p.x, k), unscaled(p.y, k));
  return true;
}

bool GtkShell::set_size(const std::string& label, Size s) {
  View* v = find(label, __func__);
  // A zero or negative side is refused before conversion. After conversion, std::max clamps each
  // side to at least 1 GTK unit.
  if (!v || s.width <= 0 || s.height <= 0) return false;
  double k = scale(v);
  gtk_window_resize(GTK_WINDOW(v->window), std::max(1, unscaled(s.width, k)), std::max(1, unscaled(s.height, k)));
  return true;
}

std::optional<std::string> GtkShell::title(const std::string& label) const {
  View* v = find(label, __func__);
  if (!v) return std::nullopt;
  return to_string(gtk_window_get_title(GTK_WINDOW(v->window)));
}

std::optional<bool> GtkShell::is_visible(const std::string& label) const {
  View* v = find(label, __func__);
  if (!v) return std::nullopt;
  // An off-screen window is mapped, so GTK reports it as visible. Testing offscreen first makes it
  // report false, matching what the user sees.
  return !v->offscreen && static_cast<bool>(gtk_widget_get_visible(v->window));
}

// The window's outer frame in GTK's units: its frame extents once it is
// mapped, before that GTK's own position and size.
GdkRectangle GtkShell::outer_frame(const View* v) {
  GdkRectangle frame{};
  GdkWindow* gdk = gtk_widget_get_window(v->window);
  // Frame extents need a GdkWindow and a shown widget. Before that, the figures GTK stores for the
  // window are used.
  if (gdk && gtk_widget_get_visible(v->window)) {
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    gtk_window_get_position(GTK_WINDOW(v->window), &frame.x, &frame.y);
    gtk_window_get_size(GTK_WINDOW(v->window), &frame.width, &frame.height);
  }
  return frame;
}

std::optional<Position> GtkShell::outer_position(const std::string& label) const {
  View* v = find(label, __func__);
  if (!v) return std::nullopt;
  double k = scale(v);
  // While off-screen, the real frame sits at kOffscreen. The kept position is reported instead, or
  // Position{} when none was kept.
  if (v->offscreen) {
    Position p = v->wanted_position.value_or(Position{});
    return Position{scaled(p.x, k), scaled(p.y, k)};
  }
  const GdkRectangle frame = outer_frame(v);
  return Position{scaled(frame.x, k), scaled(frame.y, k)};
}

std::optional<Size> GtkShell::outer_size(const std::string& label) const {
  View* v = find(label, __func__);
  if (!v) return std::nullopt;
  // No off-screen branch is needed here: the size is the same wherever the window sits.
  const GdkRectangle frame = outer_frame(v);
  double k = scale(v);
  return Size{scaled(frame.width, k), scaled(frame.height, k)};
}

std::optional<Size> GtkShell::inner_size(const std::string& label) const {
  View* v = find(label, __func__);
  if (!v) return std::nullopt;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(v->window), &w, &h);
  double k = scale(v);
  return Size{scaled(w, k), scaled(h, k)};
}

std::optional<double> GtkShell::scale_factor(const std::string& label) const {
  View* v = find(label, __func__);
  if (!v) return std::nullopt;
  return scale(v);
}

std::optional<Monitor> GtkShell::current_monitor(const std::string& label) const {
  View* v = find(label, __func__);
  if (!v) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(v->window);
  GdkMonitor* monitor = nullptr;
  GdkWindow* gdk = gtk_widget_get_window(v->window);
  // A mapped window is matched to a monitor by its GdkWindow. Otherwise the monitor holding the
  // window's position point is used.
  if (gdk && gtk_widget_get_visible(v->window)) {
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  } else {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(v->window), &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (!monitor) return std::nullopt;
  GdkRectangle g{};
  gdk_monitor_get_geometry(monitor, &g);
  // The scale comes from the monitor found, not from scale(v), and it converts the monitor's own
  // geometry.
  double k = gdk_monitor_get_scale_factor(monitor);
  return Monitor{Position{scaled(g.x, k), scaled(g.y, k)}, Size{scaled(g.width, k), scaled(g.height, k)}, k};
}

// Keeps a render_hidden window mapped (so its pages keep rendering at full
// rate) but out of sight, out of the taskbar and without the focus.
void GtkShell::map_offscreen(View* v) {
  GtkWindow* win = GTK_WINDOW(v->window);
  // The current position is recorded only when none is kept yet and the window is shown. A
  // position stored by set_position while off-screen is therefore not overwritten, and a window
  // that was never shown keeps none.
  if (!v->wanted_position && gtk_widget_get_visible(v->window)) {
    Position p;
    gtk_window_get_position(win, &p.x, &p.y);
    v->wanted_position = p;
  }
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_accept_focus(win, FALSE);
  // The window is moved out of sight first and then shown. Showing maps it, and mapping is what
  // keeps its pages rendering.
  gtk_window_move(win, kOffscreen, kOffscreen);
  gtk_widget_show(v->window);
  v->offscreen = true;
}

void GtkShell::bring_on_screen(View* v) {
  GtkWindow* win = GTK_WINDOW(v->window);
  gtk_window_set_skip_taskbar_hint(win, FALSE);
  gtk_window_set_skip_pager_hint(win, FALSE);
  gtk_window_set_focus_on_map(win, TRUE);
  gtk_window_set_accept_focus(win, TRUE);
  // wanted_position is not cleared here. A later map_offscreen therefore keeps this value instead
  // of recording the window's position at that time.
  Position p = v->wanted_position.value_or(Position{});
  gtk_window_move(win, p.x, p.y);
  v->offscreen = false;
}

}  // namespace qv::shell::gtk
