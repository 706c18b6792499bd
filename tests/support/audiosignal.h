#pragma once
// Test signals and the measure of how faithfully audio came through a codec or resampler.

#include <cstdint>
#include <vector>

/** A sine of the given frequency and peak amplitude at the sample rate. */
std::vector<int16_t> MakeTone(int sampleRate, int samples, double frequency = 1000.0, double amplitude = 8000.0);

/**
 * Signal-to-noise ratio in dB of output against reference after the lag (0 to maxLag samples
 * of delay in output) that fits best. The first skip samples of output are left out, so that
 * filters and codecs may settle.
 */
double MeasureSnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& output, int maxLag, int skip);

/** Root mean square of the samples. */
double Rms(const std::vector<int16_t>& samples);

/** The frequency with the most energy between low and high Hz, in steps of step Hz (Goertzel). */
double DominantFrequency(const std::vector<int16_t>& samples, int sampleRate, double low = 100.0, double high = 4000.0,
                         double step = 10.0);
