#include "audio/DynamicInputConverter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace roridud {

namespace {

// Reads sample `index` of one plane as a float in [-1, 1).
float inputConverterSampleAt(const std::uint8_t* plane, std::size_t index, AudioSampleFormat format) noexcept {
  if (format == AudioSampleFormat::int16) {
    std::int16_t value = 0;
    std::memcpy(&value, plane + index * 2, 2);
    return static_cast<float>(value) / 32768.0F;
  }
  float value = 0;
  std::memcpy(&value, plane + index * 4, 4);
  return value;
}

// Stereo, the common microphone layout, gets a loop with a fixed channel count that the compiler unrolls.
template <AudioSampleFormat Format>
void inputConverterMixInterleaved(const std::uint8_t* samples, std::uint32_t channels, std::size_t frames,
                                  float scale, float* mono) noexcept {
  if (channels == 2) {
    for (std::size_t frame = 0; frame < frames; ++frame) {
      const float sum = 0.0F + inputConverterSampleAt(samples, frame * 2, Format);
      mono[frame] = (sum + inputConverterSampleAt(samples, frame * 2 + 1, Format)) * scale;
    }
    return;
  }
  for (std::size_t frame = 0; frame < frames; ++frame) {
    float sum = 0;
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
      sum += inputConverterSampleAt(samples, frame * channels + channel, Format);
    }
    mono[frame] = sum * scale;
  }
}

// Adds one plane into `mono`, which holds the sum of the planes before it, so the sum runs in channel order as
// in the interleaved case.
template <AudioSampleFormat Format>
void inputConverterAddPlane(const std::uint8_t* samples, std::size_t frames, float* mono) noexcept {
  for (std::size_t frame = 0; frame < frames; ++frame) mono[frame] += inputConverterSampleAt(samples, frame, Format);
}

}  // namespace

// The resampler of one input format with its reused buffers.
struct DynamicInputConverter::Stream {
  soxr_t resampler = nullptr;
  AudioStreamFormat source;
  std::vector<float> mono;
  std::vector<std::int16_t> output;

  ~Stream() {
    if (resampler != nullptr) soxr_delete(resampler);
  }
};

std::shared_ptr<DynamicInputConverter> DynamicInputConverter::make(Executor& buildQueue) {
  return std::shared_ptr<DynamicInputConverter>(new DynamicInputConverter(buildQueue));
}

DynamicInputConverter::DynamicInputConverter(Executor& buildQueue) : buildQueue_(buildQueue) {}

DynamicInputConverter::~DynamicInputConverter() = default;

