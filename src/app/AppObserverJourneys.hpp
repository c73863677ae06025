#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "app/AppPorts.hpp"
#include "base/async/TimerHandle.hpp"
#include "base/async/WeakPtr.hpp"
#include "delivery/TextDeliveryControlLane.hpp"
#include "foundation/AppProcessMode.hpp"
#include "qa/SignedAppObserverV2Driver.hpp"
#include "response/envelope/model/ResponseMode.hpp"

namespace roridud {

class AppComposition;
class AppSignedObserver;

// The observer driver's journeys that change the owner's preferences, preview a voice, show the latest result
// or write the text fixture's marker into the fixture application, each through the production path a user's
// click or dictation takes. A step whose conditions do not hold does nothing and says nothing; a preference is
// journaled before it is changed, and nothing changes when the journal cannot be written.
// Threading: main executor only; the text delivery's authorization runs on the lane's queue and reads only
// immutable copies. `composition`, `observer` and what `ports` points to must outlive this object.
class AppObserverJourneys {
 public:
  struct Dependencies {
    AppProcessMode mode = AppProcessMode::normal;
    AppComposition& composition;
    AppSignedObserver& observer;
    // The desktop's ports as the composition got them (pointers into objects that outlive this one).
    AppPorts ports;
    Clock& clock;
    Executor& main;
  };

  explicit AppObserverJourneys(Dependencies dependencies);
  ~AppObserverJourneys();
  AppObserverJourneys(const AppObserverJourneys&) = delete;
  AppObserverJourneys& operator=(const AppObserverJourneys&) = delete;

  // One journey the driver dispatched; the spoken journeys are not this object's and are left alone.
  void run(const SignedAppObserverV2DriverScheduleEntry& entry);

  // The steps, each also run on its own by `run`.
  void selectOwnerVoice();
  void previewVoice();
  void setSilentResponseMode(ResponseMode mode);
  void showLatestResult();
  void writeTextFixtureMarker(SignedAppObserverV2Journey journey);

  // The wait between the target's observation and the write, which gives a user's focus change or copy the
  // time to happen that the drift and race journeys prove refused.
  static constexpr std::chrono::milliseconds kTextWriteDelay{600};
  static constexpr double kTextDeliveryDeadlineSeconds = 1.5;

 private:
  Dependencies d_;
  // The text writes still waiting out their delay; cancelled with this object.
  std::vector<TimerHandle> textWrites_;
  WeakPtrFactory<AppObserverJourneys> weakFactory_{this};
};

}  // namespace roridud
