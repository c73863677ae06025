/*
 * Lists the windows that can be captured and turns the pixels of one window into a gray image of
 * the asked size. Both jobs call connect() first and then work on the connection held in Impl,
 * with small helpers that turn a failed reply into an empty value. A capture redirects the window,
 * names its pixmap, reads that through shared memory or else over the socket, undoes the
 * redirection and only then hands the pixels to grayFromPixels. Impl also keeps the shared segment
 * and the answer about Composite from one capture to the next. Failures that leave no result are
 * thrown as std::runtime_error.
 */
#include "platform/linux/x11/X11WindowPixelCapture.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/linux/files/XdgDesktopEntries.hpp"
#include "platform/linux/x11/X11ApplicationIdentity.hpp"
#include "platform/linux/x11/XcbActiveWindow.hpp"

namespace roridud {

namespace {

// Owns a reply that xcb allocated with malloc, so it is released with free and not delete. A copy
// would free the same reply twice. Setting `reply` directly does not free an earlier one, so it is
// set once at most.
template <class Reply>
struct ReplyPtr {
  Reply* reply = nullptr;
  ~ReplyPtr() { std::free(reply); }
  Reply* operator->() const { return reply; }
  explicit operator bool() const { return reply != nullptr; }
};

// The 1 asks for the atom only if it already exists, so a name no client has used gives
// XCB_ATOM_NONE instead of a new atom on the server. A failed request gives the same value, which
// words() and text() take as a missing property.
xcb_atom_t atomNamed(xcb_connection_t* connection, std::string_view name) {
  ReplyPtr<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr)};
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Reads at most 4096 values, since the length in the request counts 32-bit units. The reply's
// length is in bytes, hence the division: 12 bytes are 3 values. A property of another type or
// unit size gives nullopt, while one that exists but is empty gives an empty vector, so callers
// check for both.
std::optional<std::vector<std::uint32_t>> words(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                                xcb_atom_t type) {
  if (name == XCB_ATOM_NONE) return std::nullopt;
  ReplyPtr<xcb_get_property_reply_t> reply{
      xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 4096), nullptr)};
  if (!reply || reply->type != type || reply->format != 32) return std::nullopt;
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.reply));
  return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(reply.reply) / 4);
}

// Like words(), but for 8-bit data, with the length taken in bytes (up to 16384) and no
// terminating zero expected. A property of a type other than the asked one gives nullopt rather
// than bytes in an unexpected encoding.
std::optional<std::string> text(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
  if (name == XCB_ATOM_NONE) return std::nullopt;
  ReplyPtr<xcb_get_property_reply_t> reply{
      xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 4096), nullptr)};
  if (!reply || reply->type != type || reply->format != 8) return std::nullopt;
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply.reply)));
}

// Where one colour channel sits in a pixel: its lowest bit and how far its value must move to fill 8 bits.
struct ChannelLayout {
  int shift = 0;
  int bits = 0;
  std::uint32_t mask = 0;

  // A mask of 0xF800 gives shift 11 and 5 bits. An empty mask is given shift 0, because
  // countr_zero would return 32 and shifting a 32-bit value that far is undefined.
  explicit ChannelLayout(std::uint32_t channelMask)
      : shift(channelMask == 0 ? 0 : std::countr_zero(channelMask)), bits(std::popcount(channelMask)), mask(channelMask) {}

  // Brings the channel to 8 bits by moving it, without filling the low bits: a full 5-bit value of
  // 31 becomes 248, a full 10-bit value of 1023 becomes 255. The result never exceeds 255, which
  // the weighted sum in grayFromPixels relies on. An empty mask gives 0.
  [[nodiscard]] std::uint32_t of(std::uint32_t pixel) const {
    const std::uint32_t value = (pixel & mask) >> shift;
    return bits >= 8 ? value >> (bits - 8) : value << (8 - bits);
  }
};

// Searches every depth of every screen, as a window's attributes carry only the visual's number
// and not its masks. The result points into the connection's setup data: it must not be freed and
// is valid only while the connection is open.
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

