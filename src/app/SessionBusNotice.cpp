/*
 * Puts a small titled message box in the top right of the X screen, drawn once and then shown
 * without further help from the program. The constructor paints the text into an image, uploads it
 * to a pixmap on the X server and makes that pixmap the background of a plain window, so the
 * server itself repaints the box when it is uncovered and no expose event needs handling. The
 * connection is borrowed from Qt, so the notice has to be destroyed while the application object
 * still lives. Where the display doesn't fit, nothing is made and the destructor does nothing.
 */
#include "app/SessionBusNotice.hpp"

#include <xcb/xcb.h>

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QtGui/qguiapplication_platform.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace roridud {

namespace {

constexpr int kPadding = 14;
constexpr int kMargin = 16;
// Well under the smallest request an X server must accept (256 KiB), whatever its extensions.
constexpr int kBytesPerRequest = 60000;

// Waits for the server's answer, so each call costs a round trip. The atom is created if the
// server lacks it; a failed request gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  const xcb_atom_t found = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return found;
}

// Whether images of depth 24 travel as 32 bits a pixel, least significant byte first: QImage's RGB32 as it is.
bool takesRGB32(const xcb_setup_t* setup) {
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  // The first depth 24 entry decides; a server that lists none is refused.
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0; xcb_format_next(&formats)) {
    if (formats.data->depth == 24) return formats.data->bits_per_pixel == 32;
  }
  return false;
}

QImage picture(const QString& title, const QString& text, int widest) {
  QFont body = QGuiApplication::font();
  QFont heading = body;
  heading.setBold(true);
  const QFontMetrics bodyMetrics(body);
  const QFontMetrics headingMetrics(heading);
  // With widest 768, a text 300 pixels wide gives 300 + 28 = 328; one of 900 is held to 768 and
  // wraps within 740.
  const int width =
      std::min(widest, std::max(bodyMetrics.horizontalAdvance(text), headingMetrics.horizontalAdvance(title)) + 2 * kPadding);
  // The height of 10000 is only room to wrap in; the height really used comes back in `wrapped`.
  const QRect textBox(kPadding, 0, width - 2 * kPadding, 10000);
  const QRect wrapped = bodyMetrics.boundingRect(textBox, Qt::TextWordWrap, text);
  // The gap of 6 and the paddings must match those of the drawing below, or the last line is cut
  // off.
  const int height = kPadding + headingMetrics.height() + 6 + wrapped.height() + kPadding;
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(0xfe, 0xf7, 0xe0));
  QPainter painter(&image);
  painter.setPen(QColor(0xd9, 0x8e, 0x04));
  // A one pixel outline reaches one pixel past its rectangle at the right and bottom, so it is
  // drawn smaller to stay inside the image.
  painter.drawRect(image.rect().adjusted(0, 0, -1, -1));
  painter.setPen(QColor(0x1c, 0x1c, 0x1e));
  painter.setFont(heading);
  painter.drawText(QPoint(kPadding, kPadding + headingMetrics.ascent()), title);
  painter.setFont(body);
  painter.drawText(QRect(kPadding, kPadding + headingMetrics.height() + 6, width - 2 * kPadding, wrapped.height()),
                   Qt::TextWordWrap, text);
  return image;
}

void setText(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
             const QByteArray& value) {
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, property, type, 8,
                      static_cast<std::uint32_t>(value.size()), value.constData());
}

}  // namespace

// A null connection means that nothing was created on the server.
struct SessionBusNotice::Impl {
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = XCB_WINDOW_NONE;
  xcb_pixmap_t pixmap = XCB_PIXMAP_NONE;
};

std::string SessionBusNotice::windowName(const std::string& text) { return "Roridud · " + text; }

SessionBusNotice::SessionBusNotice(const std::string& text) : impl_(std::make_unique<Impl>()) {
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr || xcb_connection_has_error(connection) != 0) return;
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  // The window takes the root's depth, and its background pixmap, made with depth 24, must have
  // the same.
  if (screen == nullptr || screen->root_depth != 24 || !takesRGB32(setup)) return;

  const QImage image = picture(QStringLiteral("Roridud"), QString::fromStdString(text),
                               std::max(200, screen->width_in_pixels * 2 / 5));
  const auto width = static_cast<std::uint16_t>(image.width());
  const auto height = static_cast<std::uint16_t>(image.height());
  // Set only after the checks have passed, since the destructor takes it as the sign that there is
  // something to free.
  impl_->connection = connection;
  impl_->pixmap = xcb_generate_id(connection);
  xcb_create_pixmap(connection, 24, impl_->pixmap, screen->root, width, height);
  const xcb_gcontext_t gc = xcb_generate_id(connection);
  xcb_create_gc(connection, gc, impl_->pixmap, 0, nullptr);
  // An image 768 wide has 3072 bytes a line, so 19 rows go in a request. At least one row is sent,
  // as a step of zero would never end the loop.
  const int rowsPerRequest = std::max(1, kBytesPerRequest / static_cast<int>(image.bytesPerLine()));
  for (int y = 0; y < image.height(); y += rowsPerRequest) {
    const int rows = std::min(rowsPerRequest, image.height() - y);
    xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, impl_->pixmap, gc, width, static_cast<std::uint16_t>(rows), 0,
                  static_cast<std::int16_t>(y), 0, 24, static_cast<std::uint32_t>(rows * image.bytesPerLine()),
                  image.constScanLine(y));
  }
  xcb_free_gc(connection, gc);

  impl_->window = xcb_generate_id(connection);
  // Values follow the order of the mask's bits: background pixmap first, then border pixel.
  const std::uint32_t values[] = {impl_->pixmap, 0};
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, impl_->window, screen->root,
                    static_cast<std::int16_t>(std::max(0, screen->width_in_pixels - width - kMargin)), kMargin, width,
                    height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL, values);
  const QByteArray name = QByteArray::fromStdString(windowName(text));
  setText(connection, impl_->window, XCB_ATOM_WM_NAME, atom(connection, "UTF8_STRING"), name);
  setText(connection, impl_->window, atom(connection, "_NET_WM_NAME"), atom(connection, "UTF8_STRING"), name);
  // The length is given because the value holds two strings, each with its own terminating zero: 8
  // + 8 bytes.
  setText(connection, impl_->window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, QByteArray("roridud\0Roridud\0", 16));
  const xcb_atom_t notification = atom(connection, "_NET_WM_WINDOW_TYPE_NOTIFICATION");
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, impl_->window, atom(connection, "_NET_WM_WINDOW_TYPE"),
                      XCB_ATOM_ATOM, 32, 1, &notification);
  xcb_map_window(connection, impl_->window);
  // Requests wait in xcb's buffer; without the flush the window might not appear until something
  // else sends them.
  xcb_flush(connection);
}

SessionBusNotice::~SessionBusNotice() {
  if (impl_->connection == nullptr) return;
  xcb_destroy_window(impl_->connection, impl_->window);
  xcb_free_pixmap(impl_->connection, impl_->pixmap);
  xcb_flush(impl_->connection);
}

}  // namespace roridud
