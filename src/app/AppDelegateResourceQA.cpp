// The bounded-session resource QA mode's launch: after the single-instance lease, the campaign is loaded and
// started and nothing else is built (no tray, store, audio engine, gateway or speech).

#include <unistd.h>

#include "app/AppDelegate.hpp"
#include "qa/BoundedSessionResourceQACampaign.hpp"
#include "qa/QACampaignFiles.hpp"

namespace roridud {

void AppDelegate::launchBoundedSessionResourceQA() {
  BoundedSessionResourceQACampaign::Host host{clock_, main_, [this] { requestTermination(); },
                                              static_cast<std::int32_t>(::getpid())};
  // The manifest names the digest of the file that really runs, which argv[0] need not name.
  auto loaded = BoundedSessionResourceQACampaign::load(environment_, qa::runningExecutable(), clock_.wallNow(),
                                                       std::move(host));
  if (std::holds_alternative<BoundedSessionResourceQACampaign::LoadError>(loaded)) {
    // A refused campaign never becomes a normal launch, and says nothing: the runner sees no status file.
    requestTermination();
    return;
  }
  boundedSessionResourceQA_ = std::move(std::get<std::unique_ptr<BoundedSessionResourceQACampaign>>(loaded));
  boundedSessionResourceQA_->start();
}

}  // namespace roridud
