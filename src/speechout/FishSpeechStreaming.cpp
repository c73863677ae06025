/*
 * Turns a specification into a render descriptor, passes its fields to the text-to-speech client
 * and reduces the client's result to one success flag.
 */
#include "speechout/FishSpeechStreaming.hpp"

#include <optional>
#include <utility>

#include "speech/model/FishRenderRequestDescriptor.hpp"

namespace roridud {

void FishSpeechStreaming::startSpeech(const SpeechRenderSpec& spec, OnPCM onPCM, Completion completion) {
  std::optional<FishRenderRequestDescriptor> descriptor;
  try {
    descriptor.emplace(spec);
  } catch (...) {
    // Completes before this returns; the client is not called, so a render under way goes on.
    completion(false);
    return;
  }
  streamer_.startSpeech(descriptor->text, descriptor->providerModel, descriptor->providerReferenceID,
                        static_cast<int>(descriptor->sampleRate), std::move(onPCM),
                        [completion = std::move(completion)](const FishAudioStreamResult& result) {
                          completion(result.succeeded());
                        });
}

}  // namespace roridud
