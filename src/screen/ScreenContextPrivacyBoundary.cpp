/*
 * Maps the service's states to three standings and forwards each step of a privacy boundary to the
 * service or the repository. Each call does one step, so the order of closing, pausing, clearing
 * and reopening lies with the caller. Without a repository the gate and clear calls do nothing.
 */
#include "screen/ScreenContextPrivacyBoundary.hpp"

#include <exception>

#include "screen/ScreenContextRepository.hpp"
#include "screen/ScreenContextService.hpp"

namespace roridud {

ScreenContextPrivacyBoundary::ScreenContextPrivacyBoundary(ScreenContextService& service,
                                                           ScreenContextRepository* repository,
                                                           std::function<void(std::string_view)> log)
    : service_(service), repository_(repository), log_(std::move(log)) {}

ScreenContextPrivacyBoundary::Standing ScreenContextPrivacyBoundary::standing() const {
  switch (service_.state()) {
    case ScreenContextState::off:
    case ScreenContextState::unavailable: return Standing::off;
    case ScreenContextState::paused: return Standing::paused;
    case ScreenContextState::ready:
    case ScreenContextState::capturing: return Standing::active;
  }
  return Standing::off;
}

void ScreenContextPrivacyBoundary::closeRetrievalGate() {
  if (repository_ != nullptr) repository_->disableRetrieval();
}

void ScreenContextPrivacyBoundary::openRetrievalGate() {
  if (repository_ != nullptr) repository_->enableRetrieval();
}

void ScreenContextPrivacyBoundary::pause() { service_.pause(); }
void ScreenContextPrivacyBoundary::resume() { service_.resume(); }

void ScreenContextPrivacyBoundary::clearRepository() {
  if (repository_ != nullptr) (void)repository_->clear();
}

bool ScreenContextPrivacyBoundary::prepareRetrievalForEnable() {
  if (repository_ == nullptr) return false;
  try {
    (void)repository_->clear();
    return true;
  } catch (const std::exception&) {
    // A failed clear may leave captures in the store, so the gate is closed here whatever it was
    // before, and the caller must not open it after a false answer.
    repository_->disableRetrieval();
    if (log_) log_("Screen Context 重新开启前清理失败；保持检索关闭");
    return false;
  }
}

}  // namespace roridud
