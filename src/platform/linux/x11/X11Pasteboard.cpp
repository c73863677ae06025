#include "platform/linux/x11/X11Pasteboard.hpp"

#include <pthread.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/Text.hpp"
#include "platform/linux/x11/X11SelectionNotify.hpp"
#include "platform/linux/x11/X11SelectionReader.hpp"
#include "platform/linux/x11/XcbConnect.hpp"

namespace roridud {

namespace {

constexpr auto kClipboardDefaultWait = std::chrono::seconds(1);
// How long an owner may take to say since when it owns the clipboard. One that takes longer is remembered as
// unresponsive until it changes or answers again, so this is paid once per hung owner; it is short enough that
// an explicit copy over a hung owner still fits its own 1.5 s bound.
constexpr auto kClipboardOwnerAnswerWait = std::chrono::milliseconds(500);
// How long a clean exit waits for the clipboard manager to take our contents over (it reads them from us first).
constexpr auto kClipboardManagerPatience = std::chrono::seconds(2);
// Contents that a clipboard manager must not keep: concealed (passwords) or transient ones.
constexpr std::array<std::string_view, 3> kClipboardUnkeptMarkers = {
    Pasteboard::kConcealedType, X11Pasteboard::kPasswordManagerHintType, "org.nspasteboard.TransientType"};

// Data above this goes out in parts: well under the request size every server accepts.
constexpr std::size_t kClipboardLargestWhole = 256 * 1024;

// One transfer in parts to one requestor: the next part goes out when the requestor deletes the property.
// One target we answer: its bytes go out as a property of `type` in units of `format` bits. `name` is the
// representation's name in an item (X11SelectionReader::representationName), which carries the type when it is
// not the target's own.
struct ClipboardOffer {
  xcb_atom_t target = XCB_ATOM_NONE;
  std::string name;
  std::string targetName;
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 8;
  std::shared_ptr<const Bytes> data;
};

// The targets by which X clients ask for a text besides ours: xterm and xclip ask for UTF8_STRING or STRING,
// older clients for TEXT (which lets the owner choose the encoding: ours is UTF-8), some toolkits for text/plain.
// Made on first use, not at load: a pasteboard may write during another library's static initialization (a
// test's re-executed child runs there), when a namespace-scope array of strings would still be empty and every
// alias would be offered as the nameless atom, which no reader accepts.
const std::array<std::string, 4>& clipboardTextAliases() {
  static const std::array<std::string, 4> aliases = {
      "UTF8_STRING", "STRING", X11SelectionReader::representationName("TEXT", "UTF8_STRING", 8), "text/plain"};
  return aliases;
}

// STRING is Latin-1: what it cannot hold becomes '?', as other toolkits do.
Bytes clipboardLatin1(const Bytes& utf8) {
  Bytes latin1;
  const auto scalars = text::decodeUtf8(toString(utf8));
  if (!scalars) return latin1;
  latin1.reserve(scalars->size());
  for (const char32_t scalar : *scalars) latin1.push_back(scalar <= 0xFF ? static_cast<std::uint8_t>(scalar) : '?');
  return latin1;
}

struct ClipboardIncrementalTransfer {
  xcb_window_t requestor = XCB_NONE;
  xcb_atom_t property = XCB_ATOM_NONE;
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 8;
  std::shared_ptr<const Bytes> data;
  std::int64_t changeCount = 0;  // of the contents being handed over
  std::size_t sent = 0;
  bool finished = false;  // the empty part that ends the transfer went out
};

// Who is waiting to learn that one process has read one ownership's contents.
struct ClipboardReadWatch {
  std::int64_t changeCount = 0;
  std::int32_t readerPid = 0;
  std::function<void()> read;
};

PasteboardReadFailure clipboardReadFailureOf(X11SelectionReadFailure failure) {
  switch (failure) {
    case X11SelectionReadFailure::displayUnavailable: return PasteboardReadFailure::unavailable;
    case X11SelectionReadFailure::changedDuringRead: return PasteboardReadFailure::changedDuringRead;
    case X11SelectionReadFailure::tooManyTypes: return PasteboardReadFailure::tooManyTypes;
    case X11SelectionReadFailure::typeNameTooLarge: return PasteboardReadFailure::typeNameTooLarge;
    case X11SelectionReadFailure::representationUnavailable: return PasteboardReadFailure::representationUnavailable;
    case X11SelectionReadFailure::representationTooLarge: return PasteboardReadFailure::representationTooLarge;
    case X11SelectionReadFailure::totalSizeExceeded: return PasteboardReadFailure::totalSizeExceeded;
    case X11SelectionReadFailure::timedOut: return PasteboardReadFailure::timedOut;
  }
  return PasteboardReadFailure::unavailable;
}

}  // namespace

struct X11Pasteboard::Impl {
  explicit Impl(std::string displayName) : display(std::move(displayName)), reader(display) {}