// Depth and storage size differ: a pixmap of depth 24 is commonly stored in 32 bits per pixel. An
// unlisted depth gives 0, which captureWindow refuses like any other size but 32.
int bitsPerPixel(const xcb_setup_t* setup, std::uint8_t depth) {
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem != 0; xcb_format_next(&formats)) {
    if (formats.data->depth == depth) return formats.data->bits_per_pixel;
  }
  return 0;
}

}  // namespace

// `pixels` must hold `sourceHeight` rows of `rowBytes` bytes, each with at least four bytes per
// source pixel; this is not checked here. Width and height are scaled independently, so the caller
// decides whether the proportions are kept.
GrayImage grayFromPixels(const std::uint8_t* pixels, int sourceWidth, int sourceHeight, int rowBytes,
                         std::uint32_t redMask, std::uint32_t greenMask, std::uint32_t blueMask, int width,
                         int height) {
  // Checked before anything else, since the sizes are divided by further down and the clamps to
  // the last row and column need at least one of each.
  if (sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0) {
    throw std::runtime_error("An empty window cannot be captured");
  }
  const ChannelLayout red(redMask);
  const ChannelLayout green(greenMask);
  const ChannelLayout blue(blueMask);
  // The usual 8-bit channels of a little-endian server's 24- and 32-bit visuals are read as bytes.
  const bool bytewise = std::endian::native == std::endian::little && redMask == 0xFF0000u &&
                        greenMask == 0xFF00u && blueMask == 0xFFu;
  // One source row in gray (ITU-R BT.601 weights in fixed point).
  const auto grayRow = [&](int y, std::uint8_t* out) {
    const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * rowBytes;
    if (bytewise) {
      for (int x = 0; x < sourceWidth; ++x) {
        const std::uint8_t* pixel = row + static_cast<std::ptrdiff_t>(x) * 4;
        // The weights add up to 256, so the shift by 8 keeps the range: white gives 255 × 256 >> 8
        // = 255, and pure red gives 255 × 77 >> 8 = 76. In memory the order is blue, green, red,
        // so pixel[2] is red.
        out[x] = static_cast<std::uint8_t>((pixel[2] * 77u + pixel[1] * 150u + pixel[0] * 29u) >> 8);
      }
      return;
    }
    for (int x = 0; x < sourceWidth; ++x) {
      std::uint32_t pixel = 0;
      // Copied rather than read through a cast pointer, which would break the aliasing and
      // alignment rules. The masks then apply to the value in this machine's byte order.
      std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, 4);
      out[x] = static_cast<std::uint8_t>((red.of(pixel) * 77 + green.of(pixel) * 150 + blue.of(pixel) * 29) >> 8);
    }
  };
  GrayImage image{width, height, {}};
  image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  const auto outputRow = [&](int y) { return image.pixels.data() + static_cast<std::ptrdiff_t>(y) * width; };
  // Gray at the source's size, then one bilinear resampling, sampled at pixel centres in 16.16 fixed point (the
  // columns are the same for every row). Blending matters: doubled by repeating pixels, Chinese glyphs were no
  // longer recognized.
  std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> gray(static_cast<std::size_t>(sourceWidth) *
                                                                       static_cast<std::size_t>(sourceHeight));
  // Fills every row of the gray buffer before blendAcross reads from it.
  for (int y = 0; y < sourceHeight; ++y) grayRow(y, gray.data() + static_cast<std::ptrdiff_t>(y) * sourceWidth);
  // Source pixels per output pixel, in 16.16 fixed point: 100 columns enlarged to 200 give 32768,
  // or 0.5. The sum is done in 64 bits because a size of 32768 shifted by 16 no longer fits an
  // int.
  const std::int64_t stepX = (static_cast<std::int64_t>(sourceWidth) << 16) / width;
  const std::int64_t stepY = (static_cast<std::int64_t>(sourceHeight) << 16) / height;
  std::vector<int> left(static_cast<std::size_t>(width));
  std::vector<int> right(static_cast<std::size_t>(width));
  std::vector<std::uint32_t> weight(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) {
    // The centre of output column x lies at (x + 0.5) × step − 0.5 in source columns. With a step
    // of 0.5, column 1 falls at 0.25 (left 0, weight 64) and column 2 at 0.75 (left 0, weight
    // 192). Column 0 would fall at −0.25 and is held at 0, so that no column before the first is
    // read.
    const std::int64_t sx = std::max<std::int64_t>(0, x * stepX + stepX / 2 - (1 << 15));
    left[x] = std::min(static_cast<int>(sx >> 16), sourceWidth - 1);
    // At the right edge both neighbours are the last column, so the blend gives that column's own
    // value whatever the weight is.
    right[x] = std::min(left[x] + 1, sourceWidth - 1);
    weight[x] = static_cast<std::uint32_t>(sx & 0xFFFF) >> 8;
  }
  // A source row blended across, at most 255 × 256: it fits 16 bits. Each is made once and kept while the output
  // rows that lie between it and its neighbour are made (an enlargement reads every source row about four
  // times), so that the work left for each output pixel is a blend of two values.
  std::vector<std::uint16_t> upperRow(static_cast<std::size_t>(width));
  std::vector<std::uint16_t> lowerRow(static_cast<std::size_t>(width));
  // No source row has index −1, so the first output row makes both blended rows.
  int upperIndex = -1;
  int lowerIndex = -1;
  const auto blendAcross = [&](int sourceY, std::uint16_t* into) {
    const std::uint8_t* row = gray.data() + static_cast<std::ptrdiff_t>(sourceY) * sourceWidth;
    for (int x = 0; x < width; ++x) {
      const std::uint32_t wx = weight[x];
      // The two weights add up to 256, so the result is the gray value times 256. The vertical
      // blend divides that factor out again.
      into[x] = static_cast<std::uint16_t>(row[left[x]] * (256 - wx) + row[right[x]] * wx);
    }
  };
  for (int y = 0; y < height; ++y) {
    // The same centre mapping as for the columns, worked out once for each output row.
    const std::int64_t sy = std::max<std::int64_t>(0, y * stepY + stepY / 2 - (1 << 15));
    const int y0 = std::min(static_cast<int>(sy >> 16), sourceHeight - 1);
    const int y1 = std::min(y0 + 1, sourceHeight - 1);
    // When the output moves down by one source row, the old lower row is the new upper one. Going
    // from rows 0 and 1 to rows 1 and 2, the swap reuses row 1 and only row 2 is blended. The
    // index has to move with its buffer, or a stale row would be taken for the right one. A larger
    // step, as when shrinking strongly, blends both rows anew.
    if (upperIndex != y0) {
      if (lowerIndex == y0) {
        std::swap(upperRow, lowerRow);
        std::swap(upperIndex, lowerIndex);
      } else {
        blendAcross(y0, upperRow.data());
        upperIndex = y0;
      }
    }
    if (lowerIndex != y1) {
      blendAcross(y1, lowerRow.data());
      lowerIndex = y1;
    }
    // Weights in 8 bits: exact enough for text, and the sums stay within 32 bits.
    const auto wy = static_cast<std::uint32_t>(sy & 0xFFFF) >> 8;
    // Taken only after the swap above, which exchanges the buffers of the two vectors.
    const std::uint16_t* upper = upperRow.data();
    const std::uint16_t* lower = lowerRow.data();
    std::uint8_t* out = outputRow(y);
    for (int x = 0; x < width; ++x) {
      // The shift by 16 removes both factors of 256. Gray 100 above and 200 below are held as
      // 25600 and 51200; with wy = 64 the sum is 8192000, which gives 125.
      out[x] = static_cast<std::uint8_t>((std::uint32_t{upper[x]} * (256 - wy) + std::uint32_t{lower[x]} * wy) >> 16);
    }
  }
  return image;
}

