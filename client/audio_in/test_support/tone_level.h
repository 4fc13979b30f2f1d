// Measuring a tone in recorded samples, for the sound tests of every platform.
#pragma once

#include <span>
#include <vector>

namespace lumivane::test {

// The amplitude of the sine at `frequency` in mono `samples` (a Hann-windowed Goertzel filter):
// about 0.25 for a sine of amplitude 0.25, near 0 when the tone is absent.
double tone_level(std::span<const float> samples, double frequency, int sample_rate = 48000);

// The tone's level in most of `samples`: the median of its levels over consecutive 100 ms
// pieces. A player or sound server starved for a moment on a loaded machine breaks the sine's
// phase once; over a whole stretch that can halve the level, here it spoils one piece.
double steady_tone_level(std::span<const float> samples, double frequency, int sample_rate = 48000);

// The left channel of interleaved stereo samples.
std::vector<float> left_channel(std::span<const float> interleaved);

}  // namespace lumivane::test