  std::string display;
  std::mutex readerMutex;
  X11SelectionReader reader;  // guarded by readerMutex

  // Serializes clears and writes, so that a write always lands on the ownership the writer's clear produced.
  std::mutex writeMutex;

  // The serving connection: requests from any thread, events only on the serving thread.
  xcb_connection_t* serve = nullptr;
  xcb_window_t root = XCB_NONE;
  xcb_window_t control = XCB_NONE;
  xcb_atom_t selection = XCB_ATOM_NONE;
  xcb_atom_t targetsAtom = XCB_ATOM_NONE;
  xcb_atom_t timestampAtom = XCB_ATOM_NONE;
  xcb_atom_t incrAtom = XCB_ATOM_NONE;
  xcb_atom_t stopAtom = XCB_ATOM_NONE;
  xcb_atom_t managerAtom = XCB_ATOM_NONE;
  xcb_atom_t multipleAtom = XCB_ATOM_NONE;
  xcb_atom_t atomPairAtom = XCB_ATOM_NONE;
  xcb_atom_t saveTargetsAtom = XCB_ATOM_NONE;
  xcb_atom_t savePropertyAtom = XCB_ATOM_NONE;
  std::size_t largestWhole = kClipboardLargestWhole;
  // Whether the server names the process behind a client (X-Resource 1.2), which a read watch needs: asked at
  // the first watch, off the launch's path.
  std::once_flag clientPidsAsked;
  bool clientPidsKnown = false;
  std::thread thread;

  std::mutex stateMutex;
  xcb_window_t ownerWindow = XCB_NONE;  // guarded by stateMutex
  std::uint32_t ownedSince = 0;         // guarded by stateMutex
  bool owned = false;                   // guarded by stateMutex; false once another client took the selection
  // Types we offer for other clients' sake (the concealed hint, the text's other targets), not the writer's: they
  // are not part of what reads back.
  std::vector<std::string> addedForOthers;  // guarded by stateMutex
  std::vector<ClipboardOffer> offered;      // guarded by stateMutex; one item, each type with its atom
  std::list<ClipboardIncrementalTransfer> transfers;  // touched only by the serving thread
  // Set by `convert` when it handed over data whole, for the request being answered; serving thread only.
  bool servedWhole = false;

  std::mutex watchMutex;
  std::optional<ClipboardReadWatch> watch;  // guarded by watchMutex

  // The hand-over to a clipboard manager: the window that asked, and whether the manager answered.
  std::mutex saveMutex;
  std::condition_variable saved;
  xcb_window_t savingWindow = XCB_NONE;  // guarded by saveMutex
  bool saveAnswered = false;             // guarded by saveMutex