// A shared-memory segment the server writes a window's pixels into, kept from one capture to the next so that
// reading a window is no megabytes of socket traffic into freshly mapped memory. It is wiped after every capture:
// no pixels stay behind in it.
// Threading: the owner's.
class SharedPixels {
 public:
  // Only unmaps the segment here. The server's side needs no request, as it drops a client's
  // attachments when the connection closes.
  ~SharedPixels() { release(nullptr); }

  // The segment, at least `bytes` long and attached on `connection`; null when the server offers no MIT-SHM.
  std::uint8_t* reserve(xcb_connection_t* connection, std::size_t bytes) {
    // A segment number is valid only on the connection it was attached on. After a reconnection
    // the old mapping is therefore dropped without a detach request, and a new segment is made.
    if (connection != connection_) release(nullptr);
    connection_ = connection;
    // A larger segment is kept for smaller windows, so it only grows while the connection stays
    // the same.
    if (address_ != nullptr && size_ >= bytes) return address_;
    release(connection);
    // This data belongs to xcb and must not be freed, unlike a reply.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_shm_id);
    if (extension == nullptr || extension->present == 0) return nullptr;
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(connection);
    // The check waits for the server's answer, so the server has attached before the segment is
    // marked for removal below. The last argument asks for write access, which the server needs to
    // put pixels in. A server on another machine cannot attach this id; the error then ends in
    // null and the caller reads over the socket instead.
    xcb_generic_error_t* error = xcb_request_check(connection, xcb_shm_attach_checked(connection, segment, id, 0));
    // Marked for removal at once: it goes when both sides have detached, however this process ends.
    ::shmctl(id, IPC_RMID, nullptr);
    if (error != nullptr) {
      std::free(error);
      ::shmdt(address);
      return nullptr;
    }
    // Stored only after every step has succeeded, so a non-null address_ means mapped here and
    // attached on the server.
    address_ = static_cast<std::uint8_t*>(address);
    size_ = bytes;
    segment_ = segment;
    return address_;
  }
  // Meaningful only after reserve() has returned an address, since release() leaves the old number
  // in place.
  [[nodiscard]] xcb_shm_seg_t segment() const { return segment_; }
  // Clears no more than the segment holds, and does nothing when there is none, so it may be
  // called after a capture that went over the socket.
  void wipe(std::size_t bytes) {
    if (address_ != nullptr) std::memset(address_, 0, std::min(bytes, size_));
  }

