/*
 * Builds the sentences that tell the user how to deal with an agent's approval request, in five
 * languages. Each sentence method picks its text from a constant table by language tag, and the
 * voice approval sentence also appends the challenge code spelled out character by character. The
 * methods keep no state and return strings of their own. The status line stands apart: it takes no
 * language and shows the code unspelled.
 */
#include "agentvoice/ApprovalGuidance.hpp"

#include <array>

namespace roridud {
namespace {

// One sentence in each of the five languages, in this order.
struct Sentences {
  // The tables below fill these by position. All five have the same type, so swapped strings would
  // still compile and the user would get the wrong language.
  std::string_view simplifiedChinese;
  std::string_view traditionalChinese;
  std::string_view english;
  std::string_view japanese;
  std::string_view korean;
};

// Tags must match exactly: "zh" or "ja-JP" falls through to English, like any unknown tag. The
// returned view points at a string literal and stays valid.
std::string_view in(const Sentences& sentences, std::string_view language) {
  if (language == "zh-Hans") return sentences.simplifiedChinese;
  if (language == "zh-Hant") return sentences.traditionalChinese;
  if (language == "ja") return sentences.japanese;
  if (language == "ko") return sentences.korean;
  return sentences.english;
}

// `digits` is indexed by the digit's value, so the words must run from zero to nine. The separator
// goes between characters, and `voiceApprovalSentence` also reads it to choose the closing
// punctuation.
struct Spelling {
  std::array<std::string_view, 10> digits;
  std::string_view separator;
};

constexpr Spelling chineseSpelling{{"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"}, "、"};
constexpr Spelling englishSpelling{{"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"},
                                   ", "};
constexpr Spelling japaneseSpelling{{"ゼロ", "イチ", "ニ", "サン", "ヨン", "ゴ", "ロク", "ナナ", "ハチ", "キュウ"}, "、"};
constexpr Spelling koreanSpelling{{"영", "일", "이", "삼", "사", "오", "육", "칠", "팔", "구"}, ", "};

// Must fall back the same way as `in`, or a sentence in one language would carry a code spelled in
// another. Both Chinese scripts share one spelling, as their digits are written alike.
const Spelling& spellingOf(std::string_view language) {
  if (language == "zh-Hans" || language == "zh-Hant") return chineseSpelling;
  if (language == "ja") return japaneseSpelling;
  if (language == "ko") return koreanSpelling;
  return englishSpelling;
}

// Each text ends in a colon because the spelled code follows directly. English and Korean add a
// space after it; the full-width colon of the others needs none.
constexpr Sentences voiceApprovalLead{
    "要用语音批准，请按住说话键说 approve challenge，再逐个念出代码：",
    "要用語音批准，請按住說話鍵說 approve challenge，再逐個念出代碼：",
    "To approve by voice, hold the key and say approve challenge, then the code: ",
    "音声で承認するには、キーを押したまま approve challenge と言い、続けてコードを読んでください：",
    "음성으로 승인하려면 키를 누른 채 approve challenge 라고 말한 뒤 코드를 읽어 주세요: ",
};

// Despite the name, the text says that the island cannot approve the request either; all it offers
// there is stopping the run.
constexpr Sentences islandOnly{
    "这项请求无法用语音或在浮岛上批准，例如用分号串起的多条命令。可以在浮岛上停止这个任务，再让 Agent 一次只运行一条命令。",
    "這項請求無法用語音或在浮島上批准，例如用分號串起的多條命令。可以在浮島上停止這個任務，再讓 Agent 一次只執行一條命令。",
    "This request can't be approved by voice or on the island, for example several commands chained together. You "
    "can stop the run on the island and ask the agent to run one command at a time.",
    "このリクエストは音声でもアイランドでも承認できません（セミコロンでつないだ複数のコマンドなど）。アイランドで実行を止め、"
    "コマンドを一つずつ実行するようエージェントに頼んでください。",
    "이 요청은 음성이나 아일랜드에서 승인할 수 없습니다(세미콜론으로 이은 여러 명령 등). 아일랜드에서 실행을 멈추고 "
    "에이전트에게 명령을 하나씩 실행하도록 요청하세요.",
};

// Promises that nothing was approved and nothing reached the agent, so it fits only where the
// caller has done neither.
constexpr Sentences unmatchedChallenge{
    "没有等待中的审批对应这个代码，所以什么也没有批准，也没有发给 Agent。请对照状态菜单里的代码再说一次。",
    "沒有等待中的審批對應這個代碼，所以什麼也沒有批准，也沒有發給 Agent。請對照狀態選單裡的代碼再說一次。",
    "No waiting approval has that code, so nothing was approved or sent to the agent. Check the code in the status "
    "menu and say it again.",
    "そのコードの承認待ちはないため、何も承認せず、エージェントにも送っていません。ステータスメニューのコードを確認して、"
    "もう一度言ってください。",
    "그 코드로 기다리는 승인이 없어 아무것도 승인하거나 에이전트에 보내지 않았습니다. 상태 메뉴의 코드를 확인하고 다시 말해 "
    "주세요.",
};

// The earlier approval can still be given by voice, so this offers both ways out: saying its code
// or stopping the run.
constexpr Sentences heldBehindVoiceApproval{
    "这个会话还在等上一个任务的批准，新任务排在它后面。说 approve challenge 加代码来批准，或者在浮岛上停止上一个任务。",
    "這個會話還在等上一個任務的批准，新任務排在它後面。說 approve challenge 加代碼來批准，或者在浮島上停止上一個任務。",
    "This session is still waiting for approval of the previous task, so the new task waits behind it. Approve it "
    "by saying approve challenge and its code, or stop the previous run on the island.",
    "このセッションは前のタスクの承認を待っているため、新しいタスクはその後ろで待っています。approve challenge "
    "とコードを言って承認するか、アイランドで前の実行を止めてください。",
    "이 세션은 이전 작업의 승인을 기다리고 있어 새 작업이 그 뒤에서 기다립니다. approve challenge 와 코드를 말해 "
    "승인하거나 아일랜드에서 이전 실행을 멈추세요.",
};

// Here no approval can release the queue, so stopping the earlier run is the only way out it
// names.
constexpr Sentences heldBehindIslandOnlyApproval{
    "这个会话还在等上一个任务的批准，而这个批准无法用语音或在浮岛上给出，新任务会一直排队。请在浮岛上停止上一个任务。",
    "這個會話還在等上一個任務的批准，而這個批准無法用語音或在浮島上給出，新任務會一直排隊。請在浮島上停止上一個任務。",
    "This session is still waiting for an approval that can't be given by voice or on the island, so the new task "
    "stays queued. Stop the previous run on the island.",
    "このセッションは音声でもアイランドでも出せない承認を待っているため、新しいタスクは待ち続けます。アイランドで前の実行を"
    "止めてください。",
    "이 세션은 음성이나 아일랜드에서 줄 수 없는 승인을 기다리고 있어 새 작업이 계속 대기합니다. 아일랜드에서 이전 실행을 "
    "멈추세요.",
};

}  // namespace

// "3fA" becomes "three, F, A" in English and "三、F、A" in Chinese. A token without any hex digit
// gives an empty string.
std::string ApprovalGuidance::spelledCode(std::string_view token, std::string_view language) {
  const Spelling& spelling = spellingOf(language);
  std::string out;
  for (const char c : token) {
    std::string piece;
    if (c >= '0' && c <= '9') {
      piece = spelling.digits[static_cast<std::size_t>(c - '0')];
    } else if (c >= 'a' && c <= 'f') {
      // Lower case is raised, so a code reads the same however its letters were written.
      piece = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'F') {
      piece = c;
    } else {
      continue;  // a challenge holds nothing else; anything else is not read
    }
    // Tests the output rather than the position, so a skipped leading character leaves no stray
    // separator: "-1a" gives "one, A".
    if (!out.empty()) out += spelling.separator;
    out += piece;
  }
  return out;
}

std::string ApprovalGuidance::voiceApprovalSentence(std::string_view token, std::string_view language) {
  // The ", " separator marks English and Korean, which close with "."; Chinese and Japanese close
  // with "。". Changing a separator in a spelling table therefore changes the full stop too.
  const bool western = spellingOf(language).separator == ", ";
  return std::string(in(voiceApprovalLead, language)) + spelledCode(token, language) + (western ? "." : "。");
}

std::string ApprovalGuidance::islandOnlySentence(std::string_view language) {
  return std::string(in(islandOnly, language));
}

std::string ApprovalGuidance::unmatchedChallengeSentence(std::string_view language) {
  return std::string(in(unmatchedChallenge, language));
}

// `byVoice` concerns the earlier approval that blocks the session, not the new task waiting behind
// it.
std::string ApprovalGuidance::heldBehindApprovalSentence(std::string_view language, bool byVoice) {
  return std::string(in(byVoice ? heldBehindVoiceApproval : heldBehindIslandOnlyApproval, language));
}

// A null token means that no voice challenge exists, and the line then points to stopping the
// task. Otherwise the token appears exactly as passed: "3fA" stays "3fA".
std::string ApprovalGuidance::statusLine(std::string_view command, const std::string* challengeToken) {
  std::string line = "审批：" + std::string(command);
  if (challengeToken != nullptr) {
    line += " · 说 approve challenge " + *challengeToken;
  } else {
    line += " · 无法语音或在浮岛批准；可在浮岛停止该任务";
  }
  return line;
}

}  // namespace roridud
