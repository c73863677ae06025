#include <array>
#include <string>

#include "base/Text.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/SpeechKind.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace roridud {

namespace {

// The pieces of one language's status sentence, by kind in declaration order; an empty default means none.
struct StatusSentenceTemplate {
  std::string_view lead;
  std::array<std::string_view, 7> kindPieces;
  std::array<std::string_view, 7> defaultDetails;
};

constexpr StatusSentenceTemplate simplifiedChineseStatus{
    "。项目 ",
    {" 已开始。", " 正在进行。", " 需要你回答。", " 需要精确批准。", " 已完成。", " 遇到错误。", " 已重定向，上一轮已取消。"},
    {"请求的工作正在执行。", "工作正在安全继续。", "请在会话中查看完整问题。", "批准前请核对会话和请求的操作。",
     "结果已可供查看。", "请在会话中查看安全重试信息。", ""},
};

constexpr StatusSentenceTemplate traditionalChineseStatus{
    "。專案 ",
    {" 已開始。", " 正在進行。", " 需要你回答。", " 需要精確批准。", " 已完成。", " 遇到錯誤。", " 已重新導向，上一輪已取消。"},
    {"請求的工作正在執行。", "工作正在安全繼續。", "請在會話中查看完整問題。", "批准前請核對會話和請求的操作。",
     "結果已可供查看。", "請在會話中查看安全重試資訊。", ""},
};

constexpr StatusSentenceTemplate englishStatus{
    ". Project ",
    {" started. ", " is in progress. ", " needs your answer. ", " needs exact approval. ", " is complete. ",
     " hit an error. ", " was redirected. The previous turn is cancelled."},
    {"The requested work is now running.", "Work is continuing safely.", "Review the exact question in the session.",
     "Name the session and requested action before approving.", "Results are ready for review.",
     "Review the session for safe retry details.", ""},
};

constexpr StatusSentenceTemplate japaneseStatus{
    "。プロジェクト ",
    {" を開始しました。", " は進行中です。", " から回答が必要です。", " には正確な承認が必要です。", " は完了しました。",
     " でエラーが発生しました。", " は変更され、前のターンは取り消されました。"},
    {},
};

constexpr StatusSentenceTemplate koreanStatus{
    ". ",
    {" 프로젝트가 시작되었습니다. ", " 프로젝트가 진행 중입니다. ", " 프로젝트에 답변이 필요합니다. ",
     " 프로젝트에 정확한 승인이 필요합니다. ", " 프로젝트가 완료되었습니다. ", " 프로젝트에서 오류가 발생했습니다. ",
     " 프로젝트가 변경되어 이전 턴이 취소되었습니다."},
    {},
};

const StatusSentenceTemplate* statusTemplate(std::string_view language) {
  if (language == "zh-Hans") return &simplifiedChineseStatus;
  if (language == "zh-Hant") return &traditionalChineseStatus;
  if (language == "en") return &englishStatus;
  if (language == "ja") return &japaneseStatus;
  if (language == "ko") return &koreanStatus;
  return nullptr;
}

}  // namespace

std::optional<std::string> SafeSpeechPolicy::compose(SpeechKind kind, std::string_view source,
                                                     std::string_view project, std::string_view detail,
                                                     std::optional<std::string_view> language,
                                                     const SpeechLanguagePolicy& languages) {
  if (unsafeContent(project)) return std::nullopt;
  const std::string safeProject(text::trimmed(text::graphemePrefix(normalizedUnicode(project), 48)));
  if (safeProject.empty()) return std::nullopt;
  const std::string safeSource = sanitizeField(source, 24).value_or("Roridud");

  std::string languageProbe(detail);
  languageProbe += ' ';
  languageProbe += project;
  const auto concrete = languages.concreteLanguage(languageProbe, language);
  if (!concrete) return std::nullopt;

  std::string safeDetail;
  if (auto summary = safeSummary(detail, 92)) safeDetail = sanitize(*summary, 92, *concrete);

  const StatusSentenceTemplate* sentence = statusTemplate(*concrete);
  if (!sentence) {
    if (safeDetail.empty()) return std::nullopt;
    return safeProject + ": " + safeDetail;
  }
  const auto index = static_cast<std::size_t>(kind);
  std::string out = safeSource;
  out += sentence->lead;
  out += safeProject;
  out += sentence->kindPieces[index];
  if (kind == SpeechKind::cancelled) return out;
  out += safeDetail.empty() ? sentence->defaultDetails[index] : std::string_view(safeDetail);
  return out;
}

}  // namespace roridud