 private:
  // A null connection means that the server is not to be told. Clearing address_ makes a second
  // call do nothing.
  void release(xcb_connection_t* connection) {
    if (address_ == nullptr) return;
    if (connection != nullptr) xcb_shm_detach(connection, segment_);
    ::shmdt(address_);
    address_ = nullptr;
    size_ = 0;
  }

  xcb_connection_t* connection_ = nullptr;
  std::uint8_t* address_ = nullptr;
  std::size_t size_ = 0;
  xcb_shm_seg_t segment_ = 0;
};

struct X11WindowPixelCapture::Impl {
  explicit Impl(std::string display) : x(std::move(display)) {}
  XcbActiveWindow x;
  SharedPixels shared;
  bool compositeChecked = false;
  bool compositeAvailable = false;

  // Asks the server once and keeps the answer, a refusal included, for the life of the object.
  // compositeChecked is set before the early return so that a missing extension is not asked for
  // again.
  bool composite() {
    if (compositeChecked) return compositeAvailable;
    compositeChecked = true;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x.connection(), &xcb_composite_id);
    if (extension == nullptr || extension->present == 0) return false;
    ReplyPtr<xcb_composite_query_version_reply_t> version{xcb_composite_query_version_reply(
        x.connection(), xcb_composite_query_version(x.connection(), 0, 2), nullptr)};
    // NameWindowPixmap, which captureWindow depends on, came with version 0.2. So 0.4 and 1.0 pass
    // and 0.1 does not.
    compositeAvailable = version && (version->major_version > 0 || version->minor_version >= 2);
    return compositeAvailable;
  }
};

X11WindowPixelCapture::X11WindowPixelCapture(std::string display) : impl_(std::make_unique<Impl>(std::move(display))) {}
X11WindowPixelCapture::~X11WindowPixelCapture() = default;

