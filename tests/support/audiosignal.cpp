/*
 * Generates sine tones and measures 16-bit samples in plain double arithmetic: noise against a
 * delayed reference, loudness, and the strongest frequency in a range. The functions share no
 * state.
 */
#include "support/audiosignal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

std::vector<int16_t> MakeTone(int sampleRate, int samples, double frequency, double amplitude)
{
    std::vector<int16_t> tone(static_cast<size_t>(samples));
    // The cast does not clamp, so the amplitude must stay within 32767.
    for (int i = 0; i < samples; ++i)
        tone[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency * i / sampleRate)));
    return tone;
}

double MeasureSnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& output, int maxLag, int skip)
{
    double best = -std::numeric_limits<double>::infinity();
    for (int lag = 0; lag <= maxLag; ++lag) {
        double signal = 0;
        double noise = 0;
        // Output sample i is compared with reference sample i - lag; starting at lag or later
        // keeps that index from going below zero.
        for (size_t i = static_cast<size_t>(std::max(skip, lag)); i < output.size(); ++i) {
            const size_t r = i - static_cast<size_t>(lag);
            if (r >= reference.size())
                break;
            signal += double(reference[r]) * reference[r];
            const double error = double(output[i]) - reference[r];
            noise += error * error;
        }
        // A silent or absent overlap says nothing about this lag. If no lag has a signal, the
        // result stays minus infinity.
        if (signal == 0)
            continue;
        // An exact match has no noise to divide by, so 200 dB stands for it.
        const double snr = noise == 0 ? 200.0 : 10 * std::log10(signal / noise);
        best = std::max(best, snr);
    }
    return best;
}

double Rms(const std::vector<int16_t>& samples)
{
    if (samples.empty())
        return 0.0;
    double energy = 0.0;
    for (int16_t sample : samples)
        energy += double(sample) * sample;
    return std::sqrt(energy / double(samples.size()));
}

double DominantFrequency(const std::vector<int16_t>& samples, int sampleRate, double low, double high, double step)
{
    double best = 0.0;
    double bestPower = 0.0;
    for (double frequency = low; frequency <= high; frequency += step) {
        const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / sampleRate);
        double previous = 0.0;
        double beforePrevious = 0.0;
        for (int16_t sample : samples) {
            // The Goertzel recurrence needs just the last two states, from which the power at this
            // frequency follows without computing a phase.
            const double current = sample + coefficient * previous - beforePrevious;
            beforePrevious = previous;
            previous = current;
        }
        const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
        // A tie keeps the lower frequency, and silence leaves the result at 0.
        if (power > bestPower) {
            bestPower = power;
            best = frequency;
        }
    }
    return best;
}