  // Asks the clipboard manager (the owner of CLIPBOARD_MANAGER) to copy what we own and take the clipboard over
  // (the SAVE_TARGETS convention): it reads every target from us, which the serving thread answers, then owns the
  // clipboard itself. False when nobody runs one, we own nothing, or the contents must not be kept. With `wait`,
  // also false when the manager did not answer within its patience.
  bool handOver(bool wait) {
    std::vector<xcb_atom_t> targets;
    xcb_window_t window = XCB_NONE;
    std::uint32_t since = 0;
    {
      std::lock_guard lock(stateMutex);
      if (!owned || offered.empty()) return false;
      for (const auto& entry : offered) {
        if (std::find(kClipboardUnkeptMarkers.begin(), kClipboardUnkeptMarkers.end(), entry.targetName) !=
            kClipboardUnkeptMarkers.end()) {
          return false;
        }
        targets.push_back(entry.target);
      }
      window = ownerWindow;
      since = ownedSince;
    }
    if (!stillOwner()) return false;
    xcb_get_selection_owner_reply_t* manager =
        xcb_get_selection_owner_reply(serve, xcb_get_selection_owner(serve, managerAtom), nullptr);
    const bool managerRuns = manager != nullptr && manager->owner != XCB_NONE;
    std::free(manager);
    if (!managerRuns) return false;
    {
      std::lock_guard lock(saveMutex);
      savingWindow = window;
      saveAnswered = false;
    }
    xcb_change_property(serve, XCB_PROP_MODE_REPLACE, window, savePropertyAtom, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(targets.size()), targets.data());
    xcb_convert_selection(serve, window, managerAtom, saveTargetsAtom, savePropertyAtom, since);
    xcb_flush(serve);
    if (!wait) return true;
    std::unique_lock lock(saveMutex);
    return saved.wait_for(lock, kClipboardManagerPatience, [this] { return saveAnswered; });
  }

  xcb_atom_t intern(std::string_view name) const {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        serve, xcb_intern_atom(serve, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
  }

  bool start() {
    int screenNumber = 0;
    serve = xcbConnect(display, &screenNumber);
    if (xcb_connection_has_error(serve) != 0) return false;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(serve));
    for (int index = 0; index < screenNumber && screens.rem > 0; ++index) xcb_screen_next(&screens);
    if (screens.rem == 0) return false;
    root = screens.data->root;
    // Every question goes out before the first answer is read: one round trip to the server instead of eleven,
    // on the launch's path.
    xcb_prefetch_maximum_request_length(serve);
    xcb_prefetch_extension_data(serve, &xcb_res_id);
    const std::pair<std::string_view, xcb_atom_t*> atoms[] = {
        {"CLIPBOARD", &selection},
        {"TARGETS", &targetsAtom},
        {"TIMESTAMP", &timestampAtom},
        {"INCR", &incrAtom},
        {"_RORIDUD_CLIPBOARD_STOP", &stopAtom},
        {"CLIPBOARD_MANAGER", &managerAtom},
        {"MULTIPLE", &multipleAtom},
        {"ATOM_PAIR", &atomPairAtom},
        {"SAVE_TARGETS", &saveTargetsAtom},
        {"_RORIDUD_SAVE_TARGETS", &savePropertyAtom},
    };
    xcb_intern_atom_cookie_t cookies[std::size(atoms)];
    for (std::size_t index = 0; index < std::size(atoms); ++index) {
      const std::string_view name = atoms[index].first;
      cookies[index] = xcb_intern_atom(serve, 0, static_cast<std::uint16_t>(name.size()), name.data());
    }
    for (std::size_t index = 0; index < std::size(atoms); ++index) {
      xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(serve, cookies[index], nullptr);
      *atoms[index].second = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
      std::free(reply);
    }
    const std::size_t requestBytes = static_cast<std::size_t>(xcb_get_maximum_request_length(serve)) * 4;
    largestWhole = std::min(kClipboardLargestWhole, requestBytes > 4096 ? requestBytes - 1024 : 1024) & ~std::size_t{3};
    control = makeWindow();
    xcb_flush(serve);
    if (xcb_connection_has_error(serve) != 0) return false;
    thread = std::thread([this] { serveRequests(); });
    return true;
  }

