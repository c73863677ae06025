/*
 * Answers whether the user can see a window, by asking the X server when Qt runs on X11 and Qt
 * itself elsewhere. On X11 the window's rectangle is put in root coordinates and cut to the
 * screen, its top-level ancestor is looked up, and the windows stacked above that ancestor are
 * tested in turn for covering the cut rectangle. These X11 questions block until the reply
 * arrives, and the stacking may change between two of them. A failed lookup of the window itself
 * counts as not composited.
 */
#include "promptreview/view/PromptReviewWindowVisibility.hpp"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

namespace roridud {

namespace {

// xcb replies come from malloc, so they go back through free, not delete; unique_ptr skips the
// deleter for the null reply of a failed request.
struct XcbFree {
  void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

struct RootRect {
  int x = 0, y = 0, width = 0, height = 0;
  // A rectangle at y -10 with height 50, cut to a screen 1080 high, gets top 0, bottom 40 and
  // height 40. Without an overlap the width or height becomes 0 rather than negative.
  [[nodiscard]] RootRect clippedTo(const RootRect& bounds) const {
    const int left = std::max(x, bounds.x);
    const int top = std::max(y, bounds.y);
    const int right = std::min(x + width, bounds.x + bounds.width);
    const int bottom = std::min(y + height, bounds.y + bounds.height);
    return RootRect{left, top, std::max(0, right - left), std::max(0, bottom - top)};
  }
  [[nodiscard]] bool covers(const RootRect& other) const {
    return x <= other.x && y <= other.y && x + width >= other.x + other.width && y + height >= other.y + other.height;
  }
};

bool viewable(xcb_connection_t* c, xcb_window_t window) {
  XcbReply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Viewable and drawn: an input-only window is viewable too, but shows nothing and hides nothing under it.
bool drawnOver(xcb_connection_t* c, xcb_window_t window) {
  XcbReply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
         attributes->_class != XCB_WINDOW_CLASS_INPUT_ONLY;
}

// Geometry alone places a window relative to its parent, which may be a frame, so the window's own
// (0, 0) is translated to the root for the position.
std::optional<RootRect> rectOnRoot(xcb_connection_t* c, xcb_window_t window, xcb_window_t root) {
  XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  XcbReply<xcb_translate_coordinates_reply_t> at(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr));
  if (!geometry || !at) return std::nullopt;
  return RootRect{at->dst_x, at->dst_y, geometry->width, geometry->height};
}

// The root's child that holds `window` (the window manager's frame, or the window itself).
std::optional<xcb_window_t> topLevelOf(xcb_connection_t* c, xcb_window_t window, xcb_window_t root) {
  // Climbs one parent per round and gives up after 16, so the walk ends even if the tree changes
  // under it.
  for (int depth = 0; depth < 16; ++depth) {
    XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!tree) return std::nullopt;
    if (tree->parent == root) return window;
    window = tree->parent;
  }
  return std::nullopt;
}

bool x11Composited(xcb_connection_t* c, xcb_window_t window) {
  if (!viewable(c, window)) return false;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t root = screen->root;
  const auto placed = rectOnRoot(c, window, root);
  const auto top = topLevelOf(c, window, root);
  if (!placed || !top) return false;
  // Only the part on the screen can be seen or covered: the island reaches past the top edge.
  const RootRect mine = placed->clippedTo(RootRect{0, 0, screen->width_in_pixels, screen->height_in_pixels});
  if (mine.width <= 0 || mine.height <= 0) return false;
  XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return false;
  // Children come bottom to top: everything after our frame is stacked above it.
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  bool above = false;
  for (int i = 0; i < count; ++i) {
    if (children[i] == *top) {
      above = true;
      continue;
    }
    if (!above || !drawnOver(c, children[i])) continue;
    const auto other = rectOnRoot(c, children[i], root);
    // A single window must cover the whole part: two that hide one half each still leave the
    // answer true.
    if (other && other->covers(mine)) return false;
  }
  // False when our top-level window was missing from the list, for instance destroyed since it was
  // looked up.
  return above;
}

}  // namespace

bool promptReviewWindowComposited(QWidget& window) {
  // Visibility is tested first because winId() can create a native window for a widget that has
  // none yet.
  if (!window.isVisible() || window.winId() == 0) return false;
  // The interface is null when Qt does not run on X11, which leads to the exposure test below.
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
    return x11Composited(x11->connection(), static_cast<xcb_window_t>(window.winId()));
  }
  return window.windowHandle() != nullptr && window.windowHandle()->isExposed();
}

}  // namespace roridud
