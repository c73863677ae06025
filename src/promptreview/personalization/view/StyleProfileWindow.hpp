#pragma once

#include <cstddef>

#include "promptreview/personalization/StyleProfileJournal.hpp"

namespace roridud {

// The status menu's style-profile window: a modal message box with the profile (or the note that there is none)
// and its buttons in the given order, Close first. Closing it any other way counts as Close. Each button's object
// name and accessible name is its label.
// Threading: the Qt main thread.
class StyleProfileWindow final : public StyleProfilePresenting {
 public:
  std::size_t runModal(const StyleProfileAlert& alert) override;
};

}  // namespace roridud