  bool serverNamesClientPids() {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(serve, &xcb_res_id);
    if (extension == nullptr || extension->present == 0) return false;
    xcb_res_query_version_reply_t* version =
        xcb_res_query_version_reply(serve, xcb_res_query_version(serve, 1, 2), nullptr);
    const bool known = version != nullptr && (version->server_major > 1 ||
                                              (version->server_major == 1 && version->server_minor >= 2));
    std::free(version);
    return known;
  }

  // The process of the client that made `window`, as the server knows it; 0 when it does not (a remote client).
  std::int32_t clientPid(xcb_window_t window) {
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    xcb_res_query_client_ids_reply_t* reply =
        xcb_res_query_client_ids_reply(serve, xcb_res_query_client_ids(serve, 1, &spec), nullptr);
    std::int32_t pid = 0;
    if (reply != nullptr) {
      for (auto ids = xcb_res_query_client_ids_ids_iterator(reply); ids.rem > 0; xcb_res_client_id_value_next(&ids)) {
        if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(ids.data) == 1) {
          pid = static_cast<std::int32_t>(*xcb_res_client_id_value_value(ids.data));
        }
      }
    }
    std::free(reply);
    return pid;
  }

  // Ends the watch on the contents at `changeCount` (only if it waits for `readerPid`, when one is given) and
  // calls it, outside the lock.
  void endWatch(std::int64_t changeCount, std::optional<std::int32_t> readerPid) {
    std::function<void()> read;
    {
      std::lock_guard lock(watchMutex);
      if (!watch || watch->changeCount != changeCount || (readerPid && watch->readerPid != *readerPid)) return;
      read = std::move(watch->read);
      watch.reset();
    }
    if (read) read();
  }

  // `requestor` has been handed the data of the contents at `changeCount`: the watch on them, if its reader.
  // The server is asked for the requestor's process only while such a watch waits.
  void noteRead(xcb_window_t requestor, std::int64_t changeCount) {
    std::int32_t readerPid = 0;
    {
      std::lock_guard lock(watchMutex);
      if (!watch || watch->changeCount != changeCount) return;
      readerPid = watch->readerPid;
    }
    if (clientPid(requestor) == readerPid) endWatch(changeCount, readerPid);
  }

  // Nobody can read the contents at `changeCount` any more: the watch on them ends as if they had been read.
  void ownershipEnded(std::int64_t changeCount) { endWatch(changeCount, std::nullopt); }

