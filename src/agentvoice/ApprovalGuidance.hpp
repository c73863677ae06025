#pragma once

#include <string>
#include <string_view>

namespace roridud {

// What the program says and shows a user about an agent's waiting approval, in the language of the task (the
// five status sentence languages; any other gets English): how to approve it by voice, that a spoken code names
// no waiting approval, and why a new task waits behind one. Pure.
struct ApprovalGuidance {
  // The challenge code spelled one character at a time: digits as that language's words, the letters a to f as
  // capitals, so that a speech engine never reads the code as a word or a number.
  [[nodiscard]] static std::string spelledCode(std::string_view token, std::string_view language);
  // The sentence after an approval's announcement that asks for the spoken challenge and spells its code.
  [[nodiscard]] static std::string voiceApprovalSentence(std::string_view token, std::string_view language);
  // The sentence for an approval that neither voice nor the island can give (a chained command, say).
  [[nodiscard]] static std::string islandOnlySentence(std::string_view language);
  // Said when a whole "approve challenge …" names no waiting approval: nothing was approved or sent.
  [[nodiscard]] static std::string unmatchedChallengeSentence(std::string_view language);
  // Said when a new task of a session waits behind that session's approval; `byVoice` when it can be given by
  // voice, else only stopping the waiting run frees the session.
  [[nodiscard]] static std::string heldBehindApprovalSentence(std::string_view language, bool byVoice);

  // The status line of a waiting approval: the command to approve and, when it may be approved by voice, the
  // exact phrase to say.
  [[nodiscard]] static std::string statusLine(std::string_view command, const std::string* challengeToken);
};

}  // namespace roridud
