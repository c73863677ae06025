#pragma once

#include <array>
#include <vector>

#include "audio/SpeakingIndicatorMode.hpp"
#include "base/Bytes.hpp"

namespace roridud {

// The arithmetic of the speaking indicator's drawing, free of any toolkit so that it is tested with numbers: the
// level meter of a captured PCM chunk, the ribbon geometry, and the dot, orb and spark layout. Coordinates are the
// view's own with y growing upwards from the bottom edge; the view flips them once for its toolkit.
struct SpeakingIndicatorWave {
  struct Ribbon {
    double cycles;       // sine cycles across the wave's width
    double speed;        // radians per second of phase
    double phaseOffset;  // radians
    double opacity;      // alpha of the ribbon's colors
  };
  // Drawn in this order, the last on top.
  static constexpr std::array<Ribbon, 4> ribbons = {{
      {1.15, 3.0, 0.0, 0.66},
      {1.9, -3.8, 1.9, 0.55},
      {2.8, 5.0, 4.1, 0.42},
      {4.1, -6.4, 2.7, 0.26},
  }};
  static constexpr double kInset = 12;
  static constexpr IndicatorColor kWarmHighlight{0.99, 0.94, 0.75, 1};

  struct Point {
    double x;
    double y;
  };
  // A radial gradient: colors at `locations` from the centre (radius 0) out to `radius`.
  struct RadialSpot {
    Point centre;
    double radius;
    std::vector<IndicatorColor> colors;
    std::vector<double> locations;
  };
  struct CrestColors {
    IndicatorColor keyline;
    IndicatorColor glow;
    IndicatorColor core;
  };
  struct Orb {
    RadialSpot body;
    std::array<RadialSpot, 3> sparks;
  };
  using RibbonPoints = std::array<std::vector<Point>, 4>;

  // 16-bit little-endian PCM in, 0...1 out; samples at most 160 positions of a long chunk.
  [[nodiscard]] static float rmsLevel(ByteView pcm);
  [[nodiscard]] static std::array<double, 3> dotOffsets(double phase);
  [[nodiscard]] static std::array<double, 3> orbSparkAngles(double phase, bool thinking);

  // x positions of the wave's samples: every 4 points from the inset to width - inset, which ends the list.
  [[nodiscard]] static std::vector<double> sampleXs(double width);
  // Fills `points` (storage reused) with one point per sample position and ribbon for the frame.
  static void ribbonPoints(double width, double height, float level, double phase, const std::vector<double>& xs,
                           RibbonPoints& points);
  [[nodiscard]] static std::vector<double> gradientLocations(std::size_t colorCount);
  // The palette's colors with their alpha replaced by the ribbon's opacity.
  [[nodiscard]] static std::vector<IndicatorColor> ribbonGradientColors(const IndicatorPalette& palette,
                                                                        const Ribbon& ribbon);
  [[nodiscard]] static CrestColors crestColors(const IndicatorPalette& palette);
  [[nodiscard]] static std::array<RadialSpot, 3> thinkingDots(double width, double height, double phase,
                                                              const IndicatorPalette& palette);
  [[nodiscard]] static Orb orb(double width, double height, double phase, float level, bool thinking,
                               const IndicatorPalette& palette);
};

}  // namespace roridud
