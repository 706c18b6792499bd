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

/** The frequency of a sine from its zero crossings (0 for near-silence). */
double ZeroCrossingFrequency(const std::vector<int16_t>& samples, int sampleRate);

/** Root mean square of the samples. */
double Rms(const std::vector<int16_t>& samples);