// Keeps the order of the stacking list, bottom window first. A window that closes while the list
// is read fails a later request and is skipped; only an unreachable display or a missing list
// makes the whole call throw.
std::vector<CapturableWindow> X11WindowPixelCapture::capturableWindows() {
  if (!impl_->x.connect()) throw std::runtime_error("The X display cannot be reached");
  xcb_connection_t* connection = impl_->x.connection();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  const auto clients = words(connection, root, atomNamed(connection, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
  if (!clients) throw std::runtime_error("The window manager lists no windows");
  const auto currentDesktop = words(connection, root, atomNamed(connection, "_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
  // Looked up once before the loop, because each name costs a round trip to the server.
  const xcb_atom_t hidden = atomNamed(connection, "_NET_WM_STATE_HIDDEN");
  const xcb_atom_t stateAtom = atomNamed(connection, "_NET_WM_STATE");
  const xcb_atom_t desktopAtom = atomNamed(connection, "_NET_WM_DESKTOP");
  const xcb_atom_t typeAtom = atomNamed(connection, "_NET_WM_WINDOW_TYPE");
  const xcb_atom_t normalType = atomNamed(connection, "_NET_WM_WINDOW_TYPE_NORMAL");
  const xcb_atom_t dialogType = atomNamed(connection, "_NET_WM_WINDOW_TYPE_DIALOG");
  const xcb_atom_t nameAtom = atomNamed(connection, "_NET_WM_NAME");
  const xcb_atom_t utf8 = atomNamed(connection, "UTF8_STRING");

  const std::shared_ptr<const XdgDesktopEntries> applications = XdgDesktopEntries::current();
  std::vector<CapturableWindow> windows;
  for (const std::uint32_t window : *clients) {
    const auto state = words(connection, window, stateAtom, XCB_ATOM_ATOM);
    if (state && std::find(state->begin(), state->end(), hidden) != state->end()) continue;
    // A window is left out only when both desktop numbers are known and differ: with desktop 1
    // current, a window on 2 is skipped. Where the window or the window manager states none, it
    // stays in.
    const auto desktop = words(connection, window, desktopAtom, XCB_ATOM_CARDINAL);
    if (desktop && !desktop->empty() && currentDesktop && !currentDesktop->empty() &&
        desktop->front() != 0xFFFFFFFFu && desktop->front() != currentDesktop->front()) {
      continue;
    }
    const auto types = words(connection, window, typeAtom, XCB_ATOM_ATOM);
    // Only the first type counts, as EWMH has a window list its types in order of preference. A
    // window that names no type is treated as normal.
    if (types && !types->empty() && types->front() != normalType && types->front() != dialogType) continue;
    ReplyPtr<xcb_get_window_attributes_reply_t> attributes{
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr)};
    // Viewable means that the window and all its ancestors are mapped, so this also drops windows
    // whose parent is unmapped.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    ReplyPtr<xcb_get_geometry_reply_t> geometry{
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr)};
    if (!geometry) continue;
    CapturableWindow entry;
    entry.windowID = window;
    const auto pid = impl_->x.pidOf(window);
    // A number too large for the signed field is not stored, rather than turning negative.
    if (pid && *pid <= static_cast<std::uint32_t>(INT32_MAX)) entry.processIdentifier = static_cast<std::int32_t>(*pid);
    entry.applicationIdentifier = x11ApplicationIdentifier(connection, window, pid);
    entry.applicationName = x11WindowClass(connection, window).value_or(entry.applicationIdentifier);
    entry.declaredBrowser = applications->declaresWebBrowser({entry.applicationIdentifier, entry.applicationName});
    // The UTF-8 title wins over the older WM_NAME, which is accepted only as STRING. With neither,
    // the title is empty and the window is still listed.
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
  // Looked up from the window, since the image replies are read here only for their depth and the
  // channel masks come from the visual. A null result is refused further down, after the
  // redirection has been undone.
  const xcb_visualtype_t* visual = visualOf(xcb_get_setup(connection), attributes->visual);
  // Redirected automatically only while it is read: the server keeps drawing it on screen meanwhile, and a
  // compositing manager's own redirection of the frame is left alone.
  xcb_void_cookie_t redirected =
      xcb_composite_redirect_window_checked(connection, windowID, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  // Waits for the server's verdict. On failure nothing has been redirected yet, so there is
  // nothing to undo.
  if (xcb_generic_error_t* error = xcb_request_check(connection, redirected)) {
    std::free(error);
    throw std::runtime_error("The window could not be redirected for capture");
  }
  const xcb_pixmap_t pixmap = xcb_generate_id(connection);
  // Sent unchecked: if it fails, the pixmap does not exist and the geometry request below fails as
  // well. The named pixmap keeps its size even when the window is resized meanwhile.
  xcb_composite_name_window_pixmap(connection, windowID, pixmap);
  // Asked of the pixmap and not of the window, so that the size fits exactly what is read next;
  // the pixmap includes the window's border.
  ReplyPtr<xcb_get_geometry_reply_t> geometry{
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, pixmap), nullptr)};
  if (!geometry) {
    xcb_free_pixmap(connection, pixmap);
    xcb_composite_unredirect_window(connection, windowID, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(connection);
    throw std::runtime_error("The window's pixels could not be read");
  }
  const int sourceWidth = geometry->width;
  const int sourceHeight = geometry->height;
  // Four bytes per pixel: 1920 × 1080 needs 8294400 bytes. The real format is checked only once
  // the reply is there.
  const std::size_t bytes = static_cast<std::size_t>(sourceWidth) * static_cast<std::size_t>(sourceHeight) * 4;
  const std::uint8_t* data = nullptr;
  int rowBytes = 0;
  std::uint8_t depth = 0;
  // Both replies live until the function returns, because `data` may point into the first of them.
  ReplyPtr<xcb_get_image_reply_t> image;
  ReplyPtr<xcb_shm_get_image_reply_t> sharedImage;
  if (std::uint8_t* segment = impl_->shared.reserve(connection, bytes)) {
    // Waiting for the reply matters: only then has the server finished writing into the segment.
    sharedImage.reply = xcb_shm_get_image_reply(
        connection,
        xcb_shm_get_image(connection, pixmap, 0, 0, static_cast<std::uint16_t>(sourceWidth),
                          static_cast<std::uint16_t>(sourceHeight), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          impl_->shared.segment(), 0),
        nullptr);
    if (sharedImage) {
      data = segment;
      depth = sharedImage->depth;
      // The stride follows from the reply's size: 8294400 bytes in 1080 rows are 7680 bytes each.
      rowBytes = sourceHeight > 0 ? static_cast<int>(sharedImage->size / static_cast<std::uint32_t>(sourceHeight)) : 0;
    }
  }
  // Reached when there is no segment or the shared read failed. The same pixmap is then read
  // through the socket.
  if (data == nullptr) {
    image.reply = xcb_get_image_reply(connection,
                                      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0,
                                                    geometry->width, geometry->height, ~0u),
                                      nullptr);
    if (image) {
      data = xcb_get_image_data(image.reply);
      depth = image->depth;
      rowBytes = sourceHeight > 0 ? xcb_get_image_data_length(image.reply) / sourceHeight : 0;
    }
  }
  // Undone before any of the checks below can throw. The pixels are already in this process's
  // memory by now, so the pixmap is no longer needed.
  xcb_free_pixmap(connection, pixmap);
  xcb_composite_unredirect_window(connection, windowID, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_flush(connection);
  // Clears the segment on every way out from here, exceptions included. As a destructor it runs
  // after grayFromPixels has made the result, which still reads from the segment.
  struct WipeShared {
    SharedPixels& shared;
    std::size_t bytes;
    ~WipeShared() { shared.wipe(bytes); }
  } wipe{impl_->shared, bytes};
  if (data == nullptr) throw std::runtime_error("The window's pixels could not be read");
  const int bits = bitsPerPixel(xcb_get_setup(connection), depth);
  // grayFromPixels steps four bytes per pixel, so a 16-bit format cannot be handed on.
  if (visual == nullptr || bits != 32) throw std::runtime_error("The window's pixel format is not supported");
  // Keeps the conversion from reading past a row: a width of 1920 needs a stride of at least 7680.
  if (rowBytes < sourceWidth * 4) throw std::runtime_error("The window's pixels came back short");
  return grayFromPixels(data, sourceWidth, sourceHeight, rowBytes, visual->red_mask, visual->green_mask,
                        visual->blue_mask, width, height);
}

}  // namespace roridud
