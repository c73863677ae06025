/*
 * Computes the indicator's level and geometry as pure functions of their arguments, with no state
 * kept between calls. rmsLevel turns PCM into the 0...1 level that drives the ribbon height and
 * the listening orb's size. For the wave, sampleXs gives the x positions that ribbonPoints then
 * evaluates for each ribbon. The dots and the orb take their motion from dotOffsets and
 * orbSparkAngles, with the animation phase as the clock.
 */
#include "audio/SpeakingIndicatorWave.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace roridud {

float SpeakingIndicatorWave::rmsLevel(ByteView pcm) {
  const std::size_t n = pcm.size();
  if (n <= 1) return 0;
  // The stride is a count of samples taken from the byte count: a long chunk is measured on about 160 samples.
  const std::size_t stride = n >= 320 ? n / 320 : 1;
  // An odd trailing byte is left out, which keeps the read of the high byte inside the chunk.
  const std::size_t sampleCount = n / 2;
  double sum = 0;
  std::size_t visited = 0;
  for (std::size_t i = 0; i < sampleCount; i += stride) {
    const auto raw = static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    const double sample = static_cast<std::int16_t>(raw) / 32768.0;
    sum += sample * sample;
    ++visited;
  }
  if (visited == 0) return 0;
  // The gain of 7 and the 0.6 power lift quiet speech: an RMS of 0.05 becomes 0.35^0.6, about
  // 0.53, and from 1/7 upwards the result is 1.
  return static_cast<float>(std::min(std::pow(std::sqrt(sum / static_cast<double>(visited)) * 7, 0.6), 1.0));
}

std::array<double, 3> SpeakingIndicatorWave::dotOffsets(double phase) {
  // Each dot trails the one before by 0.9 radians, which is 0.375 s at this speed.
  const double a = 2.4 * phase;
  return {0.85 * std::sin(a), 0.85 * std::sin(a - 0.9), 0.85 * std::sin(a - 1.8)};
}

std::array<double, 3> SpeakingIndicatorWave::orbSparkAngles(double phase, bool thinking) {
  // The sparks stay a third of a turn apart. A full turn takes about 5.2 s when listening and 1.8
  // s when thinking.
  const double x = phase * (thinking ? 3.4 : 1.2);
  return {x, x + 2 * std::numbers::pi / 3, x + 4 * std::numbers::pi / 3};
}

std::vector<double> SpeakingIndicatorWave::sampleXs(double width) {
  const double right = width - kInset;
  // A width under 24 has no room between the insets and yields a single position, so back() below
  // has an element to read.
  if (right < kInset) return {right};
  std::vector<double> xs;
  for (double x = kInset; x <= right; x += 4) xs.push_back(x);
  // Width 232 steps from 12 to exactly 220, 53 positions. Width 234 also stops at 220, so its
  // right edge, 222, is appended.
  if (xs.back() != right) xs.push_back(right);
  return xs;
}

void SpeakingIndicatorWave::ribbonPoints(double width, double height, float level, double phase,
                                         const std::vector<double>& xs, RibbonPoints& points) {
  const double midY = height / 2;
  // Leaves 2 points free above and below: at height 48 the ribbons stay between y 2 and 46.
  const double amplitude = midY - 2;
  const double clamped = std::clamp(static_cast<double>(level), 0.0, 1.0);
  for (auto& list : points) {
    // Clearing keeps the capacity, so later frames of the same width need no new allocation.
    list.clear();
    list.reserve(xs.size());
  }
  for (const double x : xs) {
    const double u = (x - kInset) / (width - 2 * kInset);
    // Maps u from 0...1 to -1...1, so the taper is 0 at both ends and 1 in the middle; at u 0.25
    // it is 0.75 squared, about 0.56.
    const double e = u <= 0 ? -1 : 2 * std::min(u, 1.0) - 1;
    const double taper = (1 - e * e) * (1 - e * e);
    // Silence still leaves 16% of the height, so the wave keeps moving.
    const double envelope = (0.16 + 0.84 * clamped) * taper;
    const double m = std::sin(1.1 * phase + 1.4 * std::numbers::pi * u);
    for (std::size_t i = 0; i < ribbons.size(); ++i) {
      const Ribbon& r = ribbons[i];
      const double p = std::sin(0.3 * m + r.phaseOffset + 2 * std::numbers::pi * r.cycles * u + r.speed * phase);
      const double o = std::sin(3 * u + 1.3 * phase + 2 * r.phaseOffset);
      // The first two ribbons swing 15% wider. Their product can pass 1 at full level, and the
      // clamp below holds them inside the amplitude.
      const double weight = i < 2 ? 1.15 : 1.0;
      const double value = std::clamp(p * weight * envelope * (0.9 + 0.1 * o), -1.0, 1.0);
      points[i].push_back({x, midY + amplitude * value});
    }
  }
}

