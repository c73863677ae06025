#include "qa/LongDictationQAResultExport.hpp"

#include <utility>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Text.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QAFormat.hpp"
#include "qa/QAWrittenOnceFile.hpp"

namespace roridud {

namespace fs = std::filesystem;

namespace {

// Two long transcripts and their frame: a 30-minute dictation is tens of kilobytes.
constexpr std::int64_t kMaximumDocumentBytes = 4 * 1024 * 1024;


}  // namespace

std::optional<fs::path> LongDictationQAResultExport::resolvedOutputURL(std::string_view path, const fs::path& home) {
  if (!path.starts_with('/')) return std::nullopt;
  // The name is the text after the last "/": "dir/." and "dir/.." are refused as names, not walked.
  const std::size_t slash = path.rfind('/');
  const std::string name(path.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const fs::path parent(slash == 0 ? std::string("/") : std::string(path.substr(0, slash)));
  const auto resolvedParent = qa::resolvedDirectoryInHome(parent, home);
  if (!resolvedParent) return std::nullopt;
  return *resolvedParent / name;
}

std::unique_ptr<LongDictationQAResultExportState> LongDictationQAResultExportState::arm(
    const ProcessEnvironment& environment, const fs::path& home, const LogSink& log) {
  const auto variable = environment.find(std::string(LongDictationQAResultExport::kVariable));
  if (variable == environment.end() || variable->second.empty()) {
    return std::make_unique<LongDictationQAResultExportState>(std::nullopt);
  }
  auto output = LongDictationQAResultExport::resolvedOutputURL(variable->second, home);
  // The words land in this folder in the clear: one that others may read or write to is refused as it is,
  // never made owner-only behind the user's back.
  if (output && !qa::isOwnerOnlyDirectory(output->parent_path())) output.reset();
  if (!output) {
    log("长听写 QA 导出路径不合法，已保持关闭");
    return std::make_unique<LongDictationQAResultExportState>(std::nullopt);
  }
  log("长听写 QA 结果导出已在启动时武装（单次，owner-only）");
  return std::make_unique<LongDictationQAResultExportState>(LongDictationQAResultExport{*output, home});
}

bool LongDictationQAResultExportState::armed() const {
  std::lock_guard lock(mutex_);
  return export_.has_value();
}

bool LongDictationQAResultExportState::exportAssembly(const TurnFinalResult& merged, std::size_t checkpointCount,
                                                      Date now, const LogSink& log) {
  std::optional<LongDictationQAResultExport> taken;
  {
    std::lock_guard lock(mutex_);
    if (!export_ || checkpointCount == 0 || merged.finalText.empty()) return false;
    taken = std::exchange(export_, std::nullopt);
  }
  std::string document;
  try {
    json::Value flags = json::Value::array();
    for (const auto& flag : merged.riskFlags) flags.push_back(flag);
    document = qa::writeSortedPlainSlashes(json::Value{
        {"schema", "roridud.longform-qa-result-export.v1"},
        {"exported_at", qa::formatInternetDateTime(now, qa::FractionalSeconds::refused)},
        {"raw_text", merged.rawText},
        {"final_text", merged.finalText},
        {"degraded", merged.degraded},
        {"requires_confirmation", merged.requiresConfirmation},
        {"risk_flags", std::move(flags)},
        {"checkpoint_count", checkpointCount},
        {"final_characters", text::graphemeCount(merged.finalText)},
    });
  } catch (...) {
    log("长听写 QA 结果导出失败：文档无法序列化");
    return false;
  }
  // Never replaced: whatever sits under the name (an older result, a link planted since the start) is left
  // alone, and the folder is checked again to be the user's alone. The document appears whole or not at all.
  try {
    qa::WrittenOnceFile::claim(taken->outputURL)->writeOnce(asBytes(document), kMaximumDocumentBytes);
  } catch (...) {
    log("长听写 QA 结果导出失败：无法写入 owner-only 文件");
    return false;
  }
  log("长听写 QA 结果已导出（单次已用尽，本进程不再导出）");
  return true;
}

}  // namespace roridud
