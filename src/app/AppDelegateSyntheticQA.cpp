// The synthetic QA mode's launch and end. An accepted campaign becomes the program without its tray, the owner's
// store and identity, the agents and the physical dictation key: the composition is the normal one, given the
// campaign, so that the turn the campaign drives runs through the program's own features.
#include <unistd.h>

#include <chrono>
#include <exception>
#include <variant>

#include "app/AppComposition.hpp"
#include "app/AppDelegate.hpp"
#include "app/AppSyntheticQA.hpp"
#include "app/LinuxAppPorts.hpp"
#include "audio/SpeakingIndicatorController.hpp"
#include "foundation/Log.hpp"
#include "qa/LivePerformanceRecorder.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/SyntheticQACampaign.hpp"

namespace roridud {

void AppDelegate::launchSyntheticQA() {
  // The manifest names the digest of the file that really runs, which argv[0] need not name.
  auto loaded = SyntheticQACampaign::load(environment_, qa::runningExecutable(), clock_.wallNow());
  if (std::holds_alternative<SyntheticQACampaign::LoadError>(loaded)) {
    // A refused campaign never becomes a normal launch; the runner learns of it from the missing result.
    requestTermination();
    return;
  }
  syntheticQA_ = std::move(std::get<std::unique_ptr<SyntheticQACampaign>>(loaded));
  LivePerformanceRecorder::shared().configure(syntheticQA_->performanceReceiptURL);
  Log::write("签名 App 已接受 owner-only synthetic QA campaign");
  composeSyntheticQA();
}

void AppDelegate::composeSyntheticQA() {
  Preparation prepared = preparation_.get();
  config_ = std::move(prepared.config);
  // Without a configuration the composition still stands, and the turn's start fails the campaign for it.
  if (config_) {
    interfaceState_.set(AppState::idle);
  } else {
    sayConfigurationUnused(prepared.configRefusal);
  }
  try {
    buildDesktopPorts();
    AppComposition::Environment environment{
        main_, clock_, interfaceState_, config_ ? &*config_ : nullptr, {}, false,
        [indicator = speakingIndicator_.get()](float level) { indicator->submitLevel(level); }, nullptr,
        // No tray in this mode.
        {}, {}, {}, {}, {}, longDictationExport()};
    environment.syntheticQACampaign = syntheticQA_.get();
    environment.terminateSyntheticQA = [this](SyntheticQACampaign::FinishReceipt receipt, double delaySeconds) {
      terminateSyntheticQA(receipt.resultWritten, delaySeconds);
    };
    composition_ = std::make_unique<AppComposition>(std::move(environment), desktopPorts_->ports());
    composition_->launch();
    composition_->syntheticQA()->scheduleStart();
  } catch (const std::exception& error) {
    // Nothing was driven: the claimed result stays empty, which the runner reads as a run that never judged.
    Log::write(std::string("合成 QA 无法组装：") + error.what());
    std::_Exit(74);
  }
}

void AppDelegate::terminateSyntheticQA(bool resultWritten, double delaySeconds) {
  // A verdict that could not be written must not look like a run that ended in order.
  if (!resultWritten) std::_Exit(74);
  syntheticQATermination_ = clock_.scheduleAfter(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delaySeconds)), main_,
      [this] { requestTermination(); });
}

}  // namespace roridud
