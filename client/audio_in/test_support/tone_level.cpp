/*
 * Measures the amplitude of a single frequency in float samples. A Goertzel recurrence runs over
 * Hann-windowed input, steady_tone_level takes the median of that measure over 100 ms pieces, and
 * left_channel gives both of them mono input from interleaved stereo.
 */
#include "client/audio_in/test_support/tone_level.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lumivane::test {

double tone_level(std::span<const float> samples, double frequency, int sample_rate) {
    const size_t n = samples.size();
    // The window divides by n - 1, so fewer than two samples cannot be windowed.
    if (n < 2) {
        return 0;
    }
    // Goertzel coefficient 2·cos(ω), with ω the frequency in radians per sample.
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / sample_rate);
    double s1 = 0, s2 = 0, window_sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w =
            0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / (n - 1));
        window_sum += w;
        const double s0 = w * samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // A windowed sine of amplitude A gives a magnitude of about A·Σw/2, so 2·√power/Σw returns A.
    // The max keeps rounding from taking the square root of a small negative number.
    return 2 * std::sqrt(std::max(0.0, power)) / window_sum;
}

double steady_tone_level(std::span<const float> samples, double frequency, int sample_rate) {
    // 4800 samples at 48 kHz. A trailing piece shorter than this is left out.
    const size_t piece = static_cast<size_t>(sample_rate) / 10;
    std::vector<double> levels;
    for (size_t start = 0; start + piece <= samples.size(); start += piece) {
        levels.push_back(tone_level(samples.subspan(start, piece), frequency, sample_rate));
    }
    // Input shorter than one piece is measured whole.
    if (levels.empty()) {
        return tone_level(samples, frequency, sample_rate);
    }
    // With an even count this takes the upper of the two middle levels.
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

std::vector<float> left_channel(std::span<const float> interleaved) {
    std::vector<float> left;
    left.reserve(interleaved.size() / 2);
    // An odd trailing sample has no partner and is dropped.
    for (size_t i = 0; i + 1 < interleaved.size(); i += 2) {
        left.push_back(interleaved[i]);
    }
    return left;
}

}  // namespace lumivane::test
