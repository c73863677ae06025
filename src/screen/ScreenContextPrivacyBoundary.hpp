#pragma once

#include <functional>
#include <string_view>

namespace roridud {

class ScreenContextRepository;
class ScreenContextService;

// Screen context's side of the privacy boundary: what the boundary controller's screen-context calls
// (PrivacyBoundaryServices) do to the service and the repository, and what a switch-on does before retrieval
// opens. Sleep, a screen lock or secure input close the retrieval gate, pause the service (which drops the kept
// items and kills a capture in flight) and clear the stored captures; when the boundary clears, the store is
// cleared again before the service resumes and the gate reopens, so no reference from before the boundary ever
// resolves again. The application's screen context (app/AppScreenContext) does every one of these steps here.
// Without a repository (the owner's store is not open) there is no gate to close or store to clear, and retrieval
// never opens.
// Threading: main executor, as the service.
class ScreenContextPrivacyBoundary {
 public:
  enum class Standing { off, paused, active };

  // `repository` may be absent (`attachRepository` gives it later); it must outlive this, or be detached first.
  ScreenContextPrivacyBoundary(ScreenContextService& service, ScreenContextRepository* repository,
                               std::function<void(std::string_view)> log);

  void attachRepository(ScreenContextRepository* repository) { repository_ = repository; }

  // Off or unavailable: off; paused; ready or capturing: active.
  [[nodiscard]] Standing standing() const;
  void closeRetrievalGate();
  void openRetrievalGate();
  void pause();
  void resume();
  // Throws the store's error when the captures could not all be deleted.
  void clearRepository();
  // Clears the store before retrieval may open again; on failure keeps the gate closed, logs and answers false.
  // Without a repository: false.
  [[nodiscard]] bool prepareRetrievalForEnable();

 private:
  ScreenContextService& service_;
  ScreenContextRepository* repository_;
  std::function<void(std::string_view)> log_;
};

}  // namespace roridud
