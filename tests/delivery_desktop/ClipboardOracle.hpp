/*
 * Acts as an independent X client that can empty the CLIPBOARD and read all the data its owner
 * offers, so a test can compare the clipboard before and after a delivery. A view asks the server
 * for the owner, asks the owner for its list of targets, then converts the data targets one after
 * another. The conversions share one property on one hidden window, so each has to be finished
 * before the next begins.
 */
#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ProcessBudget.hpp"

namespace roridud::testing {

// What any X client sees in the CLIPBOARD, read with plain xcb and none of the application's code: whether
// someone owns it, and for every data target its property type and bytes. The selection's own bookkeeping
// targets (TARGETS, TIMESTAMP, MULTIPLE, SAVE_TARGETS, DELETE) are not data and are left out.
struct ClipboardView {
  // Kept apart from the targets because an owner that does not answer for its list leaves the map
  // empty while this stays true.
  bool owned = false;
  // Sorted by name, so the order in which an owner lists its targets does not affect equality.
  std::map<std::string, std::pair<std::string, std::string>> targets;  // name -> (property type, bytes)
  friend bool operator==(const ClipboardView&, const ClipboardView&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const ClipboardView& view) {
  out << (view.owned ? "owned" : "unowned") << " {";
  for (const auto& [name, value] : view.targets) out << " " << name << ":" << value.first << "=\"" << value.second << "\"";
  return out << " }";
}

class ClipboardOracle {
 public:
  ClipboardOracle() : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The window is never mapped. It exists to be the requestor, whose property the owner fills
    // with the data.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    property_ = atom("RORIDUD_TEST_ORACLE");
    xcb_flush(c_);
  }
  // Closing the connection also makes the server destroy the window.
  ~ClipboardOracle() { xcb_disconnect(c_); }
  // A copy would share the connection and close it a second time.
  ClipboardOracle(const ClipboardOracle&) = delete;
  ClipboardOracle& operator=(const ClipboardOracle&) = delete;

  // Leaves the CLIPBOARD with no owner, as after a login.
  void disown() {
    xcb_set_selection_owner(c_, XCB_NONE, clipboard_, XCB_CURRENT_TIME);
    // The reply itself is not needed. The server handles one connection's requests in order, so
    // once it arrives the change of owner has been carried out.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

  [[nodiscard]] ClipboardView view() {
    ClipboardView view;
    auto* owner = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
    view.owned = owner != nullptr && owner->owner != XCB_NONE;
    std::free(owner);
    if (!view.owned) return view;
    const auto list = convert(targets_);
    if (!list) return view;
    const auto* atoms = reinterpret_cast<const xcb_atom_t*>(list->second.data());
    // The list is an array of 4-byte atoms: 12 bytes give three targets, and an incomplete one at
    // the end is dropped.
    for (std::size_t i = 0; i < list->second.size() / sizeof(xcb_atom_t); ++i) {
      const std::string name = nameOf(atoms[i]);
      // Skipped before converting, not just left out of the result: a DELETE request asks the
      // owner to delete the selection's content, and a TIMESTAMP depends on when the selection was
      // taken, so two views of the same data could differ.
      if (name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
          name == "DELETE") {
        continue;
      }
      const auto value = convert(atoms[i]);
      // A target that is listed but refused keeps an entry, so it does not compare equal to one
      // that is not offered.
      view.targets[name] = value ? std::make_pair(nameOf(value->first), value->second)
                                 : std::make_pair(std::string("(refused)"), std::string());
    }
    return view;
  }

 private:
  xcb_atom_t atom(const std::string& name) {
    // The 0 makes the server create a name it does not know yet, instead of answering with no
    // atom.
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                        nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
  }
  std::string nameOf(xcb_atom_t value) {
    auto* reply = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, value), nullptr);
    if (reply == nullptr) return "?";
    // The name in the reply is not NUL-terminated, so its length has to be passed.
    std::string name(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
    std::free(reply);
    return name;
  }
  // The property type and bytes the owner answers for `target`; nullopt when it refuses or does not answer.
  std::optional<std::pair<xcb_atom_t, std::string>> convert(xcb_atom_t target) {
    // Removes what an earlier conversion may have left, so that old data is not read as this
    // answer.
    xcb_delete_property(c_, window_, property_);
    xcb_convert_selection(c_, window_, clipboard_, target, property_, XCB_CURRENT_TIME);
    // Requests wait in xcb's buffer. Without the flush the owner might never be asked while this
    // side waits for its answer.
    xcb_flush(c_);
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    for (;;) {
      // Emptied before waiting on the descriptor, because events xcb has already read into memory
      // no longer make the socket readable.
      while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        // The top bit marks an event sent by another client, as a selection owner's answer is, so
        // it is masked off before comparing.
        const bool notify = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        const auto* selection = reinterpret_cast<xcb_selection_notify_event_t*>(event);
        // The target has to match, so a late answer to an earlier conversion that timed out is
        // passed over.
        const bool answered = notify && selection->target == target;
        const bool refused = answered && selection->property == XCB_NONE;
        // The selection pointer looks into this event, so all that is needed from it has been
        // worked out before the memory goes.
        std::free(event);
        if (refused) return std::nullopt;
        if (answered) return readProperty();
      }
      // Worked out anew on each turn from one deadline, so unrelated events, such as the property
      // changes this window listens for, do not lengthen the wait.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(left.count()));
    }
  }
  std::pair<xcb_atom_t, std::string> readProperty() {
    // The 1 deletes the property once it has been read. The length counts 4-byte units, so the
    // limit is 64 MiB.
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 16 * 1024 * 1024), nullptr);
    if (reply == nullptr) return {XCB_NONE, {}};
    std::pair<xcb_atom_t, std::string> value{
        reply->type, std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                                 static_cast<std::size_t>(xcb_get_property_value_length(reply)))};
    std::free(reply);
    return value;
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE;
  xcb_atom_t targets_ = XCB_ATOM_NONE;
  xcb_atom_t property_ = XCB_ATOM_NONE;
};

}  // namespace roridud::testing
