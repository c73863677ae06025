#include "platform/linux/x11/X11WindowPixelCapture.hpp"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "platform/linux/x11/X11ApplicationIdentity.hpp"
#include "platform/linux/x11/XcbActiveWindow.hpp"

namespace roridud {

namespace {

template <class Reply>
struct ReplyPtr {
  Reply* reply = nullptr;
  ~ReplyPtr() { std::free(reply); }
  Reply* operator->() const { return reply; }
  explicit operator bool() const { return reply != nullptr; }
};

xcb_atom_t atomNamed(xcb_connection_t* connection, std::string_view name) {
  ReplyPtr<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr)};
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::optional<std::vector<std::uint32_t>> words(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                                xcb_atom_t type) {
  if (name == XCB_ATOM_NONE) return std::nullopt;
  ReplyPtr<xcb_get_property_reply_t> reply{
      xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 4096), nullptr)};
  if (!reply || reply->type != type || reply->format != 32) return std::nullopt;
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.reply));
  return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(reply.reply) / 4);
}

std::optional<std::string> text(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
  if (name == XCB_ATOM_NONE) return std::nullopt;
  ReplyPtr<xcb_get_property_reply_t> reply{
      xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 4096), nullptr)};
  if (!reply || reply->type != type || reply->format != 8) return std::nullopt;
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply.reply)));
}

int lowestBit(std::uint32_t mask) { return mask == 0 ? 0 : std::countr_zero(mask); }

std::uint32_t channel(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  const std::uint32_t value = (pixel & mask) >> lowestBit(mask);
  const int bits = std::popcount(mask);
  return bits >= 8 ? value >> (bits - 8) : value << (8 - bits);
}

const xcb_visualtype_t* visualOf(const xcb_setup_t* setup, xcb_visualid_t visual) {
  for (auto screens = xcb_setup_roots_iterator(setup); screens.rem != 0; xcb_screen_next(&screens)) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem != 0; xcb_depth_next(&depths)) {
      for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem != 0; xcb_visualtype_next(&visuals)) {
        if (visuals.data->visual_id == visual) return visuals.data;
      }
    }
  }
  return nullptr;
}

int bitsPerPixel(const xcb_setup_t* setup, std::uint8_t depth) {
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem != 0; xcb_format_next(&formats)) {
    if (formats.data->depth == depth) return formats.data->bits_per_pixel;
  }
  return 0;
}

}  // namespace

GrayImage grayFromPixels(const std::uint8_t* pixels, int sourceWidth, int sourceHeight, int rowBytes,
                         std::uint32_t redMask, std::uint32_t greenMask, std::uint32_t blueMask, int width,
                         int height) {
  if (sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0) {
    throw std::runtime_error("An empty window cannot be captured");
  }
  // Gray at the source's size first (ITU-R BT.601 weights in fixed point), then one bilinear resampling.
  std::vector<std::uint8_t> gray(static_cast<std::size_t>(sourceWidth) * static_cast<std::size_t>(sourceHeight));
  for (int y = 0; y < sourceHeight; ++y) {
    const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * rowBytes;
    std::uint8_t* out = gray.data() + static_cast<std::ptrdiff_t>(y) * sourceWidth;
    for (int x = 0; x < sourceWidth; ++x) {
      std::uint32_t pixel = 0;
      std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, 4);
      const std::uint32_t r = channel(pixel, redMask);
      const std::uint32_t g = channel(pixel, greenMask);
      const std::uint32_t b = channel(pixel, blueMask);
      out[x] = static_cast<std::uint8_t>((r * 77 + g * 150 + b * 29) >> 8);
    }
  }
  GrayImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height)};
  // Source coordinates in 16.16 fixed point, sampled at pixel centres.
  const std::int64_t stepX = (static_cast<std::int64_t>(sourceWidth) << 16) / width;
  const std::int64_t stepY = (static_cast<std::int64_t>(sourceHeight) << 16) / height;
  for (int y = 0; y < height; ++y) {
    const std::int64_t sy = std::max<std::int64_t>(0, y * stepY + stepY / 2 - (1 << 15));
    const int y0 = std::min(static_cast<int>(sy >> 16), sourceHeight - 1);
    const int y1 = std::min(y0 + 1, sourceHeight - 1);
    const auto fy = static_cast<std::uint32_t>(sy & 0xFFFF);
    const std::uint8_t* top = gray.data() + static_cast<std::ptrdiff_t>(y0) * sourceWidth;
    const std::uint8_t* bottom = gray.data() + static_cast<std::ptrdiff_t>(y1) * sourceWidth;
    std::uint8_t* out = image.pixels.data() + static_cast<std::ptrdiff_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const std::int64_t sx = std::max<std::int64_t>(0, x * stepX + stepX / 2 - (1 << 15));
      const int x0 = std::min(static_cast<int>(sx >> 16), sourceWidth - 1);
      const int x1 = std::min(x0 + 1, sourceWidth - 1);
      const auto fx = static_cast<std::uint32_t>(sx & 0xFFFF);
      const std::uint32_t upper = top[x0] * (0x10000 - fx) + top[x1] * fx;
      const std::uint32_t lower = bottom[x0] * (0x10000 - fx) + bottom[x1] * fx;
      const std::uint64_t value = (static_cast<std::uint64_t>(upper) * (0x10000 - fy) +
                                   static_cast<std::uint64_t>(lower) * fy) >> 32;
      out[x] = static_cast<std::uint8_t>(value);
    }
  }
  return image;
}

