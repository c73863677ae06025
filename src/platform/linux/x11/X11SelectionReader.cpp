/*
 * Reads an X11 selection by asking its owner to convert it target by target, and derives a number
 * that identifies the current ownership. The public methods share one Impl, which connects on
 * first use and again once the connection has failed. Conversions go through convert, which waits
 * in waitForEvent and collects bytes with takeProperty. Events seen on the way pass through
 * noteOwnerEvent, whose counter decides whether a cached count or a remembered timeout still
 * holds. The deadline bounds waits for events, while queries the X server answers itself block
 * until their reply.
 */
#include "platform/linux/x11/X11SelectionReader.hpp"
#include "platform/linux/x11/XcbConnect.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace roridud {

namespace {

// Targets that describe the selection or act on it rather than carrying its contents.
constexpr std::array<std::string_view, 8> kSelectionReaderMetaTargets = {
    "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY", "INCR"};

// X resource ids leave their top three bits zero, so these 29 bits hold a whole window id and
// changeCountOf can place the timestamp directly above them.
constexpr std::uint32_t kSelectionReaderXidMask = 0x1fffffff;

// xcb allocates events and replies with malloc, so they must go back through free, not delete.
struct SelectionReaderEventDeleter {
  void operator()(xcb_generic_event_t* event) const { std::free(event); }
};
using SelectionReaderEvent = std::unique_ptr<xcb_generic_event_t, SelectionReaderEventDeleter>;

template <typename Reply>
struct SelectionReaderReplyDeleter {
  void operator()(Reply* reply) const { std::free(reply); }
};
template <typename Reply>
using SelectionReaderReply = std::unique_ptr<Reply, SelectionReaderReplyDeleter<Reply>>;

// The defaults matter for an incremental transfer that ends at once: its type stays None and its
// format 8, which read() turns into the plain target name.
struct SelectionReaderConversion {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 8;
  std::vector<std::uint8_t> data;
};

// Joins target, type and format in one representation name. read() rejects target and type names
// that contain it, since parseRepresentationName would split them in the wrong place.
constexpr char kRepresentationSeparator = '\x1f';

}  // namespace

// Takes no lock, and its methods share one connection, one answering window and one data property,
// so calls on the same reader must not overlap.
struct X11SelectionReader::Impl {
  std::string display;
  std::string selectionName;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_NONE;
  xcb_window_t window = XCB_NONE;
  xcb_atom_t selection = XCB_ATOM_NONE;
  xcb_atom_t targetsAtom = XCB_ATOM_NONE;
  xcb_atom_t timestampAtom = XCB_ATOM_NONE;
  xcb_atom_t incrAtom = XCB_ATOM_NONE;
  xcb_atom_t dataProperty = XCB_ATOM_NONE;
  xcb_atom_t timeProperty = XCB_ATOM_NONE;
  // The server assigns extension event codes at run time, so XFixes events are recognised relative
  // to this base.
  std::uint8_t xfixesFirstEvent = 0;
  bool xfixes = false;
  // Bumped by every XFixes selection event; the cached count stands only while it has not moved.
  std::uint64_t ownerEvents = 0;
  // These three fields belong together: the count was computed for this owner at this value of
  // ownerEvents, and changeCount reuses it while both still match.
  std::uint64_t cachedAtEvents = 0;
  xcb_window_t cachedOwner = XCB_NONE;
  std::optional<std::int64_t> cachedCount;
  // An owner that let a conversion time out, remembered until the owner changes (or answers a probe), so that it
  // costs one wait, not one per read. The probe is one TIMESTAMP request sent without waiting, from a window of
  // its own, whose late answer shows that the owner is back.
  xcb_window_t unresponsiveOwner = XCB_NONE;
  std::uint64_t unresponsiveAtEvents = 0;
  xcb_window_t probeWindow = XCB_NONE;
  bool probePending = false;

  // A refusal leaves the owner in good standing; a timeout is what read() and changeCount()
  // remember against it.
  enum class ConversionFailure { refused, tooLarge, timedOut };

