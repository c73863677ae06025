// Screen context in the composition: built once beside the privacy boundary, its store of captures opened with the
// owner's store, the grant remembered from the last run enabled again at the launch.

#include <unistd.h>

#include "app/AppCompositionParts.hpp"
#include "app/AppScreenContext.hpp"

namespace roridud {

AppScreenContext& AppComposition::screenContext() { return *parts_->screenContext; }

void AppComposition::Parts::buildScreenContext() {
  screenContext = std::make_unique<AppScreenContext>(AppScreenContext::Dependencies{
      env.main, env.clock, env.interfaceState, ports.windowServer, ports.screenWindowServer, ports.windowPixels,
      ports.textRecognition,
      *ports.secureInput, ScreenContextAuthorizationFile::path(AppPaths::home()), log,
      env.updateMenuScreenContext, static_cast<std::int32_t>(::getpid()), syntheticQA.get(), ports.browserPages});
  privacyServices.setScreenContext(screenContext.get());
  // Off until the launch restores a grant: nothing to capture once.
  screenContext->updateMenu();
}

// After the runtime environment, whose review the one-shot capture goes through (the store of captures was opened
// with the owner's store, before the context hub). Only the user's own program takes up the grant it remembered: a
// test's or a QA run's composition leaves the owner's file alone.
void AppComposition::Parts::openScreenContext() {
  if (promptReview) {
    screenContext->attachPromptReview(*promptReview, promptReview->coordinator(), [this] {
      secureInput->activateSecureInputPrivacyBoundary();
    });
  }
  if (env.fullProcessMode) screenContext->restoreAuthorization();
  screenContext->updateMenu();
}

}  // namespace roridud
