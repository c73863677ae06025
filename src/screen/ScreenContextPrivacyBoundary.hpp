#pragma once

#include <functional>
#include <string_view>

namespace roridud {

class ScreenContextRepository;
class ScreenContextService;

// Screen context's side of the privacy boundary: what the boundary controller's screen-context calls
// (PrivacyBoundaryServices) do to the service and the repository. Sleep, a screen lock or secure input close the
// retrieval gate, pause the service (which drops the kept items and kills a capture in flight) and clear the
// stored captures; when the boundary clears, the store is cleared again before the service resumes and the gate
// reopens, so no reference from before the boundary ever resolves again.
// Threading: main executor, as the service.
class ScreenContextPrivacyBoundary {
 public:
  enum class Standing { off, paused, active };

  ScreenContextPrivacyBoundary(ScreenContextService& service, ScreenContextRepository& repository,
                               std::function<void(std::string_view)> log);

  // Off or unavailable: off; paused; ready or capturing: active.
  [[nodiscard]] Standing standing() const;
  void closeRetrievalGate();
  void openRetrievalGate();
  void pause();
  void resume();
  // Throws the store's error when the captures could not all be deleted.
  void clearRepository();
  // Clears the store before retrieval may open again; on failure keeps the gate closed, logs and answers false.
  [[nodiscard]] bool prepareRetrievalForEnable();

 private:
  ScreenContextService& service_;
  ScreenContextRepository& repository_;
  std::function<void(std::string_view)> log_;
};

}  // namespace roridud