std::vector<double> SpeakingIndicatorWave::gradientLocations(std::size_t colorCount) {
  if (colorCount == 4) return {0.02, 0.36, 0.64, 0.92};
  std::vector<double> locations;
  // Counting at least two colors avoids a division by zero: one color lands at 0, three at 0, 0.5
  // and 1.
  const double last = static_cast<double>(std::max<std::size_t>(colorCount, 2) - 1);
  for (std::size_t i = 0; i < colorCount; ++i) locations.push_back(static_cast<double>(i) / last);
  return locations;
}

std::vector<IndicatorColor> SpeakingIndicatorWave::ribbonGradientColors(const IndicatorPalette& palette,
                                                                         const Ribbon& ribbon) {
  std::vector<IndicatorColor> colors;
  for (const auto& color : palette) colors.push_back(color.withAlpha(ribbon.opacity));
  return colors;
}

SpeakingIndicatorWave::CrestColors SpeakingIndicatorWave::crestColors(const IndicatorPalette& palette) {
  return {IndicatorColor{0, 0, 0, 0.18}, palette[3].withAlpha(0.45), IndicatorColor{0.98, 0.93, 0.72, 0.90}};
}

std::array<SpeakingIndicatorWave::RadialSpot, 3> SpeakingIndicatorWave::thinkingDots(
    double width, double height, double phase, const IndicatorPalette& palette) {
  const auto offsets = dotOffsets(phase);
  std::array<RadialSpot, 3> dots;
  for (std::size_t k = 0; k < 3; ++k) {
    // Offsets within 0.85 either way give e from 0.075 to 0.925, so a dot's radius runs from about
    // 7.7 to 9.8 and it is largest and brightest at the top of its bounce.
    const double e = (offsets[k] + 1) / 2;
    const double a = 0.55 + 0.45 * e;
    // Skips the darkest color: the three dots take palette entries 1, 2 and 3.
    const IndicatorColor& c = palette[std::min(palette.size() - 1, k + 1)];
    dots[k] = RadialSpot{{(width - 20 * 2) / 2 + 20 * static_cast<double>(k), height / 2 + 3 * offsets[k]},
                         7.5 + 2.5 * e,
                         {kWarmHighlight.withAlpha(a), c.withAlpha(0.75 * a), c.withAlpha(0)},
                         {0, 0.45, 1}};
  }
  return dots;
}

SpeakingIndicatorWave::Orb SpeakingIndicatorWave::orb(double width, double height, double phase, float level,
                                                      bool thinking, const IndicatorPalette& palette) {
  const Point centre{width / 2, height / 2};
  const double radius = height / 2 - 4;
  // At height 48 the radius is 20, so the thinking orb pulses between 10.4 and 14.4. A silent
  // listening orb would dip to 5.8, which the floor of 6 below prevents.
  const double size = thinking ? 0.62 + 0.1 * std::sin(3 * phase)
                               : std::min(0.34 + 0.05 * std::sin(1.7 * phase) + 0.6 * static_cast<double>(level), 1.0);
  Orb result;
  result.body = RadialSpot{centre,
                           std::max(radius * size, 6.0),
                           {kWarmHighlight.withAlpha(0.95), palette[3].withAlpha(0.8), palette[0].withAlpha(0.55),
                            palette[0].withAlpha(0)},
                           {0, 0.38, 0.72, 1}};
  const auto angles = orbSparkAngles(phase, thinking);
  for (std::size_t j = 0; j < 3; ++j) {
    const double theta = angles[j];
    const IndicatorColor& color = palette[std::min(palette.size() - 1, j + 1)];
    // g is 0 at the bottom of the ellipse and 1 at the top, taking alpha from 0.35 to 0.90 and the
    // spark radius from 5.2 to 7.8.
    const double g = (std::sin(theta) + 1) / 2;
    const double a = 0.35 + 0.55 * g;
    // An ellipse around the orb: sparks on its lower half are dimmer and smaller.
    result.sparks[j] = RadialSpot{{centre.x + 1.9 * radius * std::cos(theta), centre.y + 0.72 * radius * std::sin(theta)},
                                  (g + 2) * 2.6,
                                  {kWarmHighlight.withAlpha(a), color.withAlpha(0.7 * a), color.withAlpha(0)},
                                  {0, 0.5, 1}};
  }
  return result;
}

}  // namespace roridud
