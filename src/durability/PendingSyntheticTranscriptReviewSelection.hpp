#pragma once

#include "agentloop/model/AgentLoopTranscriptSource.hpp"
#include "gateway/VoiceTurnResultIdentity.hpp"

namespace roridud {

class SyntheticQATranscriptReviewHooks;

// The reading a synthetic QA campaign will choose once the review panel is visible.
struct PendingSyntheticTranscriptReviewSelection {
  const SyntheticQATranscriptReviewHooks* campaignObject = nullptr;  // identity only, never dereferenced
  VoiceTurnResultIdentity resultIdentity;
  AgentLoopTranscriptSource source = AgentLoopTranscriptSource::streaming;
};

}  // namespace roridud
