/*
 * Checks the arithmetic behind the indicator's drawing, from raw PCM bytes to the points, radii
 * and colours of a frame. The functions are called with fixed sizes, phases and levels, mostly for
 * an area of 232 by 48, and their results are compared with constants or with the formula written
 * out again in the test. Two helpers build little-endian 16-bit chunks for the level meter. The
 * ribbon test passes the output of sampleXs on to ribbonPoints, and the dot and orb tests pass in
 * a mode's palette. The tests share no state, so they can run in any order.
 */
#include "audio/SpeakingIndicatorWave.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace roridud {
namespace {

// Samples alternate between +amplitude and -amplitude, so the RMS equals the amplitude whichever
// samples the meter reads. With an odd size the last byte stays 0, since the loop writes whole
// pairs only.
Bytes steadyPCM(std::size_t bytes, std::int16_t amplitude) {
  Bytes pcm(bytes);
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    // Going through an unsigned type makes the byte split independent of the sign: -1,024 becomes
    // 0xFC00 and is stored as 00 FC.
    const auto value = static_cast<std::uint16_t>((i / 2) % 2 == 0 ? amplitude : static_cast<std::int16_t>(-amplitude));
    pcm[i] = static_cast<std::uint8_t>(value & 0xff);
    pcm[i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return pcm;
}

// The index counts samples, not bytes, and is not checked: 2 * index + 1 must lie inside the
// chunk. Index 158 in a 319-byte chunk writes bytes 316 and 317.
void setSample(Bytes& pcm, std::size_t index, std::int16_t value) {
  const auto raw = static_cast<std::uint16_t>(value);
  pcm[2 * index] = static_cast<std::uint8_t>(raw & 0xff);
  pcm[2 * index + 1] = static_cast<std::uint8_t>(raw >> 8);
}

TEST(SpeakingIndicatorWaveTest, RmsLevelMeter) {
  EXPECT_EQ(SpeakingIndicatorWave::rmsLevel({}), 0.0F);
  // A single byte holds no complete sample, so the meter answers 0 just as it does for empty
  // input.
  EXPECT_EQ(SpeakingIndicatorWave::rmsLevel(Bytes{0x7f}), 0.0F);
  EXPECT_EQ(SpeakingIndicatorWave::rmsLevel(Bytes{0x00, 0x80}), 1.0F) << "-32768: min(7^0.6, 1)";
  // A 4,800-byte chunk with a steady amplitude of 1,024 (stride 15 visits alternating signs).
  EXPECT_NEAR(SpeakingIndicatorWave::rmsLevel(steadyPCM(4'800, 1'024)), std::pow(7.0 / 32.0, 0.6), 1e-6);
  EXPECT_NEAR(SpeakingIndicatorWave::rmsLevel(steadyPCM(4'800, 1'024)), 0.402, 0.001);
  // The clamp starts between these two amplitudes: 4,682 * 7 = 32,774 passes the full scale of
  // 32,768, while 4,681 * 7 = 32,767 stays one short.
  EXPECT_EQ(SpeakingIndicatorWave::rmsLevel(steadyPCM(4'800, 4'682)), 1.0F);
  EXPECT_LT(SpeakingIndicatorWave::rmsLevel(steadyPCM(4'800, 4'681)), 1.0F);
}

TEST(SpeakingIndicatorWaveTest, RmsLevelVisitsTheSamplesItsStrideNames) {
  // 4,800 bytes: stride 15, so 160 of the 2,400 samples; a loud sample off the stride is not heard.
  Bytes chunk(4'800, 0);
  setSample(chunk, 7, 32'767);
  EXPECT_EQ(SpeakingIndicatorWave::rmsLevel(chunk), 0.0F);
  // Index 15 is on the stride. One full-scale sample among 160 gives a mean square of 1/160, an
  // RMS near 0.079 and a level of about 0.70, so the min does not bite.
  setSample(chunk, 15, -32'768);
  EXPECT_NEAR(SpeakingIndicatorWave::rmsLevel(chunk), std::min(std::pow(std::sqrt(1.0 / 160) * 7, 0.6), 1.0), 1e-6);

  // 319 bytes: stride 1, all 159 samples; 640 bytes: stride 2, every second one of 320.
  Bytes odd(319, 0);
  // Sample 158 is the last of the 159, so this also proves that the end is reached. The strides
  // fit bytes / 320 in whole numbers but at least 1: 4,800 gives 15, 640 gives 2, and 319 gives 0,
  // raised to 1.
  setSample(odd, 158, -32'768);
  EXPECT_NEAR(SpeakingIndicatorWave::rmsLevel(odd), std::pow(std::sqrt(1.0 / 159) * 7, 0.6), 1e-6);
  Bytes even(640, 0);
  setSample(even, 1, -32'768);
  EXPECT_EQ(SpeakingIndicatorWave::rmsLevel(even), 0.0F);
  // 318 is the last even index below 320, so a stride of 2 ends exactly on it after 160 visits.
  setSample(even, 318, -32'768);
  EXPECT_NEAR(SpeakingIndicatorWave::rmsLevel(even), std::pow(std::sqrt(1.0 / 160) * 7, 0.6), 1e-6);
}

TEST(SpeakingIndicatorWaveTest, DotAndSparkMotion) {
  const auto dots = SpeakingIndicatorWave::dotOffsets(0);
  EXPECT_DOUBLE_EQ(dots[0], 0);
  // The checked offsets fit 0.85 * sin(2.4 * phase - 0.9 * k), so a later dot trails the one
  // before it by 0.9 radians.
  EXPECT_DOUBLE_EQ(dots[1], -0.85 * std::sin(0.9));
  EXPECT_DOUBLE_EQ(dots[2], -0.85 * std::sin(1.8));
  const auto later = SpeakingIndicatorWave::dotOffsets(0.5);
  EXPECT_DOUBLE_EQ(later[0], 0.85 * std::sin(1.2));

  const auto listening = SpeakingIndicatorWave::orbSparkAngles(1, false);
  EXPECT_DOUBLE_EQ(listening[0], 1.2);
  // Sparks sit a third of a turn apart. At phase 1 the first angle is the angular speed itself:
  // 1.2 while listening, 3.4 while thinking.
  EXPECT_DOUBLE_EQ(listening[1], 1.2 + 2 * std::numbers::pi / 3);
  EXPECT_DOUBLE_EQ(listening[2], 1.2 + 4 * std::numbers::pi / 3);
  EXPECT_DOUBLE_EQ(SpeakingIndicatorWave::orbSparkAngles(1, true)[0], 3.4);
}

TEST(SpeakingIndicatorWaveTest, SamplePositions) {
  const auto xs = SpeakingIndicatorWave::sampleXs(232);
  // Positions run from 12 to 232 - 12 = 220 in steps of 4, which makes 208 / 4 + 1 = 53 points.
  ASSERT_EQ(xs.size(), 53u);
  EXPECT_EQ(xs.front(), 12);
  EXPECT_EQ(xs[1], 16);
  EXPECT_EQ(xs.back(), 220);
  // The right edge is 30 - 12 = 18. The next step after 16 would be 20, past the edge, so 18 is
  // added as a shorter last step.
  EXPECT_EQ(SpeakingIndicatorWave::sampleXs(30), (std::vector<double>{12, 16, 18})) << "right ends the list";
  EXPECT_EQ(SpeakingIndicatorWave::sampleXs(20), (std::vector<double>{8})) << "narrower than 24: only right";
}

TEST(SpeakingIndicatorWaveTest, RibbonsPinchToTheMiddleAtBothEndsAndFollowTheLevel) {
  const auto xs = SpeakingIndicatorWave::sampleXs(232);
  SpeakingIndicatorWave::RibbonPoints quiet;
  SpeakingIndicatorWave::ribbonPoints(232, 48, 0, 0.7, xs, quiet);
  SpeakingIndicatorWave::RibbonPoints loud;
  // Same phase as the quiet call, so the two sets differ by level alone and can be compared point
  // by point.
  SpeakingIndicatorWave::ribbonPoints(232, 48, 1, 0.7, xs, loud);
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(quiet[i].size(), 53u);
    EXPECT_DOUBLE_EQ(quiet[i].front().y, 24) << "ribbon " << i;
    EXPECT_DOUBLE_EQ(quiet[i].back().y, 24) << "ribbon " << i;
  }
  // One point worked by hand: ribbon 0 at x = 116 (u = 0.5, taper 1), level 0, phase 0.7.
  const double u = 0.5;
  const double m = std::sin(1.1 * 0.7 + 1.4 * std::numbers::pi * u);
  const double p = std::sin(0.3 * m + 0.0 + 2 * std::numbers::pi * 1.15 * u + 3.0 * 0.7);
  const double o = std::sin(3 * u + 1.3 * 0.7);
  // 0.16 is the envelope at level 0. Dividing by it below turns this value into the one for
  // envelope 1, before clamping.
  const double value = p * 1.15 * 0.16 * (0.9 + 0.1 * o);
  // Index 26 is the middle of 53 points: 12 + 26 * 4 = 116.
  EXPECT_NEAR(quiet[0][26].x, 116, 1e-12);
  EXPECT_NEAR(quiet[0][26].y, 24 + 22 * value, 1e-9);
  EXPECT_NEAR(loud[0][26].y, 24 + 22 * std::clamp(value / 0.16, -1.0, 1.0), 1e-9) << "full level: envelope 1";

  double quietSpan = 0;
  double loudSpan = 0;
  for (std::size_t k = 0; k < xs.size(); ++k) {
    quietSpan = std::max(quietSpan, std::abs(quiet[1][k].y - 24));
    loudSpan = std::max(loudSpan, std::abs(loud[1][k].y - 24));
    EXPECT_LE(std::abs(loud[1][k].y - 24), 22 + 1e-9) << "clamped to the amplitude";
  }
  EXPECT_GT(quietSpan, 0.5) << "the ribbons still move at level 0";
  // The bound is 22 * 0.16 * 1.15, about 4.05, while a loud ribbon may swing up to 22. That gap
  // leaves room for the factor of 3 below.
  EXPECT_LE(quietSpan, 22 * 0.16 * 1.15 + 1e-9);
  EXPECT_GT(loudSpan, 3 * quietSpan);

  // An unchanged data pointer shows that the vector was not reallocated. The xs are the same, so
  // the 53 points fit the capacity it already has.
  const auto* storage = quiet[0].data();
  SpeakingIndicatorWave::ribbonPoints(232, 48, 0.5, 0.8, xs, quiet);
  EXPECT_EQ(quiet[0].data(), storage) << "storage is reused from frame to frame";
}

TEST(SpeakingIndicatorWaveTest, PalettesGradientsAndCrest) {
  const auto dictation = speakingIndicatorPalette(SpeakingIndicatorMode::dictation);
  EXPECT_EQ(dictation[0], (IndicatorColor{0.13, 0.20, 0.44, 1}));
  EXPECT_EQ(dictation[3], (IndicatorColor{0.99, 0.80, 0.25, 1}));
  EXPECT_EQ(speakingIndicatorPalette(SpeakingIndicatorMode::agentPrompt)[2], (IndicatorColor{0.88, 0.78, 0.47, 1}));
  EXPECT_EQ(speakingIndicatorPalette(SpeakingIndicatorMode::questionAnswer)[1],
            (IndicatorColor{0.42, 0.62, 0.82, 1}));

  // Four stops have their own uneven positions. Three are spread evenly as i / (n - 1), and a
  // single stop sits at 0, where that division would have a zero divisor.
  EXPECT_EQ(SpeakingIndicatorWave::gradientLocations(4), (std::vector<double>{0.02, 0.36, 0.64, 0.92}));
  EXPECT_EQ(SpeakingIndicatorWave::gradientLocations(3), (std::vector<double>{0, 0.5, 1}));
  EXPECT_EQ(SpeakingIndicatorWave::gradientLocations(1), (std::vector<double>{0}));

  const auto colors = SpeakingIndicatorWave::ribbonGradientColors(dictation, SpeakingIndicatorWave::ribbons[2]);
  ASSERT_EQ(colors.size(), 4u);
  EXPECT_EQ(colors[1], (IndicatorColor{0.23, 0.42, 0.74, 0.42}));

  const auto crest = SpeakingIndicatorWave::crestColors(dictation);
  EXPECT_EQ(crest.keyline, (IndicatorColor{0, 0, 0, 0.18}));
  // The glow takes the palette's last colour, checked above as 0.99, 0.80, 0.25, and changes only
  // its alpha.
  EXPECT_EQ(crest.glow, (IndicatorColor{0.99, 0.80, 0.25, 0.45}));
  EXPECT_EQ(crest.core, (IndicatorColor{0.98, 0.93, 0.72, 0.90}));
}

TEST(SpeakingIndicatorWaveTest, ThinkingDotsLayout) {
  const auto palette = speakingIndicatorPalette(SpeakingIndicatorMode::agentPrompt);
  const auto dots = SpeakingIndicatorWave::thinkingDots(232, 48, 0, palette);
  const auto offsets = SpeakingIndicatorWave::dotOffsets(0);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    // Maps an offset to a brightness. Offsets stay within 0.85 of zero, so e runs from 0.075 to
    // 0.925 and the radius from about 7.69 to 9.81.
    const double e = (offsets[k] + 1) / 2;
    const double a = 0.55 + 0.45 * e;
    EXPECT_DOUBLE_EQ(dots[k].centre.x, 96 + 20.0 * static_cast<double>(k));
    EXPECT_DOUBLE_EQ(dots[k].centre.y, 24 + 3 * offsets[k]);
    EXPECT_DOUBLE_EQ(dots[k].radius, 7.5 + 2.5 * e);
    EXPECT_EQ(dots[k].colors[0], SpeakingIndicatorWave::kWarmHighlight.withAlpha(a));
    // Dots use palette entries 1 to 3; entry 0 is skipped. The outer stop repeats the colour at
    // alpha 0, so the edge fades without changing hue.
    EXPECT_EQ(dots[k].colors[1], palette[k + 1].withAlpha(0.75 * a));
    EXPECT_EQ(dots[k].colors[2], palette[k + 1].withAlpha(0));
    EXPECT_EQ(dots[k].locations, (std::vector<double>{0, 0.45, 1}));
  }
  EXPECT_DOUBLE_EQ(dots[0].centre.y, 24) << "phase 0: the first dot rests on the middle line";
  // Its offset is about -0.67, which puts the centre near 24 - 2 = 22.
  EXPECT_LT(dots[1].centre.y, 24);
}

TEST(SpeakingIndicatorWaveTest, OrbSizeAndSparks) {
  const auto palette = speakingIndicatorPalette(SpeakingIndicatorMode::questionAnswer);
  // R = 20. Listening at phase 0: s = min(0.34 + 0.6 L, 1).
  EXPECT_DOUBLE_EQ(SpeakingIndicatorWave::orb(232, 48, 0, 0, false, palette).body.radius, 6.8);
  // Level 0.5 gives 0.34 + 0.6 * 0.5 = 0.64 of R, a radius of 12.8; level 1 gives 0.94, still
  // under the cap of 1.
  EXPECT_DOUBLE_EQ(SpeakingIndicatorWave::orb(232, 48, 0, 0.5F, false, palette).body.radius, 20 * 0.64);
  EXPECT_DOUBLE_EQ(SpeakingIndicatorWave::orb(232, 48, 0, 1, false, palette).body.radius, 20 * 0.94);
  EXPECT_DOUBLE_EQ(SpeakingIndicatorWave::orb(232, 48, 0, 0, true, palette).body.radius, 20 * 0.62);
  EXPECT_DOUBLE_EQ(SpeakingIndicatorWave::orb(232, 16, 0, 0, false, palette).body.radius, 6) << "at least 6";

  // The phase is chosen so that the listening speed of 1.2 turns it into an angle of exactly π/2
  // for the first spark.
  const auto orb = SpeakingIndicatorWave::orb(232, 48, std::numbers::pi / 2 / 1.2, 0, false, palette);
  EXPECT_EQ(orb.body.colors[1], palette[3].withAlpha(0.8));
  EXPECT_EQ(orb.body.locations, (std::vector<double>{0, 0.38, 0.72, 1}));
  // Spark 1 at θ = π/2: the top of the ellipse, brightest and largest.
  EXPECT_NEAR(orb.sparks[0].centre.x, 116, 1e-9);
  EXPECT_NEAR(orb.sparks[0].centre.y, 24 + 0.72 * 20, 1e-9);
  EXPECT_NEAR(orb.sparks[0].radius, 3 * 2.6, 1e-9);
  EXPECT_NEAR(orb.sparks[0].colors[0].alpha, 0.9, 1e-9);
  EXPECT_EQ(orb.sparks[0].colors[1].red, palette[1].red);
  // Their angles are a third of a turn to either side of π/2, where the sine is -0.5, so both
  // centres lie below the middle line.
  for (std::size_t j = 1; j < 3; ++j) {
    EXPECT_LT(orb.sparks[j].centre.y, 24) << "the other two sit on the lower half";
    EXPECT_LT(orb.sparks[j].radius, orb.sparks[0].radius);
    EXPECT_LT(orb.sparks[j].colors[0].alpha, orb.sparks[0].colors[0].alpha);
  }
}

}  // namespace
}  // namespace roridud