struct X11WindowPixelCapture::Impl {
  explicit Impl(std::string display) : x(std::move(display)) {}
  XcbActiveWindow x;
  bool compositeChecked = false;
  bool compositeAvailable = false;

  bool composite() {
    if (compositeChecked) return compositeAvailable;
    compositeChecked = true;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x.connection(), &xcb_composite_id);
    if (extension == nullptr || extension->present == 0) return false;
    ReplyPtr<xcb_composite_query_version_reply_t> version{xcb_composite_query_version_reply(
        x.connection(), xcb_composite_query_version(x.connection(), 0, 2), nullptr)};
    compositeAvailable = version && (version->major_version > 0 || version->minor_version >= 2);
    return compositeAvailable;
  }
};

X11WindowPixelCapture::X11WindowPixelCapture(std::string display) : impl_(std::make_unique<Impl>(std::move(display))) {}
X11WindowPixelCapture::~X11WindowPixelCapture() = default;

std::vector<CapturableWindow> X11WindowPixelCapture::capturableWindows() {
  if (!impl_->x.connect()) throw std::runtime_error("The X display cannot be reached");
  xcb_connection_t* connection = impl_->x.connection();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  const auto clients = words(connection, root, atomNamed(connection, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
  if (!clients) throw std::runtime_error("The window manager lists no windows");
  const auto currentDesktop = words(connection, root, atomNamed(connection, "_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
  const xcb_atom_t hidden = atomNamed(connection, "_NET_WM_STATE_HIDDEN");
  const xcb_atom_t stateAtom = atomNamed(connection, "_NET_WM_STATE");
  const xcb_atom_t desktopAtom = atomNamed(connection, "_NET_WM_DESKTOP");
  const xcb_atom_t typeAtom = atomNamed(connection, "_NET_WM_WINDOW_TYPE");
  const xcb_atom_t normalType = atomNamed(connection, "_NET_WM_WINDOW_TYPE_NORMAL");
  const xcb_atom_t dialogType = atomNamed(connection, "_NET_WM_WINDOW_TYPE_DIALOG");
  const xcb_atom_t nameAtom = atomNamed(connection, "_NET_WM_NAME");
  const xcb_atom_t utf8 = atomNamed(connection, "UTF8_STRING");

  std::vector<CapturableWindow> windows;
  for (const std::uint32_t window : *clients) {
    const auto state = words(connection, window, stateAtom, XCB_ATOM_ATOM);
    if (state && std::find(state->begin(), state->end(), hidden) != state->end()) continue;
    const auto desktop = words(connection, window, desktopAtom, XCB_ATOM_CARDINAL);
    if (desktop && !desktop->empty() && currentDesktop && !currentDesktop->empty() &&
        desktop->front() != 0xFFFFFFFFu && desktop->front() != currentDesktop->front()) {
      continue;
    }
    const auto types = words(connection, window, typeAtom, XCB_ATOM_ATOM);
    if (types && !types->empty() && types->front() != normalType && types->front() != dialogType) continue;
    ReplyPtr<xcb_get_window_attributes_reply_t> attributes{
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr)};
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    ReplyPtr<xcb_get_geometry_reply_t> geometry{
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr)};
    if (!geometry) continue;
    CapturableWindow entry;
    entry.windowID = window;
    const auto pid = impl_->x.pidOf(window);
    if (pid && *pid <= static_cast<std::uint32_t>(INT32_MAX)) entry.processIdentifier = static_cast<std::int32_t>(*pid);
    entry.applicationIdentifier = x11ApplicationIdentifier(connection, window, pid);
    entry.applicationName = x11WindowClass(connection, window).value_or(entry.applicationIdentifier);
    entry.title = text(connection, window, nameAtom, utf8).value_or(
        text(connection, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING).value_or(""));
    entry.width = geometry->width;
    entry.height = geometry->height;
    windows.push_back(std::move(entry));
  }
  return windows;
}

GrayImage X11WindowPixelCapture::captureWindow(std::uint32_t windowID, int width, int height) {
  if (!impl_->x.connect()) throw std::runtime_error("The X display cannot be reached");
  if (!impl_->composite()) throw std::runtime_error("The X server offers no Composite extension");
  xcb_connection_t* connection = impl_->x.connection();
  ReplyPtr<xcb_get_window_attributes_reply_t> attributes{
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, windowID), nullptr)};
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
    throw std::runtime_error("The window is no longer shown");
  }
  const xcb_visualtype_t* visual = visualOf(xcb_get_setup(connection), attributes->visual);
  // Redirected automatically only while it is read: the server keeps drawing it on screen meanwhile, and a
  // compositing manager's own redirection of the frame is left alone.
  xcb_void_cookie_t redirected =
      xcb_composite_redirect_window_checked(connection, windowID, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  if (xcb_generic_error_t* error = xcb_request_check(connection, redirected)) {
    std::free(error);
    throw std::runtime_error("The window could not be redirected for capture");
  }
  const xcb_pixmap_t pixmap = xcb_generate_id(connection);
  xcb_composite_name_window_pixmap(connection, windowID, pixmap);
  ReplyPtr<xcb_get_geometry_reply_t> geometry{
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, pixmap), nullptr)};
  ReplyPtr<xcb_get_image_reply_t> image;
  if (geometry) {
    image.reply = xcb_get_image_reply(connection,
                                      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0,
                                                    geometry->width, geometry->height, ~0u),
                                      nullptr);
  }
  xcb_free_pixmap(connection, pixmap);
  xcb_composite_unredirect_window(connection, windowID, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_flush(connection);
  if (!geometry || !image) throw std::runtime_error("The window's pixels could not be read");
  const int bits = bitsPerPixel(xcb_get_setup(connection), image->depth);
  if (visual == nullptr || bits != 32) throw std::runtime_error("The window's pixel format is not supported");
  const int sourceWidth = geometry->width;
  const int sourceHeight = geometry->height;
  const int length = xcb_get_image_data_length(image.reply);
  const int rowBytes = sourceHeight > 0 ? length / sourceHeight : 0;
  if (rowBytes < sourceWidth * 4) throw std::runtime_error("The window's pixels came back short");
  return grayFromPixels(xcb_get_image_data(image.reply), sourceWidth, sourceHeight, rowBytes, visual->red_mask,
                        visual->green_mask, visual->blue_mask, width, height);
}

}  // namespace roridud
