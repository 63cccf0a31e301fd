// The app's icon, drawn once at start in a few sizes: "3VEK" in white on a
// solid square. It becomes the default icon of every window.
#include "platform/gtk/app_icon.hpp"

#include <gtk/gtk.h>

#include <initializer_list>

namespace qv::shell::gtk {
namespace {

GdkPixbuf* draw_icon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.11, 0.27, 0.53);
  cairo_paint(cr);
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, size * 0.34);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, "3VEK", &ext);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_move_to(cr, (size - ext.width) / 2 - ext.x_bearing, (size - ext.height) / 2 - ext.y_bearing);
  cairo_show_text(cr, "3VEK");
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace

void install_default_icons() {
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 128}) {
    if (GdkPixbuf* icon = draw_icon(size)) icons = g_list_append(icons, icon);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace qv::shell::gtk
