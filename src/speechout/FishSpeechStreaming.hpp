#pragma once

#include "speech/tts/FishAudioStreamer.hpp"
#include "speechout/SpeechOutputPorts.hpp"

namespace roridud {

// The coordinator's renderer over the text-to-speech client: a specification becomes the client's request only
// through its render descriptor, which re-proves the bound voice; one that cannot completes at once, unsuccessful.
// Threading: as the client, main executor only.
class FishSpeechStreaming final : public SpeechStreaming {
 public:
  explicit FishSpeechStreaming(FishAudioStreamer& streamer) : streamer_(streamer) {}

  void startSpeech(const SpeechRenderSpec& spec, OnPCM onPCM, Completion completion) override;
  void cancel() override { streamer_.cancel(); }

 private:
  FishAudioStreamer& streamer_;
};

}  // namespace roridud
