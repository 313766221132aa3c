// Resizing from the edges of the undecorated window.
#include <optional>

#include "shell/state.h"

namespace shell {

namespace {

// How close to the window's edge a press resizes instead of reaching the page (the window has no
// system frame to grab).
constexpr int RESIZE_BORDER = 5;

// Gives nothing when the window is maximised or cannot be resized, so every press there reaches
// the page. The position is relative to the view's allocation. Corners are tested before sides, so
// a point inside both bands resizes diagonally. Example: with a view of 800×600, a press at (798,
// 2) is right (798 >= 795) and top (2 < 5), which gives north-east.
std::optional<GdkWindowEdge> edge_at(State& s, double x, double y) {
  if (gtk_window_is_maximized(s.window) || !gtk_window_get_resizable(s.window)) return std::nullopt;
  int w = gtk_widget_get_allocated_width(GTK_WIDGET(s.view));
  int h = gtk_widget_get_allocated_height(GTK_WIDGET(s.view));
  bool left = x < RESIZE_BORDER, right = x >= w - RESIZE_BORDER;
  bool top = y < RESIZE_BORDER, bottom = y >= h - RESIZE_BORDER;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

// The default branch covers east; edge_at gives no other value besides the eight named here.
const char* cursor_name(GdkWindowEdge e) {
  switch (e) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    default: return "e-resize";
  }
}

gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto& s = *static_cast<State*>(data);
  // This is stored for every press, before any filtering, because plugin:window|start_dragging
  // later begins its move with this button, root position and time.
  s.last_press = {e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time};
  // Only a single press of the left button can resize. Double-click presses and other buttons go
  // on to the page.
  if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
  if (auto edge = edge_at(s, e->x, e->y)) {
    gtk_window_begin_resize_drag(s.window, *edge, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                                 static_cast<gint>(e->y_root), e->time);
    // TRUE keeps the press from reaching the page, so the border acts as a frame.
    return TRUE;
  }
  return FALSE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
  auto& s = *static_cast<State*>(data);
  GdkWindow* gw = gtk_widget_get_window(widget);
  auto edge = edge_at(s, e->x, e->y);
  if (edge) {
    GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gw), cursor_name(*edge));
    gdk_window_set_cursor(gw, c);
    if (c) g_object_unref(c);
    // This flag lets the else branch reset the cursor once, on leaving the border, rather than on
    // every motion over the page.
    s.resize_cursor_set = true;
  } else if (s.resize_cursor_set) {
    gdk_window_set_cursor(gw, nullptr);
    s.resize_cursor_set = false;
  }
  // FALSE so the page still sees the motion, both inside and outside the border.
  return FALSE;
}

}  // namespace

void resize_from_edges(State& s) {
  // The view is watched rather than the window, so the event coordinates share edge_at's origin
  // with the view's allocated size.
  gtk_widget_add_events(GTK_WIDGET(s.view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(s.view, "button-press-event", G_CALLBACK(on_button_press), &s);
  g_signal_connect(s.view, "motion-notify-event", G_CALLBACK(on_motion), &s);
}

}  // namespace shell
