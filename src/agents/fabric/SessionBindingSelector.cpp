/*
 * Tests whether a session binding is the one a selector means, by visiting the selector's variant
 * with one overload per form.
 */
#include "agents/fabric/SessionBindingSelector.hpp"

#include "base/CanonicalEquality.hpp"
#include "base/Text.hpp"

namespace roridud {

namespace {

// Equal when a case-insensitive comparison finds neither text ordered before the other.
bool sameTitleIgnoringCase(const std::string& a, const std::string& b) {
  // Decomposing first lets composed and decomposed spellings fold alike: a single É and an E with
  // a combining accent both become e plus the accent.
  return text::canonicallyEqual(text::caseFolded(text::nfd(a)), text::caseFolded(text::nfd(b)));
}

struct SelectorMatch {
  // Held by reference, so the visitor must not outlive the binding.
  const SessionBinding& binding;

  bool operator()(const SessionBindingSelector::Binding& s) const { return binding.id == s.id; }
  bool operator()(const SessionBindingSelector::ProviderSessionOnDevice& s) const {
    return sameText(binding.providerID, s.providerID) && sameText(binding.providerSessionID, s.providerSessionID) &&
           sameText(binding.deviceID, s.deviceID);
  }
  bool operator()(const SessionBindingSelector::ProviderSession& s) const {
    return sameText(binding.providerID, s.providerID) && sameText(binding.providerSessionID, s.providerSessionID);
  }
  bool operator()(const SessionBindingSelector::Project& s) const {
    // A missing provider id skips this check, leaving the title to decide.
    if (s.providerID && !sameText(binding.providerID, *s.providerID)) return false;
    return sameTitleIgnoringCase(binding.projectTitle, s.title);
  }
};

}  // namespace

bool SessionBindingSelector::matches(const SessionBinding& binding) const {
  return std::visit(SelectorMatch{binding}, value);
}

}  // namespace roridud
