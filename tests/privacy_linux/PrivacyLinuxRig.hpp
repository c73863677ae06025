/*
 * Gives a test a complete PrivacyBoundaryController driven by a manual executor and clock, with
 * the screen-lock capture block already lifted.
 */
#pragma once

#include <memory>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "platform/sim/ToggledSecureInputProbe.hpp"
#include "privacy/BoundedSessionPrivacyBridges.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "privacy/PrivacyBoundaryServices.hpp"
#include "privacy/PrivacyTestDoubles.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud::testing {

// A boundary controller whose neighbours only record what they are asked, for the adapters' end-to-end checks.
struct PrivacyLinuxRig {
  // Runs after all members are built, so boundary exists here although it is declared last.
  PrivacyLinuxRig() { boundary.setScreenLockCaptureBlocked(false); }
  ManualExecutor main;
  ManualClock clock;
  std::shared_ptr<PrivacyEffectFence> fence = std::make_shared<PrivacyEffectFence>();
  InterfaceState interfaceState{main, clock};
  ToggledSecureInputProbe noSecureInput;
  Trace servicesTrace;
  TracingServices services{servicesTrace};
  NoBoundedSessionPrivacyBridges bounded;
  // Members are built in declaration order and destroyed in reverse, so boundary must stay below
  // everything it is handed.
  PrivacyBoundaryController boundary{
      {main, clock, fence, interfaceState, noSecureInput, services, bounded, nullptr, {}, [](std::string_view) {}}};
};

}  // namespace roridud::testing