  void stop() {
    if (serve == nullptr) return;
    if (thread.joinable()) {
      // A clean exit leaves what the user copied with the desktop's clipboard manager, when one runs.
      handOver(true);
      xcb_client_message_event_t message{};
      message.response_type = XCB_CLIENT_MESSAGE;
      message.format = 32;
      message.window = control;
      message.type = stopAtom;
      xcb_send_event(serve, 0, control, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
      xcb_flush(serve);
      thread.join();
    }
    xcb_disconnect(serve);
    serve = nullptr;
  }

  xcb_window_t makeWindow() const {
    const xcb_window_t window = xcb_generate_id(serve);
    xcb_create_window(serve, 0, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0,
                      nullptr);
    return window;
  }

  // Whether the server still names our current window as the owner.
  bool stillOwner() {
    xcb_window_t expected = XCB_NONE;
    {
      std::lock_guard lock(stateMutex);
      if (!owned) return false;
      expected = ownerWindow;
    }
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(serve, xcb_get_selection_owner(serve, selection), nullptr);
    const bool ours = reply != nullptr && reply->owner == expected;
    std::free(reply);
    return ours;
  }

  bool offer(std::string_view type, Bytes data, bool forOthers = false) {
    const auto representation = X11SelectionReader::parseRepresentationName(type);
    // The server interns an empty name like any other, but a target without a name cannot be read back.
    if (representation.target.empty() || representation.type.empty()) return false;
    const xcb_atom_t atom = intern(representation.target);
    const xcb_atom_t propertyType = representation.type == representation.target ? atom : intern(representation.type);
    if (atom == XCB_ATOM_NONE || propertyType == XCB_ATOM_NONE) return false;
    // Whole units of the property's format only.
    const std::size_t unit = representation.format / 8;
    if (data.size() % unit != 0) return false;
    auto shared = std::make_shared<const Bytes>(std::move(data));
    std::lock_guard lock(stateMutex);
    const auto found = std::find_if(offered.begin(), offered.end(), [atom](const auto& entry) { return entry.target == atom; });
    if (found != offered.end()) {
      *found = {atom, std::string(type), representation.target, propertyType, representation.format, std::move(shared)};
    } else {
      offered.push_back(
          {atom, std::string(type), representation.target, propertyType, representation.format, std::move(shared)});
    }
    const bool listed = std::find(addedForOthers.begin(), addedForOthers.end(), type) != addedForOthers.end();
    if (forOthers && !listed) addedForOthers.emplace_back(type);
    if (!forOthers && listed) std::erase(addedForOthers, std::string(type));
    return true;
  }

  // Whether the target of the representation `type` is offered, under whatever property type.
  bool offers(std::string_view type) {
    const std::string target = X11SelectionReader::parseRepresentationName(type).target;
    std::lock_guard lock(stateMutex);
    return std::any_of(offered.begin(), offered.end(), [&](const auto& entry) { return entry.targetName == target; });
  }

  // A concealed value is also marked the way clipboard managers on this desktop look for.
  void markConcealed() {
    if (offers(Pasteboard::kConcealedType) && !offers(X11Pasteboard::kPasswordManagerHintType)) {
      offer(X11Pasteboard::kPasswordManagerHintType, toBytes("secret"), true);
    }
  }

  // A plain text we write is offered under every target by which X clients ask for a text, unless the writer
  // chose its text targets itself. (A restore writes items, and puts back exactly the targets another owner had.)
  void offerTextAliases() {
    std::shared_ptr<const Bytes> text;
    {
      std::lock_guard lock(stateMutex);
      const auto plain = std::find_if(offered.begin(), offered.end(),
                                      [](const auto& entry) { return entry.name == Pasteboard::kPlainTextType; });
      if (plain == offered.end()) return;
      for (const std::string& alias : clipboardTextAliases()) {
        const std::string target = X11SelectionReader::parseRepresentationName(alias).target;
        const bool writers = std::any_of(offered.begin(), offered.end(), [&](const auto& entry) {
          return entry.targetName == target &&
                 std::find(addedForOthers.begin(), addedForOthers.end(), entry.name) == addedForOthers.end();
        });
        if (writers) return;
      }
      text = plain->data;
    }
    for (const std::string& alias : clipboardTextAliases()) {
      offer(alias, alias == "STRING" ? clipboardLatin1(*text) : *text, true);
    }
  }

  void serveRequests() {
    ::pthread_setname_np(::pthread_self(), "x11-clipboard");
    while (xcb_generic_event_t* event = xcb_wait_for_event(serve)) {
      const auto type = event->response_type & 0x7f;
      bool stopping = false;
      if (type == XCB_SELECTION_REQUEST) {
        answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
      } else if (type == XCB_SELECTION_CLEAR) {
        const auto& clear = *reinterpret_cast<xcb_selection_clear_event_t*>(event);
        std::optional<std::int64_t> ended;
        {
          std::lock_guard lock(stateMutex);
          if (clear.owner == ownerWindow) {
            ended = X11SelectionReader::changeCountOf(ownerWindow, ownedSince);
            owned = false;
            offered.clear();
            addedForOthers.clear();
          }
        }
        if (ended) ownershipEnded(*ended);
      } else if (type == XCB_PROPERTY_NOTIFY) {
        const auto& notify = *reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (notify.state == XCB_PROPERTY_DELETE) continueTransfer(notify.window, notify.atom);
      } else if (type == XCB_DESTROY_NOTIFY) {
        // A requestor gone in the middle of a transfer never asks for the rest.
        const xcb_window_t gone = reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window;
        transfers.remove_if([gone](const auto& t) { return t.requestor == gone; });
      } else if (type == XCB_SELECTION_NOTIFY) {
        const auto& notify = *reinterpret_cast<xcb_selection_notify_event_t*>(event);
        if (notify.selection == managerAtom && notify.target == saveTargetsAtom) {
          std::lock_guard lock(saveMutex);
          if (notify.requestor == savingWindow) {
            saveAnswered = true;
            saved.notify_all();
          }
        }
      } else if (type == XCB_CLIENT_MESSAGE) {
        const auto& message = *reinterpret_cast<xcb_client_message_event_t*>(event);
        stopping = message.window == control && message.type == stopAtom;
      }
      std::free(event);
      xcb_flush(serve);
      if (stopping) break;
    }
  }

  void answer(const xcb_selection_request_event_t& request) {
    const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    // MULTIPLE (how clipboard managers read everything at once) names its (target, property) pairs in a property
    // of the requestor; a pair we cannot convert gets None as its target.
    std::vector<xcb_atom_t> pairs;
    if (request.target == multipleAtom && request.property != XCB_ATOM_NONE) {
      xcb_get_property_reply_t* reply = xcb_get_property_reply(
          serve, xcb_get_property(serve, 0, request.requestor, request.property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
          nullptr);
      if (reply != nullptr && reply->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        pairs.assign(atoms, atoms + xcb_get_property_value_length(reply) / 4);
      }
      std::free(reply);
      pairs.resize(pairs.size() - pairs.size() % 2);
    }
    bool answered = false;
    servedWhole = false;
    std::int64_t servedCount = 0;
    {
      std::lock_guard lock(stateMutex);
      servedCount = X11SelectionReader::changeCountOf(ownerWindow, ownedSince);
      const bool current = owned && request.owner == ownerWindow && request.selection == selection &&
                           (request.time == XCB_CURRENT_TIME || request.time >= ownedSince);
      if (current && request.target == multipleAtom) {
        for (std::size_t index = 0; index < pairs.size(); index += 2) {
          if (pairs[index] == multipleAtom || !convert(request.requestor, pairs[index + 1], pairs[index])) {
            pairs[index] = XCB_ATOM_NONE;
          }
        }
        answered = !pairs.empty();
        if (answered) {
          xcb_change_property(serve, XCB_PROP_MODE_REPLACE, request.requestor, property, atomPairAtom, 32,
                              static_cast<std::uint32_t>(pairs.size()), pairs.data());
        }
      } else if (current) {
        answered = convert(request.requestor, property, request.target);
      }
    }
    sendSelectionNotify(serve, request, property, answered);
    if (servedWhole) noteRead(request.requestor, servedCount);
  }

  // Puts the clipboard converted to `target` into the requestor's property; false when we do not offer it.
  // Called with stateMutex held.
  bool convert(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target) {
    if (property == XCB_ATOM_NONE) return false;
    if (target == targetsAtom) {
      std::vector<xcb_atom_t> atoms = {targetsAtom, timestampAtom, multipleAtom};
      for (const auto& entry : offered) atoms.push_back(entry.target);
      xcb_change_property(serve, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(atoms.size()), atoms.data());
      return true;
    }
    if (target == timestampAtom) {
      xcb_change_property(serve, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &ownedSince);
      return true;
    }
    const auto found = std::find_if(offered.begin(), offered.end(), [&](const auto& entry) { return entry.target == target; });
    if (found == offered.end()) return false;
    startTransfer(requestor, property, *found);
    return true;
  }

  // Called with stateMutex held.
  void startTransfer(xcb_window_t requestor, xcb_atom_t property, const ClipboardOffer& offer) {
    const auto& data = offer.data;
    if (data->size() <= largestWhole) {
      xcb_change_property(serve, XCB_PROP_MODE_REPLACE, requestor, property, offer.type, offer.format,
                          static_cast<std::uint32_t>(data->size() / (offer.format / 8)), data->data());
      servedWhole = true;
      return;
    }
    // Watch the requestor's deletions before announcing the parts, so that none is missed.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(serve, requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(data->size());
    xcb_change_property(serve, XCB_PROP_MODE_REPLACE, requestor, property, incrAtom, 32, 1, &size);
    transfers.remove_if([&](const auto& t) { return t.requestor == requestor && t.property == property; });
    transfers.push_back(ClipboardIncrementalTransfer{requestor, property, offer.type, offer.format, data,
                                                     X11SelectionReader::changeCountOf(ownerWindow, ownedSince)});
  }

  void continueTransfer(xcb_window_t requestor, xcb_atom_t property) {
    const auto found = std::find_if(transfers.begin(), transfers.end(), [&](const auto& t) {
      return t.requestor == requestor && t.property == property;
    });
    if (found == transfers.end()) return;
    if (found->finished) {
      transfers.erase(found);
      if (std::none_of(transfers.begin(), transfers.end(), [&](const auto& t) { return t.requestor == requestor; })) {
        const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(serve, requestor, XCB_CW_EVENT_MASK, &none);
      }
      return;
    }
    // Parts of whole units: largestWhole is a multiple of four.
    const std::size_t part = std::min(largestWhole, found->data->size() - found->sent);
    xcb_change_property(serve, XCB_PROP_MODE_REPLACE, requestor, property, found->type, found->format,
                        static_cast<std::uint32_t>(part / (found->format / 8)), found->data->data() + found->sent);
    found->sent += part;
    found->finished = part == 0;
    if (found->finished) noteRead(requestor, found->changeCount);
  }

  std::variant<Contents, PasteboardReadFailure> read(std::chrono::steady_clock::time_point deadline) {
    std::variant<X11SelectionContents, X11SelectionReadFailure> answer;
    {
      std::lock_guard lock(readerMutex);
      answer = reader.read(deadline);
    }
    if (const auto* failure = std::get_if<X11SelectionReadFailure>(&answer)) return clipboardReadFailureOf(*failure);
    auto& selectionContents = std::get<X11SelectionContents>(answer);
    Contents contents;
    contents.changeCount = selectionContents.changeCount;
    if (selectionContents.holdsItem()) {
      Item item;
      for (auto& [type, data] : selectionContents.representations) item.emplace(std::move(type), std::move(data));
      // Our own contents read back as they were written: what we added for others is not part of them.
      std::lock_guard lock(stateMutex);
      if (owned && contents.changeCount == X11SelectionReader::changeCountOf(ownerWindow, ownedSince)) {
        for (const std::string& type : addedForOthers) item.erase(type);
      }
      if (!item.empty()) contents.items.push_back(std::move(item));
    }
    return contents;
  }
};

X11Pasteboard::X11Pasteboard(std::string display) : impl_(std::make_unique<Impl>(std::move(display))) {
  if (!impl_->start()) impl_->stop();
}

X11Pasteboard::~X11Pasteboard() { impl_->stop(); }

std::int64_t X11Pasteboard::changeCount() {
  std::lock_guard lock(impl_->readerMutex);
  return impl_->reader.changeCount(std::chrono::steady_clock::now() + kClipboardOwnerAnswerWait);
}

std::int64_t X11Pasteboard::clearContents() {
  Impl& self = *impl_;
  if (self.serve == nullptr) return -1;
  std::lock_guard writing(self.writeMutex);
  std::optional<std::uint32_t> now;
  {
    std::lock_guard lock(self.readerMutex);
    now = self.reader.serverTime(std::chrono::steady_clock::now() + kClipboardDefaultWait);
  }
  if (!now) return -1;
  // A window of its own per ownership: two clears within one server millisecond still differ in their owner.
  const xcb_window_t window = self.makeWindow();
  xcb_set_selection_owner(self.serve, window, self.selection, *now);
  xcb_get_selection_owner_reply_t* reply =
      xcb_get_selection_owner_reply(self.serve, xcb_get_selection_owner(self.serve, self.selection), nullptr);
  const bool ours = reply != nullptr && reply->owner == window;
  std::free(reply);
  xcb_window_t previous = XCB_NONE;
  std::int64_t ended = 0;
  {
    std::lock_guard lock(self.stateMutex);
    previous = self.ownerWindow;
    ended = X11SelectionReader::changeCountOf(self.ownerWindow, self.ownedSince);
    self.ownerWindow = ours ? window : XCB_NONE;
    self.ownedSince = *now;
    self.owned = ours;
    self.addedForOthers.clear();
    self.offered.clear();
  }
  if (previous != XCB_NONE) xcb_destroy_window(self.serve, previous);
  if (!ours) xcb_destroy_window(self.serve, window);
  xcb_flush(self.serve);
  if (previous != XCB_NONE) self.ownershipEnded(ended);
  return ours ? X11SelectionReader::changeCountOf(window, *now) : -1;
}

bool X11Pasteboard::setString(std::string_view text, std::string_view type) {
  Impl& self = *impl_;
  if (self.serve == nullptr || type.empty()) return false;
  std::lock_guard writing(self.writeMutex);
  if (!self.stillOwner() || !self.offer(type, toBytes(text))) return false;
  self.markConcealed();
  self.offerTextAliases();
  return true;
}

bool X11Pasteboard::writeItems(const std::vector<Item>& items) {
  Impl& self = *impl_;
  if (self.serve == nullptr) return false;
  std::lock_guard writing(self.writeMutex);
  if (!self.stillOwner()) return false;
  for (const Item& item : items) {
    for (const auto& [type, data] : item) {
      if (!type.empty() && !self.offers(type)) self.offer(type, data);
    }
  }
  self.markConcealed();
  return true;
}

std::vector<Pasteboard::Item> X11Pasteboard::items() {
  auto answer = impl_->read(std::chrono::steady_clock::now() + kClipboardDefaultWait);
  if (auto* contents = std::get_if<Contents>(&answer)) return std::move(contents->items);
  return {};
}

std::optional<std::string> X11Pasteboard::string(std::string_view type) {
  std::optional<std::vector<std::uint8_t>> data;
  {
    std::lock_guard lock(impl_->readerMutex);
    data = impl_->reader.readTarget(std::string(type), std::chrono::steady_clock::now() + kClipboardDefaultWait);
  }
  if (!data) return std::nullopt;
  return toString(*data);
}

bool X11Pasteboard::handOverToClipboardManager() {
  Impl& self = *impl_;
  if (self.serve == nullptr) return false;
  std::lock_guard writing(self.writeMutex);
  return self.handOver(false);
}

bool X11Pasteboard::watchRead(std::int64_t changeCount, std::int32_t readerPid, std::function<void()> read) {
  Impl& self = *impl_;
  if (self.serve == nullptr || readerPid <= 0) return false;
  std::call_once(self.clientPidsAsked, [&self] { self.clientPidsKnown = self.serverNamesClientPids(); });
  if (!self.clientPidsKnown) return false;
  std::lock_guard lock(self.watchMutex);
  self.watch = ClipboardReadWatch{changeCount, readerPid, std::move(read)};
  return true;
}

bool X11Pasteboard::ownerUnresponsive() {
  std::lock_guard lock(impl_->readerMutex);
  return impl_->reader.ownerUnresponsive();
}

std::variant<Pasteboard::Contents, PasteboardReadFailure> X11Pasteboard::readContents(
    std::chrono::steady_clock::time_point deadline) {
  return impl_->read(deadline);
}

}  // namespace roridud
