#pragma once
// Changes the sample rate of one mono stream in one direction: the codec layer's way into the
// encoder and out of the decoder, and the sound-file loader's conversion to the mix rate.

#include <cstdint>
#include <vector>

struct SRC_STATE_tag;

class CSampleRateConverter {
public:
    /** Sample formats of the two sides. */
    enum Mode : int32_t {
        MODE_8BIT_TO_16BIT = 0, ///< unsigned 8-bit samples in, 16-bit out
        MODE_16BIT_TO_8BIT = 1, ///< 16-bit samples in, unsigned 8-bit out
        MODE_16BIT = 2,         ///< 16-bit in and out
    };

    /** ratio = output rate / input rate; frameSamples is the largest block one call converts. */
    CSampleRateConverter(int32_t mode, double ratio, int frameSamples);
    ~CSampleRateConverter();

    CSampleRateConverter(const CSampleRateConverter&) = delete;
    CSampleRateConverter& operator=(const CSampleRateConverter&) = delete;

    /**
     * Converts one block of inputCount samples (bytes for mode 0, int16_t otherwise) into output.
     * outBytes receives the bytes written (samples x 2 for 16-bit output), 0 on failure.
     */
    void Process(const void* input, int inputCount, void* output, int& outBytes);
    /** Forgets the filter history, for a stream that starts again. */
    void Reset();

    double GetRatio() const { return m_ratio; }

private:
    int Process16Bit(const int16_t* in, int inputCount, int16_t* out);
    int ProcessFromBytes(const uint8_t* in, int inputCount, int16_t* out);
    int ProcessToBytes(const int16_t* in, int inputCount, uint8_t* out);
    bool Filter(int inputCount, int sourceLine, long& generated);
    bool FitsBuffers(int inputCount, int sourceLine) const;
    bool LengthWithinTolerance(long generated, int inputCount) const;
    bool CheckByteModeLength(long generated, int inputCount, int sourceLine) const;
    void PrimeFilter();

    std::vector<float> m_input;
    std::vector<float> m_output;
    double m_ratio;
    int32_t m_mode;
    SRC_STATE_tag* m_state = nullptr;
};
