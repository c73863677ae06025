/*
 * Turns one voice's availability into the texts, outcome code and ready flag shown for it. A
 * single switch sets all four fields, so they cannot disagree with each other.
 */
#include "speech/VoiceProfileControlPresentation.hpp"

namespace roridud {

VoiceProfileControlPresentation::VoiceProfileControlPresentation(const AppVoiceRuntime::MenuProfile& profile,
                                                                 VoiceSelectionScope selectionScope) {
  const std::string& name = profile.displayName;
  // Only session scope gets its own wording; turn and owner scope share the general one. The
  // prefix goes into queryText alone.
  const std::string prefix = selectionScope == VoiceSelectionScope::session ? "当前对话声音偏好" : "当前声音偏好";
  // Without a default branch, a value outside these three would leave the strings empty and
  // rendererReady false.
  switch (profile.availability) {
    case VoiceProfileAvailability::unavailable:
      selectionDetail = "已保存" + name + "偏好；当前声音不可用，回答将保留为文字，不会自动换声";
      queryText = prefix + "：" + name + "，当前不可用；回答会保留为文字，不会自动换声。";
      observerOutcome = "preference_saved_unavailable";
      rendererReady = false;
      break;
    case VoiceProfileAvailability::candidate:
      selectionDetail = "已保存" + name + "偏好；声音待认证，回答将保留为文字，不会自动换声";
      queryText = prefix + "：" + name + "，声音待认证；回答会保留为文字，不会自动换声。";
      observerOutcome = "preference_saved_candidate";
      rendererReady = false;
      break;
    case VoiceProfileAvailability::certified:
      selectionDetail = "声音偏好已切换为" + name + "；渲染器可用";
      queryText = prefix + "：" + name + "，已可用。";
      observerOutcome = "preference_saved_ready";
      rendererReady = true;
      break;
  }
}

}  // namespace roridud