std::optional<std::uint32_t> DynamicInputConverter::outputCapacity(const AudioPCMBuffer& buffer) noexcept {
  const double rate = buffer.format().sampleRate;
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  const double capacity = std::ceil(kOutputSampleRate / rate * static_cast<double>(buffer.frameLength())) + 32;
  if (!std::isfinite(capacity) || capacity <= 0 ||
      capacity > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(capacity);
}

DynamicInputConverter::Built DynamicInputConverter::build(const AudioStreamFormat& source,
                                                          std::uint32_t outputCapacity) {
  Built built;
  try {
    // No dither: the same input always gives the same bytes, which the capture path's fixtures rely on.
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    soxr_error_t error = nullptr;
    soxr_t resampler = soxr_create(source.sampleRate, kOutputSampleRate, 1, &error, &io, nullptr, nullptr);
    if (error != nullptr || resampler == nullptr) {
      if (resampler != nullptr) soxr_delete(resampler);
      built.error = error != nullptr ? error : "resampler_unavailable";
      return built;
    }
    auto stream = std::make_unique<Stream>();
    stream->resampler = resampler;
    stream->source = source;
    stream->output.resize(outputCapacity);
    built.stream = std::move(stream);
  } catch (const std::exception& exception) {
    built.stream.reset();
    built.error = exception.what();
  }
  return built;
}

bool DynamicInputConverter::prepare(const AudioPCMBuffer& buffer) {
  const auto fingerprint = AudioFormatFingerprint::of(buffer.format());
  const auto capacity = outputCapacity(buffer);
  if (!fingerprint || !capacity) return false;
  {
    std::lock_guard lock(mutex_);
    if (readyFingerprint_ == fingerprint && stream_ && stream_->output.size() >= *capacity) return true;
  }
  Built built = build(buffer.format(), *capacity);
  if (!built.stream) return false;
  std::lock_guard lock(mutex_);
  pendingFingerprint_.reset();
  ++buildToken_;
  pendingDrops_ = 0;
  readyFingerprint_ = fingerprint;
  stream_ = std::move(built.stream);
  rejectedFingerprint_.reset();
  failureSignalled_ = false;
  return true;
}

DynamicInputConverter::Result DynamicInputConverter::convert(const AudioPCMBuffer& buffer) {
  const auto fingerprint = AudioFormatFingerprint::of(buffer.format());
  const auto capacity = outputCapacity(buffer);
  std::unique_lock lock(mutex_);
  if (!fingerprint || !capacity) {
    if (failureSignalled_) return NoOutput{};
    failureSignalled_ = true;
    return Failed{"invalid_input_format"};
  }
  if (rejectedFingerprint_ == fingerprint) {
    if (failureSignalled_) return NoOutput{};
    failureSignalled_ = true;
    return Failed{"converter_rejected_format"};
  }
  if (readyFingerprint_ == fingerprint && stream_ && stream_->output.size() >= *capacity) {
    Stream& stream = *stream_;
    const AudioStreamFormat& format = buffer.format();
    const std::uint32_t channels = format.channelCount;
    std::size_t frames = buffer.frameLength();
    for (std::size_t plane = 0; plane < buffer.planeCount(); ++plane) {
      frames = std::min(frames, buffer.plane(plane).size() / format.bytesPerFramePerPlane());
    }
    // Several channels become one by their mean, so a source on one side of a stereo pair is heard at half level
    // rather than lost.
    stream.mono.assign(frames, 0.0F);
    const float scale = 1.0F / static_cast<float>(channels);
    // The planes are looked up once and the loop is chosen per format: this runs on every microphone buffer, and
    // a per-sample plane call and format branch cost more than the resampling itself.
    if (format.interleaved) {
      const std::uint8_t* samples = buffer.plane(0).data();
      if (format.sampleFormat == AudioSampleFormat::float32) {
        inputConverterMixInterleaved<AudioSampleFormat::float32>(samples, channels, frames, scale, stream.mono.data());
      } else {
        inputConverterMixInterleaved<AudioSampleFormat::int16>(samples, channels, frames, scale, stream.mono.data());
      }
    } else {
      for (std::uint32_t channel = 0; channel < channels; ++channel) {
        const std::uint8_t* samples = buffer.plane(channel).data();
        if (format.sampleFormat == AudioSampleFormat::float32) {
          inputConverterAddPlane<AudioSampleFormat::float32>(samples, frames, stream.mono.data());
        } else {
          inputConverterAddPlane<AudioSampleFormat::int16>(samples, frames, stream.mono.data());
        }
      }
      for (float& sample : stream.mono) sample *= scale;
    }
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const soxr_error_t error = soxr_process(stream.resampler, stream.mono.data(), frames, &consumed,
                                            stream.output.data(), stream.output.size(), &produced);
    if (error != nullptr) {
      rejectLocked(*fingerprint);
      return Failed{std::string("convert_") + error};
    }
    if (produced == 0) return NoOutput{};
    Converted converted;
    // The extremes first and the magnitude once: a branch-free loop over the samples.
    int lowest = 0;
    int highest = 0;
    for (std::size_t index = 0; index < produced; ++index) {
      const int sample = stream.output[index];
      lowest = std::min(lowest, sample);
      highest = std::max(highest, sample);
    }
    converted.peak = static_cast<std::int16_t>(std::min(32767, std::max(highest, -lowest)));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.output.data());
    converted.pcm16.assign(bytes, bytes + produced * 2);
    return converted;
  }
  std::optional<BuildRequest> request;
  if (!(pendingFingerprint_ == fingerprint && readyFingerprint_ != fingerprint)) {
    pendingFingerprint_ = fingerprint;
    ++buildToken_;
    pendingDrops_ = 0;
    readyFingerprint_.reset();
    stream_.reset();
    request = BuildRequest{buildToken_, *fingerprint, buffer.format(), *capacity};
  }
  ++pendingDrops_;
  const bool timedOut = pendingDrops_ > kMaximumPendingDrops;
  if (timedOut) rejectLocked(*fingerprint);
  lock.unlock();
  if (request) scheduleBuild(*request);
  if (timedOut) return Failed{"converter_build_timeout"};
  return NoOutput{};
}

void DynamicInputConverter::rejectLocked(const AudioFormatFingerprint& fingerprint) {
  rejectedFingerprint_ = fingerprint;
  ++buildToken_;
  pendingFingerprint_.reset();
  readyFingerprint_.reset();
  stream_.reset();
  failureSignalled_ = true;
}

void DynamicInputConverter::scheduleBuild(BuildRequest request) {
  buildQueue_.post([weak = weak_from_this(), request]() {
    const auto self = weak.lock();
    if (!self) return;
    Built built = build(request.sourceFormat, request.outputCapacity);
    std::lock_guard lock(self->mutex_);
    if (self->buildToken_ != request.token || self->pendingFingerprint_ != request.fingerprint) return;
    self->pendingFingerprint_.reset();
    self->pendingDrops_ = 0;
    if (built.stream) {
      self->stream_ = std::move(built.stream);
      self->readyFingerprint_ = request.fingerprint;
      self->rejectedFingerprint_.reset();
    } else {
      self->rejectedFingerprint_ = request.fingerprint;
    }
    // A failed build is then reported once, by the next buffer of its format.
    self->failureSignalled_ = false;
  });
}

}  // namespace roridud
