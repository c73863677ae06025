#pragma once

// Pictures of the road desktop as the X server holds it, for the pages that show the program. No compositing
// manager runs there, so the root window's contents are what is on the screen: a rectangle of it is what a user
// sees in that place, whichever program drew each part. The windows to picture are found in the server's tree by
// their properties, as a window manager would find them.

#include <unistd.h>
#include <xcb/xcb.h>

#include <QColor>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/Eventually.hpp"
#include "support/QtDesktopProbe.hpp"

namespace roridud::e2e {

// A rectangle in root window coordinates.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  [[nodiscard]] ScreenArea grown(int by) const { return {x - by, y - by, width + 2 * by, height + 2 * by}; }
  // The smallest rectangle holding both.
  [[nodiscard]] ScreenArea joined(const ScreenArea& other) const {
    const int left = std::min(x, other.x);
    const int top = std::min(y, other.y);
    return {left, top, std::max(x + width, other.x + other.width) - left,
            std::max(y + height, other.y + other.height) - top};
  }
};

// One connection to the desktop's X server, for as long as a picture is being found and taken.
class ScreenReader {
 public:
  explicit ScreenReader(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_) == 0) {
      const xcb_setup_t* setup = xcb_get_setup(connection_);
      screen_ = xcb_setup_roots_iterator(setup).data;
      lsbFirst_ = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    }
  }
  ~ScreenReader() { xcb_disconnect(connection_); }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  [[nodiscard]] bool connected() const { return screen_ != nullptr; }

  struct Found {
    xcb_window_t window = XCB_NONE;
    ScreenArea area;
  };

  // Every viewable window below `under` (the root when none), at any depth, that `matches` where it is.
  std::vector<Found> findWindows(const std::function<bool(xcb_window_t, const ScreenArea&)>& matches,
                                 xcb_window_t under = XCB_NONE) {
    std::vector<Found> found;
    if (!connected()) return found;
    const xcb_window_t start = under == XCB_NONE ? screen_->root : under;
    std::vector<xcb_window_t> pending{start};
    while (!pending.empty()) {
      const xcb_window_t window = pending.back();
      pending.pop_back();
      if (window != start && testing::isViewable(connection_, window)) {
        if (const auto place = area(window); place && matches(window, *place)) found.push_back({window, *place});
      }
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
      if (tree == nullptr) continue;
      const xcb_window_t* children = xcb_query_tree_children(tree);
      pending.insert(pending.end(), children, children + xcb_query_tree_children_length(tree));
      std::free(tree);
    }
    return found;
  }
  std::optional<Found> findWindow(const std::function<bool(xcb_window_t, const ScreenArea&)>& matches,
                                  xcb_window_t under = XCB_NONE) {
    auto found = findWindows(matches, under);
    return found.empty() ? std::nullopt : std::optional<Found>(found.front());
  }

  // Whether `window` is a child of the root that no window manager frames: a popup menu, a tooltip.
  bool unmanagedTopLevel(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
    const bool overriding = attributes != nullptr && attributes->override_redirect != 0;
    std::free(attributes);
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
    const bool topLevel = tree != nullptr && tree->parent == screen_->root;
    std::free(tree);
    return overriding && topLevel;
  }

  // The bytes of `window`'s property `name` (any type); nothing when it has none.
  std::optional<std::string> property(xcb_window_t window, const char* name) {
    const xcb_atom_t atom = this->atom(name);
    if (atom == XCB_ATOM_NONE) return std::nullopt;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr);
    std::optional<std::string> value;
    if (reply != nullptr && reply->type != XCB_ATOM_NONE) {
      const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
      value.emplace(bytes, bytes + xcb_get_property_value_length(reply));
    }
    std::free(reply);
    return value;
  }

  // Whether `window` belongs to process `pid`, as its _NET_WM_PID says (Qt sets it on every window it makes).
  bool ownedBy(xcb_window_t window, pid_t pid) {
    const auto value = property(window, "_NET_WM_PID");
    std::uint32_t owner = 0;
    if (!value || value->size() != sizeof owner) return false;
    std::memcpy(&owner, value->data(), sizeof owner);
    return static_cast<pid_t>(owner) == pid;
  }

  // The part of `area` that lies on the screen.
  [[nodiscard]] ScreenArea clipped(ScreenArea area) const {
    if (!connected()) return {};
    const int left = std::max(area.x, 0);
    const int top = std::max(area.y, 0);
    return {left, top, std::max(std::min(area.x + area.width, static_cast<int>(screen_->width_in_pixels)) - left, 0),
            std::max(std::min(area.y + area.height, static_cast<int>(screen_->height_in_pixels)) - top, 0)};
  }

  // The pixels of `area` (clipped to the screen) as they are on the screen now; a null image when the server
  // gives none or gives them in a form other than 32-bit little-endian true colour.
  QImage picture(ScreenArea area) {
    const auto [left, top, width, height] = clipped(area);
    if (width <= 0 || height <= 0 || !lsbFirst_) return {};
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<std::int16_t>(left),
                      static_cast<std::int16_t>(top), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0U),
        nullptr);
    QImage image;
    const auto rowBytes = static_cast<std::size_t>(width) * 4;
    if (reply != nullptr && reply->depth == 24 &&
        static_cast<std::size_t>(xcb_get_image_data_length(reply)) == rowBytes * static_cast<std::size_t>(height)) {
      image = QImage(width, height, QImage::Format_RGB32);
      const std::uint8_t* data = xcb_get_image_data(reply);
      for (int row = 0; row < height; ++row) {
        auto* line = reinterpret_cast<std::uint32_t*>(image.scanLine(row));
        std::memcpy(line, data + rowBytes * static_cast<std::size_t>(row), rowBytes);
        // The server leaves the pad byte as it likes; Qt's form wants it opaque.
        for (int column = 0; column < width; ++column) line[column] |= 0xff000000U;
      }
    }
    std::free(reply);
    return image;
  }

  // The picture of `area` once two taken a fifth of a second apart are the same, so that no animation or late
  // repaint is caught half way; the last one taken when the budget ends first.
  QImage settledPicture(ScreenArea area) {
    QImage last = picture(area);
    QImage now;
    (void)testing::eventually(
        [&] {
          now = picture(area);
          const bool same = !now.isNull() && now == last;
          last = now;
          return same;
        },
        {.every = std::chrono::milliseconds(200)});
    return now;
  }

 private:
  std::optional<ScreenArea> area(xcb_window_t window) {
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, screen_->root, 0, 0), nullptr);
    std::optional<ScreenArea> found;
    if (geometry != nullptr && origin != nullptr) {
      found = ScreenArea{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    }
    std::free(geometry);
    std::free(origin);
    return found;
  }

  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return found;
  }

  xcb_connection_t* connection_;
  xcb_screen_t* screen_ = nullptr;
  bool lsbFirst_ = false;
};

