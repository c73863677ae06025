/*
 * Arms an optional performance export at launch and, at termination, writes one JSON document that
 * ties the run's samples to the binary that produced them. arm reads the directory from the
 * environment, checks the release binding in it against the digest of the running executable, and
 * returns a state object that holds an export or none. finish takes that export out under the
 * lock, reads and counts the samples, then writes the provenance with their digest and the time
 * window. The static checks report failure as an empty optional, which arm turns into a log line
 * and a disarmed state.
 */
#include "qa/LivePerformanceQAExport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "base/Bytes.hpp"
#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/UniqueDescriptor.hpp"
#include "qa/LivePerformanceRecorder.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QAFormat.hpp"
#include "qa/QAWrittenOnceFile.hpp"

namespace roridud {

namespace fs = std::filesystem;

namespace {


// Upper bound handed to the write-once file in finish; a new or longer field in provenanceDocument
// has to fit within it.
constexpr std::int64_t kMaximumProvenanceBytes = 4096;

}  // namespace

std::optional<fs::path> LivePerformanceQAExport::resolvedDirectoryURL(std::string_view path, const fs::path& home) {
  if (!path.starts_with('/')) return std::nullopt;
  return qa::resolvedDirectoryInHome(fs::path(path), home);
}

bool LivePerformanceQAExport::isLowercaseSHA256(std::string_view text) { return qa::isDigestHex(text); }

// Every failure ends as an empty result: an unreadable or oversized file, malformed JSON, a
// missing key or a wrong type. The first of the pair is the app binary digest, which arm compares
// with the running image; the second is carried unchanged into the provenance.
std::optional<std::pair<std::string, std::string>> LivePerformanceQAExport::releaseBinding(const fs::path& file) {
  try {
    const json::Value binding = json::parse(SecureLocalFile::read(file, kMaximumBindingBytes));
    if (!binding.is_object()) return std::nullopt;
    // Yields a pointer into the parsed document, or null for an absent key, so each check below
    // must test for null before it dereferences.
    const auto member = [&binding](const char* key) -> const json::Value* {
      const auto found = binding.find(key);
      return found == binding.end() ? nullptr : &*found;
    };
    const json::Value* version = member("schema_version");
    const json::Value* contentFree = member("content_free");
    const json::Value* app = member("app_binary_sha256");
    const json::Value* release = member("release_binding_sha256");
    if (version == nullptr || !version->is_number() || *version != 2) return std::nullopt;
    if (contentFree == nullptr || !contentFree->is_boolean() || !contentFree->get<bool>()) return std::nullopt;
    if (app == nullptr || !app->is_string() || !isLowercaseSHA256(app->get_ref<const std::string&>())) {
      return std::nullopt;
    }
    if (release == nullptr || !release->is_string() || !isLowercaseSHA256(release->get_ref<const std::string&>())) {
      return std::nullopt;
    }
    return std::pair{app->get<std::string>(), release->get<std::string>()};
  } catch (...) {
    return std::nullopt;
  }
}

// O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file test then
// rejects it.
std::optional<std::string> LivePerformanceQAExport::runningImageDigest(const fs::path& executable) {
  // /proc/self/exe is a link the kernel keeps to the very file that runs: its target is judged, through the
  // descriptor, and that same file is digested.
  const UniqueDescriptor file(::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return std::nullopt;
  struct stat status{};
  // The size limits are inclusive at the top: 536,870,912 bytes passes, one more fails, and so
  // does an empty file. The owner test means a binary installed under another user, such as root,
  // leaves the export off for an ordinary user.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      status.st_size <= 0 || status.st_size > kMaximumImageBytes) {
    return std::nullopt;
  }
  return qa::executableDigest(executable);
}

json::Value LivePerformanceQAExport::provenanceDocument(std::int64_t processID,
                                                        std::uint64_t startedMonotonicNanoseconds,
                                                        std::uint64_t endedMonotonicNanoseconds,
                                                        const std::string& samplesSHA256) const {
  return json::Value{
      {"app_binary_sha256", appBinarySHA256},
      {"content_free", true},
      {"ended_monotonic_ns", endedMonotonicNanoseconds},
      {"evidence_tier", "live_signed_app_observed"},
      {"input_surface", "physical_microphone"},
      {"process_id", processID},
      {"process_mode", "normal"},
      {"producer", "signed_roridud_production_process"},
      {"release_binding_sha256", releaseBindingSHA256},
      {"samples_sha256", samplesSHA256},
      {"schema_version", 2},
      {"started_monotonic_ns", startedMonotonicNanoseconds},
  };
}

std::unique_ptr<LivePerformanceQAExportState> LivePerformanceQAExportState::arm(const ProcessEnvironment& environment,
                                                                                const fs::path& home,
                                                                                const fs::path& executable,
                                                                                const LogSink& log) {
  // Each exit of arm goes through here, so the caller gets a state object even when the export is
  // off. The clock is read at this point, so in an armed run the sampling window opens after the
  // executable has been digested.
  const auto made = [](std::optional<LivePerformanceQAExport> armed) {
    return std::make_unique<LivePerformanceQAExportState>(std::move(armed), LivePerformanceRecorder::nowNanoseconds());
  };
  const auto variable = environment.find(std::string(LivePerformanceQAExport::kVariable));
  if (variable == environment.end() || variable->second.empty()) return made(std::nullopt);

  auto directory = LivePerformanceQAExport::resolvedDirectoryURL(variable->second, home);
  // Beyond where it lies, the directory must be the user's alone: the samples and the provenance are evidence,
  // and a folder others may write to lets them be replaced between the run and the runner.
  if (directory && !qa::isOwnerOnlyDirectory(*directory)) directory.reset();
  if (!directory) {
    log("实播性能 QA 导出目录不合法，已保持关闭");
    return made(std::nullopt);
  }
  const auto binding = LivePerformanceQAExport::releaseBinding(*directory / LivePerformanceQAExport::kBindingName);
  if (!binding) {
    log("实播性能 QA 导出缺少可信 release binding，已保持关闭");
    return made(std::nullopt);
  }
  const auto digest = LivePerformanceQAExport::runningImageDigest(executable);
  // The emptiness test must come first, since a missing digest cannot be dereferenced.
  if (!digest || *digest != binding->first) {
    log("实播性能 QA 导出：本进程不是已准备的发布二进制，已保持关闭");
    return made(std::nullopt);
  }
  log("实播性能 QA 导出已在启动时武装（owner-only，仅本次会话）");
  // Positional initialisation: the order must follow the struct's fields. The last two are both
  // strings, so swapping them would still compile and would exchange the two digests in the
  // provenance.
  return made(LivePerformanceQAExport{*directory, *directory / LivePerformanceRecorder::kFileName,
                                      *directory / LivePerformanceQAExport::kProvenanceName, binding->first,
                                      binding->second});
}

LivePerformanceQAExportState::LivePerformanceQAExportState(std::optional<LivePerformanceQAExport> armed,
                                                           std::uint64_t startedMonotonicNanoseconds)
    : export_(std::move(armed)), started_(startedMonotonicNanoseconds) {}

// Hands out a copy made under the lock, so a later finish cannot invalidate the path a caller
// already holds.
std::optional<fs::path> LivePerformanceQAExportState::samplesURL() const {
  std::lock_guard lock(mutex_);
  if (!export_) return std::nullopt;
  return export_->samplesURL;
}

bool LivePerformanceQAExportState::finish(std::int64_t processID, std::uint64_t now, const LogSink& log) {
  std::optional<LivePerformanceQAExport> taken;
  {
    std::lock_guard lock(mutex_);
    // Taking the export out, not merely reading it, is what limits finish to one attempt. A
    // failure further down does not put it back: later calls return false without logging, and
    // samplesURL yields none. The file work then runs without the lock.
    taken = std::exchange(export_, std::nullopt);
  }
  if (!taken) return false;
  // Strict comparison, so a window of zero length is refused as well as one that runs backwards.
  if (!(started_ < now)) {
    log("实播性能 QA 导出：采样窗口无效，未写入 provenance");
    return false;
  }
  Bytes samples;
  try {
    samples = SecureLocalFile::read(taken->samplesURL, LivePerformanceQAExport::kMaximumSamplesBytes);
  } catch (...) {
    log("实播性能 QA 导出：没有可读的实播样本，未写入 provenance");
    return false;
  }
  std::size_t pieces = 0;
  // Counts non-empty lines. Blank lines add nothing, and a last line without a newline still
  // counts: "h\na\n\nb" gives 3. When no newline is left, start becomes size + 1, which ends the
  // loop.
  for (std::size_t start = 0; start < samples.size();) {
    std::size_t end = start;
    while (end < samples.size() && samples[end] != '\n') ++end;
    if (end > start) ++pieces;
    start = end + 1;
  }
  // One line is taken to be the heading, so at least two are needed for one sample; the 3 lines
  // above would be logged as 2 samples.
  if (pieces < 2) {
    log("实播性能 QA 导出：本次会话没有实播样本，未写入 provenance");
    return false;
  }
  std::string document;
  try {
    // The digest covers the same bytes that were counted above, not a second read of the file, so
    // count and digest cannot disagree.
    document = qa::writeSortedPlainSlashes(taken->provenanceDocument(processID, started_, now, qa::digestHex(samples)));
  } catch (...) {
    log("实播性能 QA 导出失败：provenance 无法序列化");
    return false;
  }
  // Never replaced, and whole or absent: a document already there (a second run into the same directory, or a file put
  // there by someone else) is not overwritten, and no link is followed to write it elsewhere.
  try {
    qa::WrittenOnceFile::claim(taken->provenanceURL)->writeOnce(asBytes(document), kMaximumProvenanceBytes);
  } catch (...) {
    log("实播性能 QA 导出失败：无法写入 owner-only provenance");
    return false;
  }
  log("实播性能 QA provenance 已写入（" + std::to_string(pieces - 1) + " 条实播样本，本进程不再导出）");
  return true;
}

}  // namespace roridud
