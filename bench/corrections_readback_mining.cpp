// Correction learning after a dictation, our own time: the read-back of the field the text went into (over an
// in-process accessibility tree, so that the target application's answer time is not counted), the edited span
// found in its value between the neighbours its delivery recorded (found again where they stood, or gone, the user
// having rewritten both, so that each is looked for as far as it may be and the text's probes find the edit), the
// edit pairs mined from it and the anchored edit registered through the door into an engine whose store keeps
// nothing; for a note of about 2,000 characters and for the largest field read back (200,000 characters). Beside it the self-corrections mined from a dictation's raw and polished text. The
// spoken correction parser on utterances of ordinary length.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/Text.hpp"
#include "corrections/AXTextSpanReadbackInspector.hpp"
#include "corrections/CorrectionIntegrationController.hpp"
#include "corrections/CorrectionLearningEngine.hpp"
#include "corrections/EditPairMiner.hpp"
#include "corrections/SpanReadbackMiners.hpp"
#include "corrections/VoiceCorrectionCommandParser.hpp"
#include "delivery/AnchoredInsertionLedger.hpp"
#include "delivery/CorrectionDigest.hpp"
#include "platform/sim/SimAccessibilityBackend.hpp"

namespace {

using namespace roridud;

const OwnerID kBenchOwner("bench-owner");
const std::string kInjected = "我们用 Cuba Nettie 部署新的服务，然后观察日志再决定下一步怎么做";
const std::string kEdited = "我们用 Kubernetes 部署新的服务，然后观察日志再决定下一步怎么做";

class NoSave final : public CorrectionLearningStore {
 public:
  std::optional<CorrectionLearningSnapshot> loadCorrectionSnapshot(const OwnerID&) override { return std::nullopt; }
  void saveCorrectionSnapshot(const CorrectionLearningSnapshot&) override {}
  void saveCorrectionChange(const CorrectionLearningSnapshot&, const CorrectionSnapshotChange&) override {}
  [[nodiscard]] std::optional<std::size_t> storedPayloadBytes() const override { return std::nullopt; }
};

void BM_ReadbackMineAndRegister(benchmark::State& state) {
  const auto around = static_cast<std::size_t>(state.range(0));
  const bool neighboursGone = state.range(1) != 0;
  std::string filler;
  while (text::graphemeCount(filler) + 64 < around / 2) filler += "lorem ipsum dolor sit amet ";
  const std::size_t units = text::utf16Length(filler);
  const auto bounds = InsertedTextBounds::of(std::string_view(filler).substr(units - 16), std::string_view(filler).substr(0, 16),
                                             static_cast<std::int64_t>(units), static_cast<std::int64_t>(units));
  std::string rewritten = filler;
  if (neighboursGone) std::replace(rewritten.begin(), rewritten.end(), ' ', '_');
  const std::string value = rewritten + kEdited + rewritten;

  SimAccessibilityBackend backend;
  SimAccessibilityBackend::Node window;
  window.title = "notes.txt - Mousepad";
  backend.setNode(20, window);
  SimAccessibilityBackend::Node field;
  field.role = "AXTextArea";
  field.selectedRange = AccessibilityTextRange{0, 0};
  field.window = 20;
  field.text = text::toUtf16(value);
  backend.setNode(10, field);
  backend.setFrontmost(AccessibilityApplication{7, "/usr/bin/mousepad"}, 10);
  TargetFingerprint target;
  target.pid = 7;
  target.bundleID = "/usr/bin/mousepad";
  target.role = "AXTextArea";
  target.elementHash = 10;
  AXTextSpanReadbackInspector inspector(backend);

  CorrectionLearningEngine engine(kBenchOwner, std::make_shared<NoSave>(), [] { return Date::fromSinceReference(100); });
  AnchoredInsertionLedger ledger;
  const AnchoredInsertionReceipt receipt{
      "insertion-1", VoiceTurnID("turn-1"),
      AnchoredInsertionAnchor{"hmac-sha256:a", "hmac-sha256:w", "hmac-sha256:d", "hmac-sha256:s"},
      CorrectionDigest::privateParts({CorrectionDigest::kTextLabel, kInjected}), Date::fromSinceReference(90)};
  ledger.record(receipt, AnchoredInsertionLearningEligibility::automaticCorrection, Date::fromSinceReference(90), bounds);
  EngineCorrectionIntegrationController door(engine, ledger);

  std::size_t signal = 0;
  for (auto _ : state) {
    const auto read = inspector.readback(target);
    const auto span =
        AnchoredEditReadbackMiner::editedSpan(kInjected, read->value, ledger.bounds(receipt, Date::fromSinceReference(100)));
    if (!span) {
      state.SkipWithError("the edited span was not found");
      break;
    }
    const auto pairs = EditPairMiner::minePairs(kInjected, *span, kInjected, 3, EditedTextEnds::seams);
    if (pairs.empty()) {
      state.SkipWithError("no pair was mined");
      break;
    }
    // A repeated signal is answered from the trail, as a repeated read-back would be.
    const AnchoredEditCorrectionRequest request{.signalID = "readback-" + std::to_string(signal++ % 64),
                                                .receipt = receipt,
                                                .currentAnchor = receipt.anchor,
                                                .originalInjectedText = kInjected,
                                                .editedText = *span,
                                                .cue = pairs.front().cue,
                                                .preferredValue = pairs.front().preferredValue,
                                                .occurredAt = Date::fromSinceReference(100)};
    benchmark::DoNotOptimize(door.recordAnchoredEdit(request));
  }
}
BENCHMARK(BM_ReadbackMineAndRegister)
    ->ArgNames({"characters", "neighbours_gone"})
    ->ArgsProduct({{2'000, 200'000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_SelfCorrectionMining(benchmark::State& state) {
  const std::string raw = "我们用张三，不对，是章三部署。then we use Kafca, make that Kafka, for the queue";
  const std::string polished = "我们用章三部署。Then we use Kafka for the queue.";
  for (auto _ : state) benchmark::DoNotOptimize(InUtteranceSelfCorrectionMiner::pairs(raw, polished, 2));
}
BENCHMARK(BM_SelfCorrectionMining)->Unit(benchmark::kMicrosecond);

// One committed utterance of ordinary length through the spoken correction parser: a correction in each language
// and a dictation that is none (every pattern tried). bench/localgrammar_utterance has the 2,048-character worst
// case.
void BM_CorrectionParserTypical(benchmark::State& state) {
  static const std::string utterances[] = {
      "I said Kubernetes, not Cuba Nettie's",
      "不是张三，是章三",
      "please send the quarterly report to the finance team before the meeting on Friday afternoon",
  };
  const std::string& text = utterances[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(VoiceCorrectionCommandParser::parse(text));
}
BENCHMARK(BM_CorrectionParserTypical)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
