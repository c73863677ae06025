#pragma once

#include <string>
#include <vector>

#include "base/CanonicalEquality.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

// An agent prompt prepared from a final result, shown for review before anything is dispatched.
struct PromptDraft {
  TurnReference turn;
  std::string resultID;
  std::string rawText;
  std::string compiledText;
  std::string suggestedText;
  bool authoritative = false;
  bool complete = false;
  bool requiresConfirmation = false;
  std::vector<std::string> riskFlags;
  std::string compilerVersion;
  std::string speechSummary;

  // Texts and identifiers are equal when canonically equivalent.
  friend bool operator==(const PromptDraft& a, const PromptDraft& b) {
    return a.turn == b.turn && sameText(a.resultID, b.resultID) && sameText(a.rawText, b.rawText) &&
           sameText(a.compiledText, b.compiledText) && sameText(a.suggestedText, b.suggestedText) &&
           a.authoritative == b.authoritative && a.complete == b.complete &&
           a.requiresConfirmation == b.requiresConfirmation && sameText(a.riskFlags, b.riskFlags) &&
           sameText(a.compilerVersion, b.compilerVersion) && sameText(a.speechSummary, b.speechSummary);
  }
};

}  // namespace roridud