// Writes `picture` as the PNG file `name` where RORIDUD_SCREENSHOTS_DIR says (scripts/screenshots points it at
// docs/images), or into `scratch` when it is not set, as in CI, which writes nothing into the checkout. Returns
// the file, which the test reads back so that what it checks is what a page would show; empty when not written.
inline std::filesystem::path writePicture(const QImage& picture, const std::string& name,
                                          const std::filesystem::path& scratch) {
  const char* pages = std::getenv("RORIDUD_SCREENSHOTS_DIR");
  const std::filesystem::path file =
      (pages != nullptr && *pages != '\0' ? std::filesystem::path(pages) : scratch) / name;
  return picture.save(QString::fromStdString(file.string()), "PNG") ? file : std::filesystem::path();
}

// The share of `image`'s pixels in `area` (the whole image when empty) whose colour `matches`.
inline double shareOfPixels(const QImage& image, const std::function<bool(QColor)>& matches, ScreenArea area = {}) {
  if (area.width == 0) area = {0, 0, image.width(), image.height()};
  std::size_t matching = 0;
  std::size_t all = 0;
  for (int y = std::max(area.y, 0); y < std::min(area.y + area.height, image.height()); ++y) {
    for (int x = std::max(area.x, 0); x < std::min(area.x + area.width, image.width()); ++x) {
      ++all;
      if (matches(image.pixelColor(x, y))) ++matching;
    }
  }
  return all == 0 ? 0.0 : static_cast<double>(matching) / static_cast<double>(all);
}

// Whether `colour` lies within `tolerance` of `wanted` in each channel.
inline bool near(QColor colour, QColor wanted, int tolerance = 12) {
  return std::abs(colour.red() - wanted.red()) <= tolerance && std::abs(colour.green() - wanted.green()) <= tolerance &&
         std::abs(colour.blue() - wanted.blue()) <= tolerance;
}

}  // namespace roridud::e2e
