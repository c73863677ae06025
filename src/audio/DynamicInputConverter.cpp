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
    // The largest piece of input whose output always fits the output buffer.
    const double fitting = std::floor((static_cast<double>(outputCapacity) - 32) * source.sampleRate / kOutputSampleRate);
    stream->mono.resize(static_cast<std::size_t>(std::max(1.0, fitting)));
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
    if (readyFingerprint_ == fingerprint && stream_) return true;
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

void DynamicInputConverter::mixToMono(const AudioPCMBuffer& buffer, std::size_t offset, std::size_t frames,
                                      float* mono) noexcept {
  const AudioStreamFormat& format = buffer.format();
  const std::uint32_t channels = format.channelCount;
  // Several channels become one by their mean, so a source on one side of a stereo pair is heard at half level
  // rather than lost.
  const float scale = 1.0F / static_cast<float>(channels);
  // The planes are looked up once and the loop is chosen per format: this runs on every microphone buffer, and
  // a per-sample plane call and format branch cost more than the resampling itself.
  if (format.interleaved) {
    const std::uint8_t* samples = buffer.plane(0).data() + offset * format.bytesPerFramePerPlane();
    if (format.sampleFormat == AudioSampleFormat::float32) {
      inputConverterMixInterleaved<AudioSampleFormat::float32>(samples, channels, frames, scale, mono);
    } else {
      inputConverterMixInterleaved<AudioSampleFormat::int16>(samples, channels, frames, scale, mono);
    }
    return;
  }
  std::fill(mono, mono + frames, 0.0F);
  for (std::uint32_t channel = 0; channel < channels; ++channel) {
    const std::uint8_t* samples = buffer.plane(channel).data() + offset * format.bytesPerFramePerPlane();
    if (format.sampleFormat == AudioSampleFormat::float32) {
      inputConverterAddPlane<AudioSampleFormat::float32>(samples, frames, mono);
    } else {
      inputConverterAddPlane<AudioSampleFormat::int16>(samples, frames, mono);
    }
  }
  for (std::size_t frame = 0; frame < frames; ++frame) mono[frame] *= scale;
}

const char* DynamicInputConverter::resampleInto(Stream& stream, const float* input, std::size_t frames, Bytes& pcm16,
                                                int& lowest, int& highest) {
  // `input` null is the end of input: the resampler hands over what it still holds. Otherwise every input frame
  // is taken, and output is collected until the resampler has no more for now.
  std::size_t taken = 0;
  for (;;) {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const soxr_error_t error =
        soxr_process(stream.resampler, input != nullptr ? input + taken : nullptr, frames - taken, &consumed,
                     stream.output.data(), stream.output.size(), &produced);
    if (error != nullptr) return error;
    taken += consumed;
    for (std::size_t index = 0; index < produced; ++index) {
      const int sample = stream.output[index];
      lowest = std::min(lowest, sample);
      highest = std::max(highest, sample);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.output.data());
    pcm16.insert(pcm16.end(), bytes, bytes + produced * 2);
    const bool outputFull = produced == stream.output.size();
    if (taken >= frames && !outputFull) return nullptr;
    if (consumed == 0 && produced == 0) return nullptr;
  }
}

DynamicInputConverter::Result DynamicInputConverter::finish() {
  std::lock_guard lock(mutex_);
  if (finished_) return NoOutput{};
  finished_ = true;
  if (!stream_) return NoOutput{};
  Bytes pcm16;
  int lowest = 0;
  int highest = 0;
  if (const char* error = resampleInto(*stream_, nullptr, 0, pcm16, lowest, highest)) {
    return Failed{std::string("convert_") + error};
  }
  if (pcm16.empty()) return NoOutput{};
  return Converted{std::move(pcm16), static_cast<std::int16_t>(std::min(32767, std::max(highest, -lowest)))};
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
  if (readyFingerprint_ == fingerprint && stream_) {
    if (finished_) return NoOutput{};
    Stream& stream = *stream_;
    const AudioStreamFormat& format = buffer.format();
    std::size_t frames = buffer.frameLength();
    for (std::size_t plane = 0; plane < buffer.planeCount(); ++plane) {
      frames = std::min(frames, buffer.plane(plane).size() / format.bytesPerFramePerPlane());
    }
    // Reads vary in length (a sound server hands over whatever it has): a read longer than the resampler's
    // buffers is converted in pieces that fit them, never by a rebuild, which would drop audio and restart the
    // resampler's history.
    Bytes pcm16;
    pcm16.reserve((static_cast<std::size_t>(std::ceil(kOutputSampleRate / format.sampleRate *
                                                      static_cast<double>(frames))) + 32) * 2);
    int lowest = 0;
    int highest = 0;
    const std::size_t piece = std::max<std::size_t>(stream.mono.size(), 1);
    for (std::size_t offset = 0; offset < frames; offset += piece) {
      const std::size_t count = std::min(piece, frames - offset);
      mixToMono(buffer, offset, count, stream.mono.data());
      if (const char* error = resampleInto(stream, stream.mono.data(), count, pcm16, lowest, highest)) {
        rejectLocked(*fingerprint);
        return Failed{std::string("convert_") + error};
      }
    }
    if (pcm16.empty()) return NoOutput{};
    return Converted{std::move(pcm16), static_cast<std::int16_t>(std::min(32767, std::max(highest, -lowest)))};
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
