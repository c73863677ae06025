#pragma once

namespace roridud {

// Qt's own accessible interface for a scroll area indexes its children (the viewport, a scroll bar while one shows,
// the corner widget) without checking the index. An assistive tool that counted them, and asks for the last after
// the content shrank and its scroll bar hid, made Qt read past the list and the program crash on the screen
// reader's request. Every view that holds a QScrollArea calls this once before showing it (it installs only once):
// the program's scroll areas then answer such a request with no child.
void installScrollAreaAccessibility();

}  // namespace roridud