  ~Impl() { disconnect(); }

  // Forgets everything tied to ids of the old connection, because a new one may hand out the same
  // numbers. ownerEvents is not reset, so it keeps rising across reconnects.
  void disconnect() {
    if (c != nullptr) xcb_disconnect(c);
    c = nullptr;
    window = XCB_NONE;
    probeWindow = XCB_NONE;
    probePending = false;
    unresponsiveOwner = XCB_NONE;
    cachedCount.reset();
  }

  // Creates the atom if the server does not know it yet; None therefore means that the request
  // failed.
  xcb_atom_t intern(std::string_view name) {
    SelectionReaderReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // A fresh window receives the answers, so that an answer to a conversion given up on never meets a later one.
  void makeWindow() {
    if (window != XCB_NONE) xcb_destroy_window(c, window);
    window = xcb_generate_id(c);
    // Property events on this window drive both the parts of an incremental transfer in convert()
    // and the timestamp in serverTime().
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, 0, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
  }

  // Owner changes are watched on a window of their own that lives as long as the connection, so that replacing
  // the answering window never leaves a moment unwatched.
  void watchOwnerChanges() {
    if (!xfixes) return;
    const xcb_window_t watch = xcb_generate_id(c);
    xcb_create_window(c, 0, watch, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_xfixes_select_selection_input(c, watch, selection,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    // Events before this were never seen: the next count asks the owner again.
    ++ownerEvents;
  }

  bool connect() {
    if (c != nullptr && xcb_connection_has_error(c) == 0) return true;
    disconnect();
    int screenNumber = 0;
    // A connection attempt that fails still leaves an object to free, which is why the error path
    // goes through disconnect().
    c = xcbConnect(display, &screenNumber);
    if (xcb_connection_has_error(c) != 0) {
      disconnect();
      return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int index = 0; index < screenNumber && screens.rem > 0; ++index) xcb_screen_next(&screens);
    if (screens.rem == 0) {
      disconnect();
      return false;
    }
    root = screens.data->root;
    selection = intern(selectionName);
    targetsAtom = intern("TARGETS");
    timestampAtom = intern("TIMESTAMP");
    incrAtom = intern("INCR");
    dataProperty = intern("_RORIDUD_SELECTION_DATA");
    timeProperty = intern("_RORIDUD_SERVER_TIME");
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (extension != nullptr && extension->present != 0) {
      // XFixes expects a client to negotiate the version before its other requests, so this must
      // come before watchOwnerChanges().
      SelectionReaderReply<xcb_xfixes_query_version_reply_t> version(
          xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
      xfixes = version != nullptr;
      xfixesFirstEvent = extension->first_event;
    }
    // Needs the selection atom and the XFixes result from above. Watching starts before connect()
    // returns, so ownership changes during the first conversion are already counted.
    watchOwnerChanges();
    makeWindow();
    if (selection == XCB_ATOM_NONE || dataProperty == XCB_ATOM_NONE || xcb_connection_has_error(c) != 0) {
      disconnect();
      return false;
    }
    return true;
  }

  // Counts XFixes selection events and takes the probe's answer; true when `event` was one of them.
  bool noteOwnerEvent(const xcb_generic_event_t& event) {
    // The top bit of response_type marks events sent by another client, as a selection owner's
    // SelectionNotify is; masking it off lets sent and server-generated events compare alike.
    if (xfixes && (event.response_type & 0x7f) == xfixesFirstEvent + XCB_XFIXES_SELECTION_NOTIFY) {
      ++ownerEvents;
      return true;
    }
    if ((event.response_type & 0x7f) == XCB_SELECTION_NOTIFY && probePending &&
        reinterpret_cast<const xcb_selection_notify_event_t&>(event).requestor == probeWindow) {
      // Answered or refused, the owner is handling requests again: the next read asks it as usual.
      probePending = false;
      unresponsiveOwner = XCB_NONE;
      // The cached count may hold the window alone, without a timestamp, so the next changeCount()
      // has to ask for the real one.
      cachedCount.reset();
      return true;
    }
    return false;
  }

  [[nodiscard]] bool knownUnresponsive(xcb_window_t current) const {
    // With XFixes, any ownership event since the timeout clears the verdict, even if the same
    // window took the selection again. Without it, the window id is the only evidence.
    return current != XCB_NONE && current == unresponsiveOwner && (!xfixes || unresponsiveAtEvents == ownerEvents);
  }

  void rememberUnresponsive(xcb_window_t current, std::uint64_t eventsBefore) {
    // If ownership moved during the wait, the silence may belong to an owner that is already gone,
    // so nothing is held against the current one.
    if (current == XCB_NONE || ownerEvents != eventsBefore) return;
    unresponsiveOwner = current;
    unresponsiveAtEvents = ownerEvents;
    // Lets probe() send a request to this owner even if one to an earlier silent owner is still
    // unanswered.
    probePending = false;
  }

  // Once per unresponsive owner: a TIMESTAMP request nobody waits for.
  void probe() {
    if (probePending || xcb_connection_has_error(c) != 0) return;
    // A new window per probe keeps a late answer to an earlier probe from being taken as this
    // owner's.
    if (probeWindow != XCB_NONE) xcb_destroy_window(c, probeWindow);
    probeWindow = xcb_generate_id(c);
    xcb_create_window(c, 0, probeWindow, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0,
                      nullptr);
    xcb_convert_selection(c, probeWindow, selection, timestampAtom, dataProperty, XCB_CURRENT_TIME);
    xcb_flush(c);
    probePending = true;
  }

  // Called after an owner() round trip: the server sends events in order with replies, so
  // ownership changes that came before that reply are already queued and get counted here. Other
  // queued events are discarded.
  void drainEvents() {
    while (SelectionReaderEvent event{xcb_poll_for_event(c)}) noteOwnerEvent(*event);
  }

  // The first event that `matches`, reading the connection until the deadline; other events are dropped
  // (owner events counted first).
  template <typename Matches>
  SelectionReaderEvent waitForEvent(const Matches& matches, Deadline deadline) {
    xcb_flush(c);
    for (;;) {
      // The queue is emptied before polling, because xcb may have read events off the socket while
      // fetching a reply, and poll would not report those. It also means that an event already
      // received is returned even when the deadline has passed.
      while (SelectionReaderEvent event{xcb_poll_for_event(c)}) {
        if (!noteOwnerEvent(*event) && matches(*event)) return event;
      }
      if (xcb_connection_has_error(c) != 0) return nullptr;
      // Rounding up makes a remaining 0.4 ms a 1 ms wait; rounding down would give 0 and end the
      // wait early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd entry{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    }
  }

  // No value means that the server gave no reply; XCB_NONE means that nobody owns the selection.
  // Callers treat the first as a failure and the second as an empty selection.
  std::optional<xcb_window_t> owner() {
    SelectionReaderReply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    if (!reply) return std::nullopt;
    return reply->owner;
  }

  // Takes the property's value and deletes it, unless it holds more than `maximumBytes`.
  std::variant<SelectionReaderConversion, ConversionFailure> takeProperty(std::size_t maximumBytes) {
    // The length is asked for in 4-byte units with one to spare, so a value just over the limit is
    // noticed. For a limit of 64 this asks for 17 units, 68 bytes: a 65-byte value arrives whole
    // and fails the length check, a 100-byte one leaves bytes_after at 32.
    const auto words = static_cast<std::uint32_t>(std::min<std::size_t>(maximumBytes / 4 + 1, UINT32_MAX / 4));
    SelectionReaderReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 1, window, dataProperty, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr));
    if (!reply) return ConversionFailure::refused;
    const auto length = static_cast<std::size_t>(std::max(0, xcb_get_property_value_length(reply.get())));
    if (reply->bytes_after != 0 || length > maximumBytes) {
      // The delete flag of the request takes effect only when the whole value was read, so a value
      // that was cut short has to be removed explicitly.
      xcb_delete_property(c, window, dataProperty);
      return ConversionFailure::tooLarge;
    }
    const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    return SelectionReaderConversion{reply->type, reply->format, std::vector<std::uint8_t>(value, value + length)};
  }

  // Asks the owner to convert the selection to `target` into our window's property and collects the answer,
  // incrementally when the owner sends it in parts.
  std::variant<SelectionReaderConversion, ConversionFailure> convert(xcb_atom_t target, Deadline deadline,
                                                                    std::size_t maximumBytes) {
    // Clears anything an earlier conversion left, so that the property can only hold this answer.
    xcb_delete_property(c, window, dataProperty);
    xcb_convert_selection(c, window, selection, target, dataProperty, XCB_CURRENT_TIME);
    const xcb_window_t requestor = window;
    SelectionReaderEvent answer = waitForEvent(
        [&](const xcb_generic_event_t& event) {
          // The requestor check rejects answers addressed to a window that makeWindow() has since
          // replaced, and the target check those for another conversion.
          if ((event.response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
          const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
          return notify.requestor == requestor && notify.selection == selection && notify.target == target;
        },
        deadline);
    if (!answer) {
      if (xcb_connection_has_error(c) == 0) makeWindow();
      return ConversionFailure::timedOut;
    }
    if (reinterpret_cast<const xcb_selection_notify_event_t*>(answer.get())->property == XCB_ATOM_NONE) {
      return ConversionFailure::refused;
    }
    // For an INCR answer, the deletion done in here is also the signal that starts the transfer.
    auto first = takeProperty(maximumBytes);
    auto* whole = std::get_if<SelectionReaderConversion>(&first);
    if (whole == nullptr || whole->type != incrAtom) return first;

    // Incremental: each deletion of the property asks for the next part; an empty part ends the transfer.
    if (whole->data.size() >= 4) {
      // The INCR value announces a size. One above the limit ends the transfer before any data is
      // sent; a smaller one is no guarantee, so the parts are still counted below.
      std::uint32_t hint = 0;
      std::memcpy(&hint, whole->data.data(), 4);
      if (hint > maximumBytes) {
        makeWindow();
        return ConversionFailure::tooLarge;
      }
    }
    SelectionReaderConversion collected;
    for (;;) {
      // The property event for the INCR marker itself came before the SelectionNotify and was
      // dropped by the first wait. Our own deletions raise events too, which the NEW_VALUE check
      // filters out.
      SelectionReaderEvent part = waitForEvent(
          [&](const xcb_generic_event_t& event) {
            if ((event.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            return notify.window == requestor && notify.atom == dataProperty &&
                   notify.state == XCB_PROPERTY_NEW_VALUE;
          },
          deadline);
      if (!part) {
        if (xcb_connection_has_error(c) == 0) makeWindow();
        return ConversionFailure::timedOut;
      }
      // Each part gets what is left of the limit. With 100000 bytes allowed and 65536 collected,
      // the next part may hold 34464; one byte more makes the transfer too large.
      auto chunk = takeProperty(maximumBytes - collected.data.size());
      auto* piece = std::get_if<SelectionReaderConversion>(&chunk);
      if (piece == nullptr) {
        makeWindow();  // the owner would go on sending to a property nobody reads
        return std::get<ConversionFailure>(chunk);
      }
      if (piece->data.empty()) return collected;
      collected.type = piece->type;
      collected.format = piece->format;
      collected.data.insert(collected.data.end(), piece->data.begin(), piece->data.end());
    }
  }

  // Returns -1 when the display cannot be reached, 0 when there is no owner, and otherwise a
  // positive number from changeCountOf(). A conversion counts only if the owner stayed the same
  // around it; otherwise it is retried, up to four times in all.
  std::int64_t changeCount(Deadline deadline) {
    if (!connect()) return -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
      const auto current = owner();
      if (!current) return -1;
      drainEvents();
      if (*current == XCB_NONE) {
        cachedOwner = XCB_NONE;
        cachedCount = 0;
        cachedAtEvents = ownerEvents;
        return 0;
      }
      // Without XFixes the cache is not used, since the same window could take the selection again
      // without any event to show it.
      if (cachedCount && cachedOwner == *current && cachedAtEvents == ownerEvents && xfixes) {
        if (knownUnresponsive(*current)) probe();
        return *cachedCount;
      }
      // Taken after the drain and compared after the conversion, so any ownership event in between
      // makes the attempt void.
      const std::uint64_t eventsBefore = ownerEvents;
      if (knownUnresponsive(*current)) {
        probe();
        return changeCountOf(*current, 0);
      }
      // Stays 0 when the owner refuses or answers with fewer than 4 bytes; the count then rests on
      // the window id alone.
      std::uint32_t timestamp = 0;
      auto answer = convert(timestampAtom, deadline, 64);
      if (const auto* converted = std::get_if<SelectionReaderConversion>(&answer);
          converted != nullptr && converted->data.size() >= 4) {
        std::memcpy(&timestamp, converted->data.data(), 4);
      }
      const auto after = owner();
      if (!after) return -1;
      drainEvents();
      const std::int64_t count = changeCountOf(*current, timestamp);
      if (*after == *current && ownerEvents == eventsBefore) {
        // An owner that did not answer in time is known by its window alone until it changes or answers again.
        if (std::holds_alternative<ConversionFailure>(answer) &&
            std::get<ConversionFailure>(answer) == ConversionFailure::timedOut) {
          rememberUnresponsive(*current, eventsBefore);
        }
        cachedOwner = *current;
        cachedCount = count;
        cachedAtEvents = ownerEvents;
        return count;
      }
      // Out of time while ownership is still moving: the count goes back to the caller but is not
      // cached, so the next call asks again.
      if (std::chrono::steady_clock::now() >= deadline) return count;
    }
    return changeCountOf(owner().value_or(XCB_NONE), 0);
  }

  std::optional<std::string> atomName(xcb_atom_t atom) {
    SelectionReaderReply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply) return std::nullopt;
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
  }

  // Gives the complete contents or a failure: one target that cannot be converted fails the whole
  // read, and no partial result is returned.
  std::variant<X11SelectionContents, X11SelectionReadFailure> read(Deadline deadline, const Limits& limits) {
    using Failure = X11SelectionReadFailure;
    const std::int64_t start = changeCount(deadline);
    if (start < 0) return Failure::displayUnavailable;
    X11SelectionContents contents;
    contents.changeCount = start;
    if (start == 0) return contents;
    // Later timeouts are judged against this value, and the final check compares with it.
    const std::uint64_t eventsAtStart = ownerEvents;
    const xcb_window_t readOwner = owner().value_or(XCB_NONE);
    if (knownUnresponsive(readOwner)) return Failure::timedOut;

    // Leaves room for entries that are dropped below, such as meta targets and duplicates. With
    // maximumTypes at 100 the list may take 1856 bytes, or 464 atoms, though at most 100 targets
    // are kept.
    auto listed = convert(targetsAtom, deadline, limits.maximumTypes * 4 * 4 + 64 * 4);
    if (auto* failure = std::get_if<ConversionFailure>(&listed)) {
      if (*failure == ConversionFailure::timedOut) {
        rememberUnresponsive(readOwner, eventsAtStart);
        return Failure::timedOut;
      }
      return *failure == ConversionFailure::tooLarge ? Failure::tooManyTypes : Failure::representationUnavailable;
    }
    const auto& raw = std::get<SelectionReaderConversion>(listed).data;
    // Whole atoms only: a 10-byte answer gives 2 atoms and its last 2 bytes are ignored.
    std::vector<xcb_atom_t> atoms(raw.size() / 4);
    std::memcpy(atoms.data(), raw.data(), atoms.size() * 4);

    std::vector<std::pair<xcb_atom_t, std::string>> targets;
    for (const xcb_atom_t atom : atoms) {
      if (atom == XCB_ATOM_NONE ||
          std::any_of(targets.begin(), targets.end(), [atom](const auto& seen) { return seen.first == atom; })) {
        continue;
      }
      auto name = atomName(atom);
      if (!name) return Failure::representationUnavailable;
      // Skipped before any conversion, because asking for a target such as DELETE makes the owner
      // act instead of returning data.
      if (std::find(kSelectionReaderMetaTargets.begin(), kSelectionReaderMetaTargets.end(), *name) !=
          kSelectionReaderMetaTargets.end()) {
        continue;
      }
      if (name->empty() || name->size() > limits.maximumTypeNameBytes ||
          name->find(kRepresentationSeparator) != std::string::npos) {
        return Failure::typeNameTooLarge;
      }
      targets.emplace_back(atom, std::move(*name));
      if (targets.size() > limits.maximumTypes) return Failure::tooManyTypes;
    }

    std::size_t total = 0;
    for (auto& [atom, name] : targets) {
      auto answer = convert(atom, deadline, limits.maximumRepresentationBytes);
      if (auto* failure = std::get_if<ConversionFailure>(&answer)) {
        switch (*failure) {
          case ConversionFailure::refused: return Failure::representationUnavailable;
          case ConversionFailure::tooLarge: return Failure::representationTooLarge;
          case ConversionFailure::timedOut:
            rememberUnresponsive(readOwner, eventsAtStart);
            return Failure::timedOut;
        }
      }
      auto& converted = std::get<SelectionReaderConversion>(answer);
      total += converted.data.size();
      // Checked after each target, so an oversized selection stops here without the remaining
      // targets being fetched.
      if (total > limits.maximumTotalBytes) return Failure::totalSizeExceeded;
      // The property type the owner answered with is part of the representation (TEXT may hold COMPOUND_TEXT).
      std::string typeName;
      // A type equal to the target, or none at all, leaves typeName empty, which keeps the common
      // case a bare target name.
      if (converted.type != atom && converted.type != XCB_ATOM_NONE) {
        auto named = atomName(converted.type);
        if (!named) return Failure::representationUnavailable;
        typeName = std::move(*named);
      }
      std::string key = representationName(name, typeName, converted.format);
      if (key.size() > limits.maximumTypeNameBytes || typeName.find(kRepresentationSeparator) != std::string::npos) {
        return Failure::typeNameTooLarge;
      }
      contents.representations.emplace_back(std::move(key), std::move(converted.data));
    }
    // The same count alone could hide a change, for instance when the owner gives no timestamp and
    // takes the selection again with the same window; the event counter catches that where XFixes
    // is present.
    if (changeCount(deadline) != start || ownerEvents != eventsAtStart) return Failure::changedDuringRead;
    return contents;
  }
};

X11SelectionReader::X11SelectionReader(std::string display, std::string selection) : impl_(std::make_unique<Impl>()) {
  impl_->display = std::move(display);
  impl_->selectionName = std::move(selection);
}

X11SelectionReader::~X11SelectionReader() = default;

bool X11SelectionReader::connect() { return impl_->connect(); }

std::int64_t X11SelectionReader::changeCount(Deadline deadline) { return impl_->changeCount(deadline); }

std::variant<X11SelectionContents, X11SelectionReadFailure> X11SelectionReader::read(Deadline deadline,
                                                                                   const Limits& limits) {
  if (!impl_->connect()) return X11SelectionReadFailure::displayUnavailable;
  return impl_->read(deadline, limits);
}

// Judges from what is already known and sends the owner nothing, so it does not wait on it.
// Draining first lets a late probe answer or an ownership change clear the verdict.
bool X11SelectionReader::ownerUnresponsive() {
  if (!impl_->connect()) return false;
  const auto current = impl_->owner();
  impl_->drainEvents();
  return current && impl_->knownUnresponsive(*current);
}

std::optional<std::vector<std::uint8_t>> X11SelectionReader::readTarget(const std::string& target,
                                                                       Deadline deadline,
                                                                       std::size_t maximumBytes) {
  if (!impl_->connect()) return std::nullopt;
  if (const auto current = impl_->owner(); !current || impl_->knownUnresponsive(*current)) return std::nullopt;
  const xcb_atom_t atom = impl_->intern(target);
  if (atom == XCB_ATOM_NONE) return std::nullopt;
  auto answer = impl_->convert(atom, deadline, maximumBytes);
  auto* converted = std::get_if<SelectionReaderConversion>(&answer);
  // Refusal, excess size and timeout look the same to the caller. A timeout here is not remembered
  // against the owner, unlike in read().
  if (converted == nullptr) return std::nullopt;
  return std::move(converted->data);
}

std::optional<std::uint32_t> X11SelectionReader::serverTime(Deadline deadline) {
  if (!impl_->connect()) return std::nullopt;
  Impl& self = *impl_;
  // Appending zero bytes leaves the value as it is, yet the server still reports a property change
  // carrying its current time. The selection owner is not involved.
  xcb_change_property(self.c, XCB_PROP_MODE_APPEND, self.window, self.timeProperty, XCB_ATOM_STRING, 8, 0, "");
  const xcb_window_t window = self.window;
  SelectionReaderEvent event = self.waitForEvent(
      [&](const xcb_generic_event_t& candidate) {
        if ((candidate.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(candidate);
        return notify.window == window && notify.atom == self.timeProperty;
      },
      deadline);
  if (!event) return std::nullopt;
  return reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->time;
}

// A UTF8_STRING target answered with that type in 8-bit units stays "UTF8_STRING". TEXT answered
// as COMPOUND_TEXT becomes TEXT, the separator, COMPOUND_TEXT; a format of 16 or 32 adds a third
// field.
std::string X11SelectionReader::representationName(std::string_view target, std::string_view type, std::uint8_t format) {
  std::string name(target);
  if ((type.empty() || type == target) && format == 8) return name;
  name += kRepresentationSeparator;
  // The type field is filled even when it is empty or equals the target, so that the format stays
  // in third place for the parser.
  name += type.empty() ? target : type;
  if (format != 8) {
    name += kRepresentationSeparator;
    name += std::to_string(format);
  }
  return name;
}

// Reverses representationName(). A bare name has its target as its type too, so names that never
// went through that function are accepted as well.
X11SelectionReader::Representation X11SelectionReader::parseRepresentationName(std::string_view name) {
  Representation parsed;
  const auto first = name.find(kRepresentationSeparator);
  parsed.target = std::string(name.substr(0, first));
  if (first == std::string_view::npos) {
    parsed.type = parsed.target;
    return parsed;
  }
  const std::string_view rest = name.substr(first + 1);
  const auto second = rest.find(kRepresentationSeparator);
  parsed.type = std::string(rest.substr(0, second));
  if (second != std::string_view::npos) {
    const std::string_view format = rest.substr(second + 1);
    // Anything other than 16 or 32 is read as 8.
    parsed.format = format == "16" ? 16 : format == "32" ? 32 : 8;
  }
  return parsed;
}

// The timestamp takes the bits above the 29-bit window id: time 1000 and window 0x400001 give 1000
// * 536870912 + 4194305 = 536875106305. A 32-bit time reaches bit 60 at most, so the result is not
// negative and cannot be mistaken for the -1 that changeCount() returns on failure.
std::int64_t X11SelectionReader::changeCountOf(std::uint32_t ownerWindow, std::uint32_t timestamp) {
  if (ownerWindow == XCB_NONE) return 0;
  return (static_cast<std::int64_t>(timestamp) << 29) | static_cast<std::int64_t>(ownerWindow & kSelectionReaderXidMask);
}

}  // namespace roridud
