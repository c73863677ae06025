# Third-party packages, all from Debian 12 (scripts/install-deps). Their headers are system includes so that
# our warning flags never fire inside them.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(SQLite3 REQUIRED)
# The gateway's audio frames carry zlib's CRC-32.
find_package(ZLIB REQUIRED)
# The store opens SQLite at its first use (src/foundation/SqliteLibrary.cpp): it is built against the headers only.
add_library(SQLite::Headers INTERFACE IMPORTED)
target_include_directories(SQLite::Headers SYSTEM INTERFACE ${SQLite3_INCLUDE_DIRS})
find_package(GTest REQUIRED)
if(RORIDUD_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The secret store opens libsecret at its first use rather than with the program (see LibsecretSecretStore.cpp):
# only its headers are built against.
add_library(Libsecret::Headers INTERFACE IMPORTED)
target_include_directories(Libsecret::Headers SYSTEM INTERFACE ${LIBSECRET_INCLUDE_DIRS})
target_compile_options(Libsecret::Headers INTERFACE ${LIBSECRET_CFLAGS_OTHER})
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets DBus)
# The dictation key: XInput2 raw key events through xcb; Xlib only to read keysym names; xkbcommon to check the
# key against the system's layout where no X server runs.
pkg_check_modules(XCB_XINPUT REQUIRED IMPORTED_TARGET xcb xcb-xinput x11 xkbcommon)
# The accessibility adapter: AT-SPI2 over D-Bus, and the active window through EWMH over xcb.
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
# The desktop's accessibility display options (reduced motion, increased contrast): GSettings, opened at their first
# reading (src/platform/linux/session/GSettingsAccessibilitySettings.cpp), so built against its headers only: a
# library the program names is loaded before the tray's icon can go up.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(Gio::Headers INTERFACE IMPORTED)
target_include_directories(Gio::Headers SYSTEM INTERFACE ${GIO_INCLUDE_DIRS})
target_compile_options(Gio::Headers INTERFACE ${GIO_CFLAGS_OTHER})
# The paste keystroke, and the tests that play the user's keyboard: XTest over xcb.
pkg_check_modules(XCB_XTEST REQUIRED IMPORTED_TARGET xcb-xtest)
# The X authority file's name, which the tests check against libXau's own.
pkg_check_modules(XAU REQUIRED IMPORTED_TARGET xau)
# Sleep, wake, screen lock and session switches: systemd-logind over sd-bus.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The clipboard: the CLIPBOARD selection, and its changes of owner through XFixes.
pkg_check_modules(XCB_XFIXES REQUIRED IMPORTED_TARGET xcb-xfixes)
# Which process reads what we put on the clipboard: the X-Resource extension's client ids.
pkg_check_modules(XCB_RES REQUIRED IMPORTED_TARGET xcb-res)
# Microphone conversion: libsoxr streaming resampler.
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
# Capture, playback and the output route: the PulseAudio client API with its threaded main loop.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
# Opened at the first connection (src/platform/linux/audio/PulseLibrary.cpp): built against its headers only.
add_library(Pulse::Headers INTERFACE IMPORTED)
target_include_directories(Pulse::Headers SYSTEM INTERFACE ${PULSE_INCLUDE_DIRS})
target_compile_options(Pulse::Headers INTERFACE ${PULSE_CFLAGS_OTHER})

# CLD2 ships no pkg-config or CMake file.
find_path(CLD2_INCLUDE_DIR cld2/public/compact_lang_det.h REQUIRED)
find_library(CLD2_LIBRARY cld2 REQUIRED)
add_library(CLD2::CLD2 UNKNOWN IMPORTED)
set_target_properties(CLD2::CLD2 PROPERTIES IMPORTED_LOCATION "${CLD2_LIBRARY}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${CLD2_INCLUDE_DIR}" INTERFACE_INCLUDE_DIRECTORIES "${CLD2_INCLUDE_DIR}")

# Screen context: one window's pixels through the Composite extension's named pixmap (read through MIT-SHM), and
# text recognition with Tesseract 5 (Debian's English and simplified Chinese models; nothing is downloaded at run
# time).
pkg_check_modules(XCB_COMPOSITE REQUIRED IMPORTED_TARGET xcb-composite xcb-shm)
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract)
# Opened when the first recognizer instance loads (src/platform/linux/ocr/TesseractTextRecognizer.cpp): built
# against its headers only.
add_library(Tesseract::Headers INTERFACE IMPORTED)
target_include_directories(Tesseract::Headers SYSTEM INTERFACE ${TESSERACT_INCLUDE_DIRS})
target_compile_options(Tesseract::Headers INTERFACE ${TESSERACT_CFLAGS_OTHER})
